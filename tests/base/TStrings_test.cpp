// Tests of the string lists, the field functions and the counted field lists.

#include "base/TStrings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

using Strs = std::vector<std::string>;

// Copies the list into a plain vector so that whole lists can be compared with EXPECT_EQ.
Strs ToVector(const TStrings& list) { return Strs(list.begin(), list.end()); }

TStrings FromVector(const Strs& v) {
  TStrings list;
  for (const std::string& s : v) TStrings__Add(list, std::string_view(s));
  return list;
}

// Wraps each entry in angle brackets so that empty strings stay visible in failure messages.
std::string Show(const Strs& v) {
  std::string out = "[";
  for (const std::string& s : v) out += "<" + s + ">";
  return out + "]";
}

// A fresh directory for each file test.
class TempDir : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Path(name); }
  static std::string Read(const std::string& path) { return test::ReadFileBytes(path); }
  static void Write(const std::string& path, const std::string& bytes) {
    test::WriteFileBytes(path, bytes);
  }
  // Declared before dir_ because members are built in declaration order; dir_ refers to the path
  // held by tmp_.
  const test::ScopedTempDir tmp_{"tstrings"};
  const std::string& dir_ = tmp_.path();
};

// ---- Changing and searching the list ----

TEST(TStringsList, InsertOutsideTheListAppends) {
  struct Case {
    int32_t index;
    Strs expected;
  } cases[] = {
      {0, {"new", "a", "b"}}, {1, {"a", "new", "b"}}, {2, {"a", "b", "new"}},
      {-1, {"a", "b", "new"}}, {7, {"a", "b", "new"}},
  };
  for (const Case& c : cases) {
    // A fresh two-entry list for each case, so one insert does not affect the next case.
    TStrings list = FromVector({"a", "b"});
    // Index 2 (equal to Count) and indexes outside the list, such as -1 or 7, all append.
    TStrings__Insert(list, "new", c.index);
    EXPECT_EQ(ToVector(list), c.expected) << "index " << c.index;
  }
}

TEST(TStringsList, NullStringsAreIgnoredAndDeleteOutOfRangeIsIgnored) {
  TStrings list;
  TStrings__Add(list, static_cast<const char*>(nullptr));
  // A null string is ignored by both Add and Insert.
  TStrings__Insert(list, static_cast<const char*>(nullptr), 0);
  EXPECT_EQ(list.Count(), 0);
  TStrings__Add(list, "a");
  TStrings__Add(list, std::string("b"));
  // Index 2 equals Count here, so this delete and the one with -1 both do nothing.
  TStrings__Delete(list, 2);
  TStrings__Delete(list, -1);
  EXPECT_EQ(ToVector(list), (Strs{"a", "b"}));
  TStrings__Delete(list, 0);
  EXPECT_EQ(ToVector(list), (Strs{"b"}));
  TStrings__Clear(list);
  EXPECT_TRUE(list.empty());
}

TEST(TStringsList, GrowsPastManyThousandsKeepingOrder) {
  TStrings list;
  // Enough entries to make the list grow many times; every 997th one is then checked.
  for (int i = 0; i < 25000; ++i) TStrings__Add(list, std::to_string(i));
  ASSERT_EQ(list.Count(), 25000);
  for (int i = 0; i < 25000; i += 997) EXPECT_EQ(list[i], std::to_string(i));
  TStrings__Insert(list, "front", 0);
  EXPECT_EQ(list[0], "front");
  // After the insert at the front, the former last entry "24999" has moved from index 24999 to
  // 25000.
  EXPECT_EQ(list[25000], "24999");
}

TEST(TStringsList, CopiesAreDeep) {
  TStrings a = FromVector({"x", "y"});
  // The copy constructor gives b its own entries, so the add to b and the delete from a do not
  // affect each other.
  TStrings b = a;
  TStrings__Add(b, "z");
  TStrings__Delete(a, 0);
  EXPECT_EQ(ToVector(a), (Strs{"y"}));
  EXPECT_EQ(ToVector(b), (Strs{"x", "y", "z"}));
}

TEST(TStringsList, IndexOfExactAndIgnoringCase) {
  const TStrings list = FromVector({"Abc", "abc", "x"});
  EXPECT_EQ(TStrings__IndexOf(list, "abc"), 1);
  // IndexOf compares exactly, so "ABC" matches nothing; iIndexOf ignores case and returns the
  // first match, "Abc" at 0.
  EXPECT_EQ(TStrings__IndexOf(list, "ABC"), -1);
  EXPECT_EQ(TStrings__iIndexOf(list, "ABC"), 0);
  EXPECT_EQ(TStrings__IndexOf(list, nullptr), -1);
}

