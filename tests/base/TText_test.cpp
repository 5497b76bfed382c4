// Tests of the line texts.

#include "base/TText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

using Strs = std::vector<std::string>;

Strs ToVector(const TTextRec* t) {
  Strs v;
  for (int32_t i = 0; i < t->Count; ++i) v.push_back((*t)[i]);
  return v;
}

int32_t SumOfLengths(const TTextRec* t) {
  int32_t sum = 0;
  for (int32_t i = 0; i < t->Count; ++i) sum += static_cast<int32_t>((*t)[i].size());
  return sum;
}

class TTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TText__Create(text_));
  }
  void TearDown() override { TText__ResetProperties(); }
  void Fill(const Strs& lines) {
    TText__Clear(text_);
    for (const std::string& s : lines) ASSERT_TRUE(TText__Add(text_, std::string_view(s)));
  }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  static std::string Read(const std::string& path) { return test::ReadFileBytes(path); }
  TText text_;
  const test::ScopedTempDir dir_{"ttext"};
};

TEST_F(TTextTest, PropertiesGrowthAndInitialLineBuffers) {
  int32_t cap = 0, grow = 0, lineSize = -1;
  TText__GetProperties(cap, grow, lineSize);
  EXPECT_EQ(cap, 1000);
  EXPECT_EQ(grow, 1000);
  EXPECT_EQ(lineSize, 0);
  EXPECT_EQ(text_->Capacity, 1000);
  EXPECT_EQ(text_->Lines.get(0), nullptr);  // no buffer until used

  TText__SetProperties(0, -1, -1);  // nothing taken
  TText__GetProperties(cap, grow, lineSize);
  EXPECT_EQ(cap, 1000);
  EXPECT_EQ(lineSize, 0);

  TText__SetProperties(2, 3, 32);
  TText t;
  ASSERT_TRUE(TText__Init(t));
  EXPECT_EQ(t->Capacity, 2);
  ASSERT_NE(t->Lines.get(1), nullptr);
  EXPECT_GE(t->Lines.get(1)->capacity(), 31u);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(TText__Add(t, s));
  EXPECT_EQ(t->Capacity, 5);
  ASSERT_NE(t->Lines.get(4), nullptr);
  EXPECT_GE(t->Lines.get(4)->capacity(), 31u);
  TText__Destroy(t);
  EXPECT_FALSE(t);
}

TEST_F(TTextTest, InsertDeleteSubstKeepTotalLength) {
  TText__SetProperties(4, 3, 0);  // small steps, so the text grows many times
  ASSERT_TRUE(TText__Create(text_));
  std::mt19937 rng(3);
  Strs model;
  for (int step = 0; step < 3000; ++step) {
    const int op = static_cast<int>(rng() % 4);
    const std::string s(rng() % 40, static_cast<char>('a' + rng() % 26));
    const int32_t index = static_cast<int32_t>(rng() % (model.size() + 2)) - 1;
    if (op == 0) {
      ASSERT_TRUE(TText__Add(text_, s.c_str()));
      model.push_back(s);
    } else if (op == 1) {
      ASSERT_TRUE(TText__Insert(text_, s.c_str(), index));
      if (index >= 0 && index < static_cast<int32_t>(model.size())) {
        model.insert(model.begin() + index, s);
      } else {
        model.push_back(s);
      }
    } else if (op == 2) {
      const bool inRange = index >= 0 && index < static_cast<int32_t>(model.size());
      ASSERT_EQ(TText__Delete(text_, index), inRange);
      if (inRange) model.erase(model.begin() + index);
    } else {
      const bool inRange = index >= 0 && index < static_cast<int32_t>(model.size());
      ASSERT_EQ(TText__Subst(text_, index, s.c_str()), inRange);
      if (inRange) model[index] = s;
    }
    ASSERT_EQ(text_->TotalLength, SumOfLengths(text_)) << "step " << step;
  }
  EXPECT_EQ(ToVector(text_), model);
  EXPECT_GT(text_->Capacity, 4);  // grew in steps of 3 from 4
  EXPECT_GE(text_->Capacity, text_->Count);
  EXPECT_EQ((text_->Capacity - 4) % 3, 0);
}

TEST_F(TTextTest, ClearAndDeleteReuseLineBuffers) {
  Fill({std::string(100, 'x'), "short"});
  const std::string* first = text_->Lines.get(0);
  const char* storage = first->data();
  TText__Clear(text_);
  EXPECT_EQ(text_->Count, 0);
  EXPECT_EQ(text_->TotalLength, 0);
  ASSERT_TRUE(TText__Add(text_, "tiny"));
  EXPECT_EQ(text_->Lines.get(0), first);
  EXPECT_EQ((*text_)[0].data(), storage);  // the long buffer is reused for the short line

  Fill({"a", "b", "c"});
  const std::string* slotOfA = text_->Lines.get(0);
  ASSERT_TRUE(TText__Delete(text_, 0));
  EXPECT_EQ(text_->Lines.get(2), slotOfA);  // the removed slot is the first spare one
  ASSERT_TRUE(TText__Insert(text_, "z", 1));
  EXPECT_EQ(text_->Lines.get(1), slotOfA);  // and the next insert takes it
  EXPECT_EQ(ToVector(text_), (Strs{"b", "z", "c"}));
}

