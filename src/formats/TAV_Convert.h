// Conversion method names and encoding entries of the result data.
//
// Question definitions name the conversion of their output and log by method name; the
// component's execute info carries the method number, and the data header carries an
// encoding entry "KW_ENCODING" 0x03 name. This module translates between names and numbers
// (the method table of ExtConvert.h) and builds the entries. None of its operations fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/ExtConvert.h"

namespace tak {

// ---- Encoding entries ----

inline constexpr const char* kKWEncoding = "KW_ENCODING";
inline constexpr char kEncodingNameValueSep = '\x03';

// Buffer := "KW_ENCODING", the byte 0x03 and MethodName.
void SetConversionMethod(std::string_view methodName, std::string& buffer);
// Buffer := "KW_ENCODING", 0x03, "KW_UTF8".
void SetConversionToUtf8(std::string& buffer);

// ---- Method names ----

// The method number of Name (compared case-sensitively); an unknown, empty or null name is 0.
int32_t GetUtf8ConversionMethod(const char* name);
// The method name of Number; "" for 0 and for a number outside 0..26.
const char* GetUtf8ConversionMethodName(int32_t number);

}  // namespace tak