TEST(TStringsList, IsStringInListPrefersExactThenPrefix) {
  struct Case {
    Strs list;
    const char* str;
    bool found;
    int32_t index;
  } cases[] = {
      {{"abc", "x"}, "ab", true, 0},
      {{"abc", "ab"}, "ab", true, 1},
      {{"abc", "x"}, "x", true, 1},
      {{"abc", "x"}, "y", false, -1},
      {{}, "a", false, -1},
  };
  for (const Case& c : cases) {
    int32_t index = 99;
    // An exact match is preferred to a prefix match: "ab" in {"abc", "ab"} gives 1, not 0. A miss
    // gives -1, unlike the sorted list's insertion position.
    EXPECT_EQ(TStrings__IsStringInList(FromVector(c.list), c.str, index), c.found) << c.str << Show(c.list);
    EXPECT_EQ(index, c.index) << c.str << Show(c.list);
  }
}

TEST(TStringsList, IsItemAnywhereInListGivesPositionInItem) {
  const TStrings list = FromVector({"xyz", "abcd", "cd"});
  int32_t index = 0, pos = 0;
  // The search stops at the first entry containing "cd", which is "abcd" at index 1 with offset 2,
  // even though the exact entry "cd" comes later.
  EXPECT_TRUE(TStrings__IsItemAnywhereInList(list, "cd", index, pos));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(pos, 2);
  EXPECT_FALSE(TStrings__IsItemAnywhereInList(list, "q", index, pos));
  EXPECT_EQ(index, -1);
  EXPECT_EQ(pos, -1);
}