TEST_F(TTextTest, SortedTexts) {
  Fill({"pear", "apple", "fig"});
  EXPECT_EQ(text_->Sorted, 0);
  int32_t index = 0;
  EXPECT_FALSE(TText__Find(text_, "kiwi", index));
  EXPECT_EQ(index, -1);
  TText__SetSorted(text_, 1);
  EXPECT_EQ(text_->Sorted, 1);
  EXPECT_EQ(ToVector(text_), (Strs{"apple", "fig", "pear"}));
  ASSERT_TRUE(TText__Add(text_, "banana"));
  ASSERT_TRUE(TText__Insert(text_, "zucchini", 0));  // index ignored
  EXPECT_EQ(ToVector(text_), (Strs{"apple", "banana", "fig", "pear", "zucchini"}));
  EXPECT_FALSE(TText__Find(text_, "kiwi", index));
  EXPECT_EQ(index, 3);  // insertion position
  EXPECT_TRUE(TText__Find(text_, "pear", index));
  EXPECT_EQ(index, 3);
  ASSERT_TRUE(TText__Delete(text_, 0));
  EXPECT_EQ(text_->Sorted, 1);
  ASSERT_TRUE(TText__Subst(text_, 0, "yam"));  // sorted: delete plus sorted insert
  EXPECT_EQ(ToVector(text_), (Strs{"fig", "pear", "yam", "zucchini"}));
  EXPECT_EQ(text_->Sorted, 1);
  EXPECT_EQ(text_->TotalLength, SumOfLengths(text_));
  TText__SetSorted(text_, 0);
  ASSERT_TRUE(TText__Subst(text_, 0, "zz"));
  EXPECT_EQ(text_->Sorted, 0);
  EXPECT_EQ(ToVector(text_), (Strs{"zz", "pear", "yam", "zucchini"}));
  TText__Sort(text_);
  EXPECT_EQ(ToVector(text_), (Strs{"pear", "yam", "zucchini", "zz"}));
  TText__Clear(text_);
  EXPECT_EQ(text_->Sorted, 1);  // Clear keeps the flag
}

TEST_F(TTextTest, SubstOnUnsortedTextClearsTheFlag) {
  Fill({"a", "b"});
  text_->Sorted = 1;  // as if known sorted
  TText__SetSorted(text_, 0);
  ASSERT_TRUE(TText__Subst(text_, 1, "c"));
  EXPECT_EQ(text_->Sorted, 0);
}

TEST_F(TTextTest, Searches) {
  Fill({"abc", "Xyz", "x"});
  EXPECT_EQ(TText__IndexOf(text_, "x"), 2);
  EXPECT_EQ(TText__iIndexOf(text_, "XYZ"), 1);
  EXPECT_EQ(TText__IndexOf(text_, nullptr), -1);
  struct Case {
    const char* str;
    bool found;
    int32_t index;
  } cases[] = {{"ab", true, 0}, {"x", true, 2}, {"X", true, 1}, {"q", false, -1}};
  for (const Case& c : cases) {
    int32_t index = 99;
    EXPECT_EQ(TText__IsStringInList(text_, c.str, index), c.found) << c.str;
    EXPECT_EQ(index, c.index) << c.str;
  }
  int32_t index = 0, pos = 0;
  EXPECT_TRUE(TText__IsItemAnywhereInList(text_, "yz", index, pos));
  EXPECT_EQ(index, 1);
  EXPECT_EQ(pos, 1);
  EXPECT_FALSE(TText__IsItemAnywhereInList(text_, "nope", index, pos));
  EXPECT_EQ(index, -1);
  EXPECT_EQ(pos, -1);
}

