// Tests of the sorted string lists.

#include "base/TStringList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

using Strs = std::vector<std::string>;

Strs ToVector(const TStringList& list) { return Strs(list.begin(), list.end()); }

// Each TStringList__Add puts the string at its sorted place, so the list comes out ordered
// whatever the input order.
TStringList Sorted(const Strs& v) {
  TStringList list;
  for (const std::string& s : v) TStringList__Add(list, std::string_view(s));
  return list;
}

TEST(TStringListFind, GivesHitOrInsertionPosition) {
  const TStringList list = Sorted({"d", "b", "f"});
  struct Case {
    const char* str;
    bool found;
    int32_t index;
  } cases[] = {
      {"a", false, 0}, {"b", true, 0}, {"c", false, 1}, {"d", true, 1},
      {"e", false, 2}, {"f", true, 2}, {"g", false, 3}, {"", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at 99 so the test can tell that Find wrote the index, both on a hit and on a miss.
    int32_t index = 99;
    // On a miss the index is the insertion position, e.g. "c" in [b, d, f] gives 1, and "" sorts
    // before everything, giving 0.
    EXPECT_EQ(TStringList__Find(list, c.str, index), c.found) << c.str;
    EXPECT_EQ(index, c.index) << c.str;
  }
}

TEST(TStringListFind, EmptyListAndNull) {
  const TStringList empty;
  int32_t index = 99;
  EXPECT_FALSE(TStringList__Find(empty, "x", index));
  EXPECT_EQ(index, 0);
  // A null string is not given an insertion position; the index becomes -1.
  EXPECT_FALSE(TStringList__Find(Sorted({"a"}), static_cast<const char*>(nullptr), index));
  EXPECT_EQ(index, -1);
}

TEST(TStringListFind, FindsEveryEntryOfALargeList) {
  // A fixed seed makes the run repeatable; 3000 draws from 100000 values are likely to repeat, so
  // a hit is checked by its value, not its index.
  std::mt19937 rng(7);
  Strs words;
  for (int i = 0; i < 3000; ++i) words.push_back(std::to_string(rng() % 100000));
  TStringList list = Sorted(words);
  for (const std::string& w : words) {
    int32_t index = -1;
    ASSERT_TRUE(TStringList__Find(list, w.c_str(), index)) << w;
    EXPECT_EQ(list[index], w);
  }
  for (int i = 0; i < 500; ++i) {
    // The appended "x" means the probe can never equal a stored string, which holds only digits.
    const std::string probe = std::to_string(rng() % 100000) + "x";
    int32_t index = -1;
    ASSERT_FALSE(TStringList__Find(list, probe.c_str(), index)) << probe;
    // Any miss must give a position whose left neighbour is smaller and whose right neighbour is
    // larger than the probe.
    if (index > 0) {
      EXPECT_LT(list[index - 1], probe) << probe;
    }
    if (index < list.Count()) {
      EXPECT_GT(list[index], probe) << probe;
    }
  }
}

TEST(TStringListAdd, KeepsByteOrderWithDuplicates) {
  std::mt19937 rng(11);
  // Mixes an upper-case letter, an empty string, a duplicate and a two-byte UTF-8 sequence with
  // many short random strings.
  Strs words = {"B", "a", "\xc3\xa9", "z", "", "a"};
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    for (int k = rng() % 6; k > 0; --k) w.push_back(static_cast<char>('a' + rng() % 4));
    words.push_back(w);
  }
  TStringList list = Sorted(words);
  Strs expected = words;
  // std::sort on std::string compares bytes as unsigned values, which gives the same order the
  // list is expected to keep.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ToVector(list), expected);
  // Byte order: upper case before lower case, bytes above 0x7f after ASCII.
  EXPECT_EQ(TStringList__IndexOf(list, "B") < TStringList__IndexOf(list, "a"), true);
  // The first byte 0xc3 is above every ASCII letter, so this entry sorts last.
  EXPECT_EQ(list[list.Count() - 1], "\xc3\xa9");
}

TEST(TStringListAdd, EqualStringGoesNextToItsEquals) {
  TStringList list = Sorted({"a", "m", "m", "z"});
  TStringList__Add(list, "m");
  EXPECT_EQ(ToVector(list), (Strs{"a", "m", "m", "m", "z"}));
  // A null string is ignored, so the count stays at 5.
  TStringList__Add(list, static_cast<const char*>(nullptr));
  EXPECT_EQ(list.Count(), 5);
}

TEST(TStringListAdd, DoNotSortThenSort) {
  TStringList list;
  // These adds append in call order and skip sorting, so Find cannot rely on the order until
  // TStringList__Sort has run.
  for (const char* s : {"c", "a", "b"}) TStringList__AddDoNotSort(list, s);
  EXPECT_EQ(ToVector(list), (Strs{"c", "a", "b"}));
  TStringList__Sort(list);
  EXPECT_EQ(ToVector(list), (Strs{"a", "b", "c"}));
}

TEST(TStringListSearch, IsStringInListTakesThePrefixAtTheInsertionPosition) {
  const TStringList list = Sorted({"abc", "x"});
  struct Case {
    const char* str;
    bool found;
    int32_t index;
  } cases[] = {{"ab", true, 0}, {"abc", true, 0}, {"x", true, 1}, {"y", false, 2}, {"b", false, 1}};
  for (const Case& c : cases) {
    int32_t index = 99;
    // A hit is also reported when the search string is a prefix of the entry at its insertion
    // position: "ab" matches "abc" at 0, but "b" is not a prefix of "x" at 1.
    EXPECT_EQ(TStringList__IsStringInList(list, c.str, index), c.found) << c.str;
    EXPECT_EQ(index, c.index) << c.str;
  }
}

TEST(TStringListFiles, LoadSorts) {
  const test::ScopedTempDir dir("tstringlist");
  const std::string path = dir.Path("names.txt");
  // The file lines are written unsorted; loading has to sort them.
  test::WriteFileBytes(path, "pear\napple\nfig\n");
  TStringList list;
  OSError err;
  EXPECT_TRUE(TStringList__LoadFromFile(list, path.c_str(), err)) << err.Mess;
  EXPECT_EQ(ToVector(list), (Strs{"apple", "fig", "pear"}));
}

}  // namespace
}  // namespace tak