TEST(TStringsList, PrintAndPrintFullInfo) {
  const TStrings list = FromVector({"a", "bc"});
  testing::internal::CaptureStdout();
  TStrings__Print(list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "a\nbc\n");
  testing::internal::CaptureStdout();
  TStrings__PrintFullInfo(list);
  std::string expected;
  for (int32_t i = 0; i < list.Count(); ++i) {
    char line[128];
    // Each expected line holds the index, the address of the stored entry, the address of its
    // character data and the text.
    std::snprintf(line, sizeof line, "%ld : %p %p %s\n", static_cast<long>(i),
                  static_cast<const void*>(list.Strings.get(i)), static_cast<const void*>(list[i].c_str()),
                  list[i].c_str());
    expected += line;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

// ---- Files ----

using TStringsFiles = TempDir;

TEST_F(TStringsFiles, SaveAppendAndLoadRoundTrip) {
  OSError err;
  const std::string path = Path("list.txt");
  // The empty entry is written as an empty line; the append then adds "d" after the lines already
  // saved.
  ASSERT_TRUE(TStrings__SaveToFile(FromVector({"a", "", "c"}), path.c_str(), err)) << err.Mess;
  ASSERT_TRUE(TStrings__AppendToFile(FromVector({"d"}), path.c_str(), err)) << err.Mess;
  EXPECT_EQ(Read(path), "a\n\nc\nd\n");
  TStrings list = FromVector({"old"});
  // Loading replaces the "old" entry rather than adding to it.
  ASSERT_TRUE(TStrings__LoadFromFile(list, path.c_str(), err)) << err.Mess;
  EXPECT_EQ(ToVector(list), (Strs{"a", "", "c", "d"}));
}

TEST_F(TStringsFiles, LoadCutsOneLineEndAndSplitsLongLines) {
  const std::string path = Path("lines.txt");
  // Loading removes only one line end per line, so "two\r\r\n" keeps one "\r". A line of 10000
  // bytes is split into 8191 and 1809, and "last" is kept without a newline, for six entries in
  // all.
  Write(path, "one\r\ntwo\r\r\n\n" + std::string(10000, 'x') + "\nlast");
  TStrings list;
  OSError err;
  ASSERT_TRUE(TStrings__LoadFromFile(list, path.c_str(), err));
  ASSERT_EQ(list.Count(), 6);
  EXPECT_EQ(list[0], "one");
  EXPECT_EQ(list[1], "two\r");
  EXPECT_EQ(list[2], "");
  EXPECT_EQ(list[3].size(), 8191u);
  EXPECT_EQ(list[4].size(), 1809u);
  EXPECT_EQ(list[5], "last");
}

TEST_F(TStringsFiles, BackslashesInNamesBecomeSlashes) {
  std::filesystem::create_directory(Path("sub"));
  // A name written with backslashes must reach the same file as the one written with slashes.
  const std::string windowsName = dir_ + "\\sub\\f.txt";
  OSError err;
  ASSERT_TRUE(TStrings__SaveToFile(FromVector({"z"}), windowsName.c_str(), err)) << err.Mess;
  EXPECT_EQ(Read(Path("sub/f.txt")), "z\n");
}

TEST_F(TStringsFiles, FailuresNameTheFile) {
  OSError err;
  TStrings list = FromVector({"kept?"});
  const std::string missing = Path("missing.txt");
  EXPECT_FALSE(TStrings__LoadFromFile(list, missing.c_str(), err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, missing);
  // The failed load still empties the list, and err.Info holds the path of the file that failed.
  EXPECT_TRUE(list.empty());
  const std::string inMissingDir = Path("no/such/file");
  EXPECT_FALSE(TStrings__SaveToFile(list, inMissingDir.c_str(), err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, inMissingDir);
  // An empty file name fails with a nonzero error code.
  EXPECT_FALSE(TStrings__LoadFromFile(list, "", err));
  EXPECT_NE(err.Code, 0);
}

// ---- Field functions ----

TEST(FieldFunctions, SeparateAllFields) {
  struct Case {
    const char* str;
    bool trim;
    Strs expected;
  } cases[] = {
      {nullptr, false, {}},
      {"", false, {}},
      {",", false, {"", ""}},
      {"a,,b,", false, {"a", "", "b", ""}},
      {" a , b", true, {"a", "b"}},
      {" a , b", false, {" a ", " b"}},
      {"\"a,b\"", false, {"\"a", "b\""}},
      {"plain", false, {"plain"}},
      {"\t\n, x\r\n", true, {"", "x"}},
  };
  for (const Case& c : cases) {
    // Starts with a "stale" entry to check that the list is cleared before the fields are stored.
    TStrings list = FromVector({"stale"});
    EXPECT_TRUE(SeparateAllFields(',', c.str, list, c.trim));
    EXPECT_EQ(ToVector(list), c.expected) << (c.str ? c.str : "(null)") << " trim " << c.trim;
  }
}

TEST(FieldFunctions, SeparateAllFieldsByWhiteSpace) {
  struct Case {
    std::string str;
    Strs expected;
  } cases[] = {
      {"", {}}, {" \t\n\v\f\r", {}}, {"a", {"a"}}, {"  a\tb\n c  ", {"a", "b", "c"}}, {"x,y z", {"x,y", "z"}},
  };
  for (const Case& c : cases) {
    TStrings list;
    SeparateAllFieldsByWhiteSpace(c.str, list);
    EXPECT_EQ(ToVector(list), c.expected) << "'" << c.str << "'";
  }
}

TEST(FieldFunctions, SeparateAllFieldsByDelims) {
  struct Case {
    Strs delims;
    std::string str;
    Strs expected;
  } cases[] = {
      {{"SPACETAB", "::"}, "a \t b::c", {"a", "b", "c"}},
      {{"SPACETAB"}, "  x y", {"", "x", "y"}},
      {{"SPACES"}, "a \tb", {"a", "\tb"}},
      {{"TABS"}, "a \t\tb", {"a ", "b"}},
      {{":", "::"}, "a::b", {"a", "b"}},
      {{"::", ":"}, "a:b::c", {"a", "b", "c"}},
      {{";"}, "a;", {"a", ""}},
      {{";"}, "abc", {"abc"}},
      {{"", "-"}, "a-b", {"a", "b"}},
      {{"-"}, "", {}},
      {{"ab", "b"}, "xabyb", {"x", "y", ""}},
  };
  for (const Case& c : cases) {
    TStrings list;
    SeparateAllFieldsByDelims(FromVector(c.delims), c.str, list);
    EXPECT_EQ(ToVector(list), c.expected) << "'" << c.str << "' by " << Show(c.delims);
  }
}

TEST(FieldFunctions, CombineAllFields) {
  struct Case {
    Strs fields;
    bool quote;
    std::string expected;
  } cases[] = {
      {{}, false, ""},  {{}, true, ""},          {{"a"}, false, "a"},          {{"a", "b"}, true, "\"a\",\"b\""},
      {{"", ""}, false, ","}, {{"a", "b", "c"}, false, "a,b,c"}, {{"q\"x"}, true, "\"q\"x\""},
  };
  for (const Case& c : cases) {
    // Starts as "stale" to check that the output is replaced, not appended to.
    std::string out = "stale";
    CombineAllFields(',', c.quote, FromVector(c.fields), out);
    EXPECT_EQ(out, c.expected) << Show(c.fields) << " quote " << c.quote;
  }
}

TEST(FieldFunctions, RemoveStringQuotesFromFields) {
  struct Case {
    std::string str;
    bool trim;
    std::string expected;
  } cases[] = {
      {"\"a\",b,\"\"c\"\"", false, "a,b,c"},
      {" \"a\" , b", true, "a,b"},
      {" \"a\" ,b", false, " \"a\" ,b"},
      {"\",x", false, "\",x"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string s = c.str;
    RemoveStringQuotesFromFields(',', s, c.trim);
    EXPECT_EQ(s, c.expected) << c.str;
  }
}

TEST(FieldFunctions, IsStringInFields) {
  EXPECT_TRUE(IsStringInFields(',', "b", "a,b,c"));
  EXPECT_TRUE(IsStringInFields(',', "", "a,,c"));
  // Fields are compared whole and untrimmed, so " b" does not match "b", and a search string
  // holding the delimiter cannot match any single field.
  EXPECT_FALSE(IsStringInFields(',', "b", "a, b"));
  EXPECT_FALSE(IsStringInFields(',', "a,b", "a,b"));
  EXPECT_FALSE(IsStringInFields(',', nullptr, "a"));
  EXPECT_FALSE(IsStringInFields(',', "a", nullptr));
}

TEST(FieldFunctions, ChangeDelimiters) {
  struct Case {
    char from;
    char to;
    const char* src;
    std::string expected;
  } cases[] = {
      {';', ',', "\"x;y\";z", "x;y,z"},
      {',', ';', "a,b", "\"a\";\"b\""},
      {',', ';', "a,b,", "\"a\";\"b\";"},
      {',', '|', "a,,b", "a||b"},
      {';', '|', "\"a\"\"b\";c", "a\"\"b|c"},
      {',', ';', "", ""},
      {',', ';', nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string dst = "stale";
    OSError err;
    EXPECT_TRUE(ChangeDelimiters(c.from, c.to, c.src, dst, err));
    EXPECT_EQ(dst, c.expected) << (c.src ? c.src : "(null)");
  }
}

TEST(FieldFunctions, GetOneField) {
  struct Case {
    const char* str;
    int32_t nr;
    bool found;
    std::string expected;
  } cases[] = {
      {"a,b", 3, false, ""}, {"", 1, true, ""},     {"", 2, false, ""},      {nullptr, 1, false, ""},
      {"a,b", 0, false, ""}, {"a,b,c", 2, true, "b"}, {"a,,c", 2, true, ""}, {"a,b,", 3, true, ""},
      {"a,b", 1, true, "a"}, {"a,b", -4, false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(GetOneField(',', c.str, c.nr, out), c.found) << (c.str ? c.str : "(null)") << " #" << c.nr;
    EXPECT_EQ(out, c.expected) << (c.str ? c.str : "(null)") << " #" << c.nr;
    std::string buf;
    // GetOneField2 must give the same result and output as GetOneField for every case.
    EXPECT_EQ(GetOneField2(',', c.str, c.nr, buf), c.found);
    EXPECT_EQ(buf, c.expected);
  }
}

TEST(FieldFunctions, GetOneField2KeepsALargeEnoughBuffer) {
  std::string buf;
  // Reserves room in advance; a field that fits must be written into the same storage rather than
  // a new allocation.
  buf.reserve(200);
  const char* storage = buf.data();
  ASSERT_TRUE(GetOneField2(';', "first;second", 2, buf));
  EXPECT_EQ(buf, "second");
  EXPECT_EQ(buf.data(), storage);
  const std::string longField(500, 'q');
  ASSERT_TRUE(GetOneField2(';', ("x;" + longField).c_str(), 2, buf));
  EXPECT_EQ(buf, longField);
}

// ---- Counted NUL-separated field lists ----

// Reads the bytes from a heap block of exactly their size, so that any read past the end is
// caught by the address sanitizer.
Strs ReadCounted(const std::string& bytes, std::size_t len) {
  // Allocates at least one byte so that a block always exists; a zero length is passed as a null
  // pointer instead.
  std::unique_ptr<char[]> block(new char[len > 0 ? len : 1]);
  // Copies at most len bytes, so a case can hand over fewer bytes than its literal holds.
  std::memcpy(block.get(), bytes.data(), std::min(len, bytes.size()));
  TStrings list = FromVector({"stale"});
  EXPECT_TRUE(SeparateNullTermFields(len > 0 ? block.get() : nullptr, len, list));
  return ToVector(list);
}

TEST(CountedFieldList, ReadsOnlyTheBytesItWasGiven) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t len;
    Strs expected;
  } cases[] = {
      {"two fields", "\2ab\0c\0"s, 6, {"ab", "c"}},
      {"last NUL outside", "\2ab\0c\0"s, 5, {"\2ab"}},
      {"no fields", "\0"s, 1, {}},
      {"empty buffer", ""s, 0, {}},
      {"one empty field", "\1\0"s, 2, {""}},
      {"two empty fields", "\2\0\0"s, 3, {"", ""}},
      {"count says more", "\3a\0b\0"s, 5, {"\3a", "b"}},
      {"count says fewer", "\1a\0b\0"s, 5, {"a"}},
      {"no NUL at all", "\1abc"s, 4, {}},
      {"count byte only", "\2"s, 1, {}},
      {"negative count", "\xff" "a\0"s, 3, {"\xff" "a"}},
      {"count 127, one field", "\x7f" "a\0"s, 3, {"\x7f" "a"}},
      {"trailing bytes without NUL", "\1a\0bc"s, 5, {"a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadCounted(c.bytes, c.len), c.expected) << c.what;
}

TEST(CountedFieldList, RandomBuffersStayInsideTheirBytes) {
  std::mt19937 rng(2024);
  // The NUL byte appears twice to make terminators more frequent; 0x7f and 0x80 sit on either side
  // of the signed-char boundary.
  const char alphabet[] = {'\0', '\0', '\1', '\2', '\x7f', '\x80', 'a', 'b'};
  for (int round = 0; round < 5000; ++round) {
    const std::size_t len = rng() % 24;
    std::unique_ptr<char[]> block(new char[len > 0 ? len : 1]);
    for (std::size_t i = 0; i < len; ++i) block[i] = alphabet[rng() % sizeof alphabet];
    TStrings list;
    SeparateNullTermFields(len > 0 ? block.get() : nullptr, len, list);
    std::size_t used = 0;
    for (const std::string& f : list) {
      EXPECT_EQ(f.find('\0'), std::string::npos) << "round " << round;
      // Adds one byte for each field's NUL; the total must stay within len, showing that no field
      // was read past the block.
      used += f.size() + 1;
    }
    EXPECT_LE(used, len) << "round " << round;
  }
}

TEST(CountedFieldList, CombineAndSeparateRoundTrip) {
  for (int n : {0, 1, 2, 50, 127}) {
    Strs fields;
    // Every third field is empty, so empty fields are covered by the round trip too.
    for (int i = 0; i < n; ++i) fields.push_back(i % 3 == 0 ? "" : "field" + std::to_string(i));
    std::string buffer;
    ASSERT_TRUE(CombineNullTermFields(FromVector(fields), buffer)) << n;
    // Starts at 1 for the leading count byte.
    std::size_t expectedLen = 1;
    for (const std::string& f : fields) expectedLen += f.size() + 1;
    EXPECT_EQ(buffer.size(), expectedLen) << n;
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]), n);
    EXPECT_EQ(ReadCounted(buffer, buffer.size()), fields) << n;
  }
}

TEST(CountedFieldList, MoreThan127FieldsCannotBeWritten) {
  TStrings list;
  // 128 fields do not fit the one-byte count limit of 127.
  for (int i = 0; i < 128; ++i) TStrings__Add(list, "x");
  std::string buffer = "stale";
  EXPECT_FALSE(CombineNullTermFields(list, buffer));
  // The failed write also empties the buffer instead of leaving "stale".
  EXPECT_TRUE(buffer.empty());
}

TEST(CountedFieldList, OneField) {
  using namespace std::string_literals;
  std::string buffer;
  CombineOneNullTermField("hello", buffer);
  // One count byte, the text, then its terminating NUL.
  EXPECT_EQ(buffer, "\1hello\0"s);
  std::string dst;
  EXPECT_TRUE(SeparateOneNullTermField(buffer.data(), buffer.size(), dst));
  EXPECT_EQ(dst, "hello");
  const std::string two = "\2a\0b\0"s;
  // A buffer with two fields is refused, and dst is cleared.
  EXPECT_FALSE(SeparateOneNullTermField(two.data(), two.size(), dst));
  EXPECT_EQ(dst, "");
  EXPECT_FALSE(SeparateOneNullTermField(buffer.data(), 0, dst));
}

// ---- Pointer lists, texts and line references ----

TEST(Conversions, NullTermListPointsIntoTheList) {
  TStrings list = FromVector({"PATH=/bin", "HOME=/root"});
  NullTermList ptrs;
  ASSERT_TRUE(CopyTStringsToNullTermList(list, ptrs));
  // One pointer per entry plus a closing null pointer; each one points into the list's own
  // strings, so the list must outlive ptrs.
  ASSERT_EQ(ptrs.size(), 3u);
  EXPECT_EQ(ptrs[0], list[0].c_str());
  EXPECT_STREQ(ptrs[1], "HOME=/root");
  EXPECT_EQ(ptrs[2], nullptr);
  DestroyNullTermList(ptrs);
  // Destroying empties the pointer list but leaves the strings it pointed into.
  EXPECT_TRUE(ptrs.empty());
  EXPECT_EQ(list.Count(), 2);
}

TEST(Conversions, TextAndList) {
  struct Case {
    const char* text;
    Strs lines;
  } cases[] = {
      {nullptr, {}}, {"", {""}}, {"a", {"a"}}, {"a\nb\n", {"a", "b", ""}}, {"\n", {"", ""}},
  };
  for (const Case& c : cases) {
    TStrings list = FromVector({"stale"});
    ConvertTextIntoTStrings(c.text, list);
    EXPECT_EQ(ToVector(list), c.lines) << (c.text ? c.text : "(null)");
  }
  std::string text = "stale";
  OSError err;
  // Lines are joined with '\n' and no newline is added after the last one.
  ASSERT_TRUE(ConvertTStringsIntoText(FromVector({"a", "", "b"}), text, err));
  EXPECT_EQ(text, "a\n\nb");
  ASSERT_TRUE(ConvertTStringsIntoText(TStrings(), text, err));
  EXPECT_EQ(text, "");
}

TEST(Conversions, TextRefArrays) {
  TextRefArray refs;
  OSError err;
  ASSERT_TRUE(BuildTextRefArray("a\n\nbc\n", refs, err));
  // The final newline of "a\n\nbc\n" leaves a fourth, empty entry.
  ASSERT_EQ(refs.Count(), 4);
  EXPECT_STREQ(refs.Refs[0], "a");
  EXPECT_STREQ(refs.Refs[1], "");
  EXPECT_STREQ(refs.Refs[2], "bc");
  EXPECT_STREQ(refs.Refs[3], "");
  EXPECT_EQ(TextRefArray__IndexOf(refs.Refs.data(), refs.Count(), "bc"), 2);
  // IndexOf matches whole strings only, so "b" is not found inside "bc".
  EXPECT_EQ(TextRefArray__IndexOf(refs.Refs.data(), refs.Count(), "b"), -1);
  ASSERT_TRUE(BuildTextRefArray(nullptr, refs, err));
  EXPECT_EQ(refs.Count(), 0);

  const char* const* a1 = nullptr;
  const char* const* a2 = nullptr;
  const char* const* a3 = nullptr;
  int32_t n1 = 0, n2 = 0, n3 = 0;
  ASSERT_TRUE(BuildSharedTextRefArray1("x\ny", a1, n1, err));
  ASSERT_TRUE(BuildSharedTextRefArray2("p", a2, n2, err));
  ASSERT_TRUE(BuildSharedTextRefArray3("1\n2\n3", a3, n3, err));
  ASSERT_EQ(n1, 2);
  ASSERT_EQ(n2, 1);
  ASSERT_EQ(n3, 3);
  EXPECT_STREQ(a1[1], "y");
  EXPECT_STREQ(a2[0], "p");
  EXPECT_STREQ(a3[2], "3");
  // Called once the three shared arrays have been checked.
  ResetSharedTextRefArrays();
}

}  // namespace
}  // namespace tak
