// The scrambled file forms of the containers: string-cipher lines and B-scrambled lists.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/TStringList.h"
#include "base/TText.h"
#include "formats/ExtCrypt.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

using Strs = std::vector<std::string>;

// The entries are copied in list order, so whole lists can be compared with EXPECT_EQ.
Strs ToVector(const TStrings& list) { return Strs(list.begin(), list.end()); }

// Reads a TTextRec through its Count and its indexing operator. The pointer is dereferenced and
// must not be null.
Strs ToVector(const TTextRec* t) {
  Strs v;
  for (int32_t i = 0; i < t->Count; ++i) v.push_back((*t)[i]);
  return v;
}

TStrings FromVector(const Strs& v) {
  TStrings list;
  for (const std::string& s : v) TStrings__Add(list, std::string_view(s));
  return list;
}

// Builds the list by repeated TStringList__Add. SortedListsLoadSorted checks the order that comes
// back after a save and a load.
TStringList Sorted(const Strs& v) {
  TStringList list;
  for (const std::string& s : v) TStringList__Add(list, s.c_str());
  return list;
}

// Angle brackets around each entry keep empty strings visible in failure messages; for example,
// the list of an empty entry and "b" prints as [<><b>].
std::string Show(const Strs& v) {
  std::string out = "[";
  for (const std::string& s : v) out += "<" + s + ">";
  return out + "]";
}

class ScrambledContainers : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Path(name); }
  static std::string Read(const std::string& path) { return test::ReadFileBytes(path); }
  static void Write(const std::string& path, const std::string& bytes) { test::WriteFileBytes(path, bytes); }
  const test::ScopedTempDir tmp_{"scrambled"};
};

// With key 12345, each entry is written as one line exactly 80 bytes longer than the entry, and no
// raw line equals its plaintext. Only loading with the same key restores all three entries.
TEST_F(ScrambledContainers, CryptedFilesHoldOneLongerLinePerEntry) {
  const std::string path = Path("crypted.txt");
  const TStrings plain = FromVector({"secret one", "", "two"});
  OSError err;
  ASSERT_TRUE(TStrings__SaveToCryptedFile(plain, path.c_str(), 12345, err)) << err.Mess;
  TStrings raw;
  ASSERT_TRUE(TStrings__LoadFromFile(raw, path.c_str(), err));
  ASSERT_EQ(raw.Count(), 3);
  // The empty middle entry becomes a line of 0 + 80 = 80 bytes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw[i].size(), plain[i].size() + 80) << i;
  EXPECT_EQ(TStrings__IndexOf(raw, "secret one"), -1);
  TStrings back;
  ASSERT_TRUE(TStrings__LoadFromCryptedFile(back, path.c_str(), 12345, err)) << err.Mess;
  EXPECT_EQ(ToVector(back), ToVector(plain));
}

TEST_F(ScrambledContainers, BCryptedListsSurviveTheRoundTrip) {
  // The cases cover an empty list, and empty entries alone, at the start and at the end.
  const Strs cases[] = {{}, {""}, {"", ""}, {"a"}, {"a", ""}, {"", "b"}, {"a", "b", "c"}};
  int n = 0;
  for (const Strs& c : cases) {
    const std::string path = Path("bcrypt" + std::to_string(n++) + ".dtd");
    OSError err;
    ASSERT_TRUE(TStrings__SaveToBCryptedFile(FromVector(c), path.c_str(), err)) << Show(c) << err.Mess;
    if (c.empty()) {
      // An empty list writes a zero-byte file, with no marker of any kind.
      EXPECT_EQ(std::filesystem::file_size(path), 0u);
    }
    // Preloading "stale" shows that the load replaces the list's content instead of appending to
    // it.
    TStrings back = FromVector({"stale"});
    ASSERT_TRUE(TStrings__LoadFromBCryptedFile(back, path.c_str(), err)) << Show(c) << err.Mess;
    EXPECT_EQ(ToVector(back), c) << Show(c);
  }
}

// The B-scrambled loader also takes unscrambled text. CRLF and LF both end lines, and a last line
// without a newline is kept. A NUL right after a newline adds one empty line. A NUL inside a line
// ends reading there, so a, NUL, b, LF, c gives only "a".
TEST_F(ScrambledContainers, BCryptedLoadReadsPlainTextFiles) {
  struct Case {
    std::string bytes;
    Strs expected;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a"}},
      {std::string("a\n\0", 3), {"a", ""}},
      {std::string("a\0b\nc", 5), {"a"}},
  };
  for (const Case& c : cases) {
    const std::string path = Path("plain.txt");
    // All the cases share one path, and each Write replaces the previous bytes.
    Write(path, c.bytes);
    TStrings list;
    OSError err;
    ASSERT_TRUE(TStrings__LoadFromBCryptedFile(list, path.c_str(), err)) << err.Mess;
    EXPECT_EQ(ToVector(list), c.expected) << Show(c.expected);
  }
}

TEST_F(ScrambledContainers, SortedListsLoadSorted) {
  const std::string path = Path("names.txt");
  TStringList list;
  OSError err;
  ASSERT_TRUE(TStringList__SaveToCryptedFile(Sorted({"q", "b"}), path.c_str(), 99, err));
  EXPECT_TRUE(TStringList__LoadFromCryptedFile(list, path.c_str(), 99, err)) << err.Mess;
  // The entries come back in sorted order, b before q, although q was added first.
  EXPECT_EQ(ToVector(list), (Strs{"b", "q"}));
}

TEST_F(ScrambledContainers, TextsHoldOneLongerLinePerLine) {
  const std::string path = Path("text.txt");
  TText text;
  ASSERT_TRUE(TText__Create(text));
  for (const char* line : {"hidden", "x"}) ASSERT_TRUE(TText__Add(text, line));
  OSError err;
  ASSERT_TRUE(TText__SaveToCryptedFile(text, path.c_str(), 4711, err)) << err.Mess;
  // Each line grows by 80 bytes and ends in one newline byte. "hidden" gives 6 + 80 + 1 = 87 bytes
  // and "x" gives 1 + 80 + 1 = 82, so 169 bytes in all.
  EXPECT_EQ(Read(path).size(), 6u + 80 + 1 + 1 + 80 + 1);
  TText back;
  ASSERT_TRUE(TText__Create(back));
  ASSERT_TRUE(TText__LoadFromCryptedFile(back, path.c_str(), 4711, err)) << err.Mess;
  EXPECT_EQ(ToVector(back), (Strs{"hidden", "x"}));
}

TEST_F(ScrambledContainers, TextArgumentErrorsNameTheOperation) {
  // absent is never passed to TText__Create, so both calls must fail with ENOMEM and carry the
  // called function's name in Info.
  TText absent;
  struct Case {
    const char* op;
    std::function<bool(OSError&)> call;
  } cases[] = {
      {"TText__SaveToCryptedFile", [&](OSError& e) { return TText__SaveToCryptedFile(absent, "/tmp/x", 1, e); }},
      {"TText__LoadFromCryptedFile",
       [&](OSError& e) { return TText__LoadFromCryptedFile(absent, "/tmp/x", 1, e); }},
  };
  for (const Case& c : cases) {
    OSError err;
    EXPECT_FALSE(c.call(err)) << c.op;
    EXPECT_EQ(err.Code, ENOMEM) << c.op;
    EXPECT_EQ(err.Info, c.op);
  }
}

}  // namespace
}  // namespace tak
