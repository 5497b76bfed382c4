// Conversion method names and encoding entries.
#include "formats/TAV_Convert.h"

#include <gtest/gtest.h>

#include <string>

namespace tak {
namespace {

// Numbers run from 1 to 26 in table order. Because 8859_12 has no entry, 8859_13 follows 8859_11
// as number 17. Each name must map to its number, and each number must map back to the same
// spelling.
TEST(TAVConvert, EveryMethodNameMapsToItsNumberAndBack) {
  const struct {
    int32_t Number;
    const char* Name;
  } kCases[] = {
      {1, "no_conversion"}, {2, "no_danger"},    {3, "ascii"},         {4, "oem"},        {5, "ansi"},
      {6, "8859_1"},        {7, "8859_2"},       {8, "8859_3"},        {9, "8859_4"},     {10, "8859_5"},
      {11, "8859_6"},       {12, "8859_7"},      {13, "8859_8"},       {14, "8859_9"},    {15, "8859_10"},
      {16, "8859_11"},      {17, "8859_13"},     {18, "8859_14"},      {19, "8859_15"},   {20, "8859_16"},
      {21, "japanese"},     {22, "chinese_big5"}, {23, "chinese_cn"},  {24, "korean"},    {25, "ebcdic_37"},
      {26, "codepage"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(GetUtf8ConversionMethod(c.Name), c.Number) << c.Name;
    EXPECT_STREQ(GetUtf8ConversionMethodName(c.Number), c.Name) << c.Number;
  }
}

TEST(TAVConvert, UnknownNamesAreMethodZero) {
  // Matching is exact. A different letter case, a trailing space, a longer name, the empty string,
  // 8859_12 and KW_UTF8 all give 0, and so does a null pointer.
  for (const char* name : {"8859_12", "ASCII", "", "No_Conversion", "8859_1 ", "codepages", "KW_UTF8"}) {
    EXPECT_EQ(GetUtf8ConversionMethod(name), 0) << '"' << name << '"';
  }
  EXPECT_EQ(GetUtf8ConversionMethod(nullptr), 0);
}

TEST(TAVConvert, MethodNameOfUnknownNumbersIsEmpty) {
  // Unknown numbers give an empty string rather than a null pointer; EXPECT_STREQ would report a
  // null pointer as a mismatch.
  for (int32_t n : {0, 27, -1, 1000}) EXPECT_STREQ(GetUtf8ConversionMethodName(n), "") << n;
}

TEST(TAVConvert, EncodingEntries) {
  std::string buf = "old";
  // The entry replaces the buffer's old text. It is the key, the byte 0x03, then the name. An
  // empty name leaves just the key and the separator.
  SetConversionMethod("8859_1", buf);
  EXPECT_EQ(buf, std::string("KW_ENCODING\x03" "8859_1"));
  SetConversionMethod("", buf);
  EXPECT_EQ(buf, std::string("KW_ENCODING\x03"));
  // KW_UTF8 is written as the value, even though GetUtf8ConversionMethod does not know it as a
  // method name.
  SetConversionToUtf8(buf);
  EXPECT_EQ(buf, std::string("KW_ENCODING\x03KW_UTF8"));
}

}  // namespace
}  // namespace tak