TEST_F(TTextTest, FilesRoundTripAndSeparators) {
  Fill({"one", "", "three"});
  OSError err;
  const std::string path = Path("t.txt");
  ASSERT_TRUE(TText__SaveToFile(text_, path.c_str(), err)) << err.Mess;
  ASSERT_TRUE(TText__AppendToFile(text_, path.c_str(), err)) << err.Mess;
  EXPECT_EQ(Read(path), "one\n\nthree\none\n\nthree\n");
  ASSERT_TRUE(TText__SaveToFileWithSepa(text_, path.c_str(), ';', err));
  EXPECT_EQ(Read(path), "one;;three;");
  test::WriteFileBytes(path, "a\r\n" + std::string(10000, 'y') + "\n\nlast");
  ASSERT_TRUE(TText__LoadFromFile(text_, path.c_str(), err)) << err.Mess;
  ASSERT_EQ(text_->Count, 5);
  EXPECT_EQ((*text_)[0], "a");
  EXPECT_EQ((*text_)[1].size(), 8191u);
  EXPECT_EQ((*text_)[2].size(), 1809u);
  EXPECT_EQ((*text_)[3], "");
  EXPECT_EQ((*text_)[4], "last");
  EXPECT_EQ(text_->TotalLength, 1 + 10000 + 4);
}

TEST_F(TTextTest, PrintWritesEveryLine) {
  Fill({"x", "", "y z"});
  EXPECT_EQ(test::CaptureStream([&](FILE* stream) { TText__Print(stream, text_); }), "x\n\ny z\n");
}

TEST_F(TTextTest, FileArgumentErrorsNameTheOperation) {
  TText absent;
  TTextRec* present = text_;
  struct Case {
    const char* op;
    std::function<bool(OSError&)> call;
  } cases[] = {
      {"TText__SaveToFile", [&](OSError& e) { return TText__SaveToFile(absent, "/tmp/x", e); }},
      {"TText__AppendToFile", [&](OSError& e) { return TText__AppendToFile(present, "", e); }},
      {"TText__LoadFromFile", [&](OSError& e) { return TText__LoadFromFile(present, nullptr, e); }},
  };
  for (const Case& c : cases) {
    OSError err;
    EXPECT_FALSE(c.call(err)) << c.op;
    EXPECT_EQ(err.Code, ENOMEM) << c.op;
    EXPECT_EQ(err.Info, c.op);
  }
  OSError err;
  const std::string missing = Path("missing");
  EXPECT_FALSE(TText__LoadFromFile(text_, missing.c_str(), err));
  EXPECT_EQ(err.Code, ENOENT);
  EXPECT_EQ(err.Info, missing);
}

TEST_F(TTextTest, FieldFunctionsAndConversions) {
  ASSERT_TRUE(SeparateAllFieldsTText(',', " a ,b,", text_, true));
  EXPECT_EQ(ToVector(text_), (Strs{"a", "b", ""}));
  ASSERT_TRUE(SeparateAllFieldsByWhiteSpaceTText("  x \t y\n", text_));
  EXPECT_EQ(ToVector(text_), (Strs{"x", "y"}));
  TText delims;
  ASSERT_TRUE(TText__Create(delims));
  TText__Add(delims, "SPACETAB");
  TText__Add(delims, "::");
  ASSERT_TRUE(SeparateAllFieldsByDelimsTText(delims, "a \t b::c", text_));
  EXPECT_EQ(ToVector(text_), (Strs{"a", "b", "c"}));
  std::string joined;
  CombineAllFieldsTText('|', false, text_, joined);
  EXPECT_EQ(joined, "a|b|c");

  Fill({"a", "", "b"});
  OSError err;
  std::string out;
  ASSERT_TRUE(ConvertTTextIntoText(text_, out, err));
  EXPECT_EQ(out, "a\n\nb");
  ASSERT_TRUE(ConvertTextIntoTText("p\nq\n", text_));
  EXPECT_EQ(ToVector(text_), (Strs{"p", "q", ""}));
  ASSERT_TRUE(ConvertTextIntoTText("", text_));
  EXPECT_EQ(ToVector(text_), (Strs{""}));
  ASSERT_TRUE(ConvertTextIntoTText(nullptr, text_));
  EXPECT_EQ(text_->Count, 0);

  TStrings list;
  TStrings__Add(list, "s1");
  TStrings__Add(list, "s2");
  ASSERT_TRUE(ConvertTStringsIntoTText(list, text_));
  EXPECT_EQ(ToVector(text_), (Strs{"s1", "s2"}));
  TStrings back;
  ASSERT_TRUE(ConvertTTextIntoTStrings(text_, back));
  EXPECT_EQ(back.Count(), 2);
  EXPECT_EQ(back[1], "s2");

  NullTermList ptrs;
  ASSERT_TRUE(CopyTTextToNullTermList(text_, ptrs));
  ASSERT_EQ(ptrs.size(), 3u);
  EXPECT_EQ(ptrs[1], (*text_)[1].c_str());
  EXPECT_EQ(ptrs[2], nullptr);
}

TEST_F(TTextTest, SeparatingIntoASortedTextKeepsItSorted) {
  TText__SetSorted(text_, 1);
  ASSERT_TRUE(SeparateAllFieldsTText(',', "c,a,b", text_, false));
  EXPECT_EQ(ToVector(text_), (Strs{"a", "b", "c"}));
}

}  // namespace
}  // namespace tak
