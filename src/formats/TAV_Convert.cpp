// Conversion method names and encoding entries of the result data.
#include "formats/TAV_Convert.h"

#include <cstring>

namespace tak {

// ---- Encoding entries ----

void SetConversionMethod(std::string_view methodName, std::string& buffer) {
  buffer.clear();
  // This is the exact size of the entry, so the appends below allocate once. For "KW_UTF8" it is
  // 11 + 1 + 7 = 19 bytes.
  buffer.reserve(std::strlen(kKWEncoding) + 1 + methodName.size());
  buffer.append(kKWEncoding);
  buffer.push_back(kEncodingNameValueSep);
  buffer.append(methodName);
}

void SetConversionToUtf8(std::string& buffer) { SetConversionMethod(kKWUtf8, buffer); }

// ---- Method names ----

int32_t GetUtf8ConversionMethod(const char* name) {
  if (name == nullptr || *name == '\0') return kConvUnknown;
  // Entry 0 is skipped, so a name is never mapped to the unknown method, and the first matching
  // entry wins.
  for (int32_t m = 1; m < kConvMethodCount; ++m) {
    if (std::strcmp(name, kConversionMethods[m].Name) == 0) return m;
  }
  return kConvUnknown;
}

const char* GetUtf8ConversionMethodName(int32_t number) {
  // A number outside the table gives "" instead of indexing past the end of kConversionMethods.
  if (number < 0 || number >= kConvMethodCount) return "";
  return kConversionMethods[number].Name;
}

}  // namespace tak
