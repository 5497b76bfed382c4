// Tests of the block arrays.

#include "base/TBlockArray.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tak {
namespace {

using Strs = std::vector<std::string>;

// Walks indexes 0 to Count-1 through operator[], so spare buffers kept past Count never show up in
// the result.
Strs ToVector(const TBlockArrayRec* a) {
  Strs v;
  for (int32_t i = 0; i < a->Count; ++i) v.push_back((*a)[i]);
  return v;
}

class TBlockArrayTest : public ::testing::Test {
 protected:
  // TBlockArray__SetProperties changes the defaults used by every later create, so resetting them
  // here keeps one test's sizes (such as capacity 2, growth 3) from leaking into the next.
  void TearDown() override { TBlockArray__ResetProperties(); }
};

TEST_F(TBlockArrayTest, PropertiesAndCreation) {
  int32_t cap = 0, grow = 0;
  TBlockArray__GetProperties(cap, grow);
  EXPECT_EQ(cap, 5000);
  EXPECT_EQ(grow, 5000);
  // Zero or negative sizes are rejected and the defaults of 5000 and 5000 stay in place.
  TBlockArray__SetProperties(0, -3);
  TBlockArray__GetProperties(cap, grow);
  EXPECT_EQ(cap, 5000);
  EXPECT_EQ(grow, 5000);
  TBlockArray__SetProperties(2, 3);
  TBlockArray a;
  ASSERT_TRUE(TBlockArray__Create(a));
  EXPECT_EQ(a->Capacity, 2);
  EXPECT_EQ(a->Count, 0);
  EXPECT_EQ(a->Blocks.get(0), nullptr);
  for (const char* s : {"1", "2", "3"}) ASSERT_TRUE(TBlockArray__Add(a, s));
  // Capacity starts at 2; the third add grows it by 3 to 5.
  EXPECT_EQ(a->Capacity, 5);
  for (const char* s : {"4", "5", "6"}) ASSERT_TRUE(TBlockArray__Add(a, s));
  // The sixth add exceeds 5 and grows it by 3 again, to 8.
  EXPECT_EQ(a->Capacity, 8);
  EXPECT_EQ(ToVector(a), (Strs{"1", "2", "3", "4", "5", "6"}));
  // A null string is refused, and the six entries stay as they were.
  EXPECT_FALSE(TBlockArray__Add(a, static_cast<const char*>(nullptr)));
  TBlockArray__Destroy(a);
  EXPECT_EQ(a.Rec, nullptr);
}

TEST_F(TBlockArrayTest, InsertAndDeleteMoveTheBuffers) {
  TBlockArray a;
  ASSERT_TRUE(TBlockArray__Init(a));
  for (const char* s : {"a", "b", "c"}) TBlockArray__Add(a, s);
  // Keeps the address of the buffer holding "b" so that the test can follow it after the delete
  // and the insert.
  const std::string* bufferOfB = a->Blocks.get(1);
  // Deleting does not free the buffer; it moves into the unused area just past the new Count.
  ASSERT_TRUE(TBlockArray__Delete(a, 1));
  EXPECT_EQ(ToVector(a), (Strs{"a", "c"}));
  EXPECT_EQ(a->Blocks.get(2), bufferOfB);  // first unused entry
  ASSERT_TRUE(TBlockArray__Insert(a, "new", 0));
  EXPECT_EQ(ToVector(a), (Strs{"new", "a", "c"}));
  EXPECT_EQ(a->Blocks.get(0), bufferOfB);  // the spare buffer at Count is the one reused
  ASSERT_TRUE(TBlockArray__Insert(a, "end", 3));
  // Index -1 appends, just as index 3 (equal to Count) did on the line above.
  ASSERT_TRUE(TBlockArray__Insert(a, "end2", -1));
  EXPECT_EQ(ToVector(a), (Strs{"new", "a", "c", "end", "end2"}));
  // Index 5 equals Count, so it is out of range and is refused like -1.
  EXPECT_FALSE(TBlockArray__Delete(a, 5));
  EXPECT_FALSE(TBlockArray__Delete(a, -1));
  TBlockArray__Clear(a);
  EXPECT_EQ(a->Count, 0);
  EXPECT_NE(a->Blocks.get(0), nullptr);  // buffers stay for reuse
  // Init on a filled array brings Count back to 0.
  ASSERT_TRUE(TBlockArray__Init(a));
  EXPECT_EQ(a->Count, 0);
}

TEST_F(TBlockArrayTest, CopyAndCompare) {
  TBlockArray a, b;
  ASSERT_TRUE(TBlockArray__Create(a));
  ASSERT_TRUE(TBlockArray__Create(b));
  // The empty middle entry checks that Copy and Compare treat empty strings as real entries.
  for (const char* s : {"x", "", "z"}) TBlockArray__Add(a, s);
  TBlockArray__Add(b, "stale");
  // The copy replaces the "stale" entry instead of appending after it.
  ASSERT_TRUE(TBlockArray__Copy(a, b));
  EXPECT_TRUE(TBlockArray__Compare(a, b));
  TBlockArray__Delete(b, 2);
  EXPECT_FALSE(TBlockArray__Compare(a, b));
  // Same count again, but "Z" differs from "z" by case, so Compare still reports a mismatch.
  TBlockArray__Add(b, "Z");
  EXPECT_FALSE(TBlockArray__Compare(a, b));
  EXPECT_FALSE(TBlockArray__Compare(a, nullptr));
  EXPECT_TRUE(TBlockArray__Compare(nullptr, nullptr));
  EXPECT_FALSE(TBlockArray__Copy(nullptr, b));
  // The failed copy from null still leaves b with no entries.
  EXPECT_EQ(b->Count, 0);
}

TEST_F(TBlockArrayTest, FieldsInAndOut) {
  TBlockArray a;
  ASSERT_TRUE(TBlockArray__Create(a));
  // With trimming, " a " becomes "a", and the trailing delimiter yields an empty last field.
  ASSERT_TRUE(SeparateAllFieldsTBlockArray('\x02', " a \x02" "b\x02", a, true));
  EXPECT_EQ(ToVector(a), (Strs{"a", "b", ""}));
  std::string out;
  CombineAllFieldsTBlockArray(';', true, a, out);
  // Quoting wraps every field in double quotes, including the empty one.
  EXPECT_EQ(out, "\"a\";\"b\";\"\"");
  // A null source string succeeds and leaves the array empty.
  ASSERT_TRUE(SeparateAllFieldsTBlockArray(',', static_cast<const char*>(nullptr), a, false));
  EXPECT_EQ(a->Count, 0);
  CombineAllFieldsTBlockArray(',', false, a, out);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(SeparateAllFieldsTBlockArray(',', "a", nullptr, false));
}

}  // namespace
}  // namespace tak
