// Conversion method names and encoding entries of the result data.
#include "formats/TAV_Convert.h"

#include <cstring>

namespace tak {

// ---- Encoding entries ----

void SetConversionMethod(std::string_view MethodName, std::string& Buffer) {
  Buffer.clear();
  Buffer.reserve(std::strlen(kKWEncoding) + 1 + MethodName.size());
  Buffer.append(kKWEncoding);
  Buffer.push_back(kEncodingNameValueSep);
  Buffer.append(MethodName);
}

void SetConversionToUtf8(std::string& Buffer) { SetConversionMethod(kKWUtf8, Buffer); }

// ---- Method names ----

int32_t GetUtf8ConversionMethod(const char* Name) {
  if (Name == nullptr || *Name == '\0') return kConvUnknown;
  for (int32_t m = 1; m < kConvMethodCount; ++m) {
    if (std::strcmp(Name, kConversionMethods[m].Name) == 0) return m;
  }
  return kConvUnknown;
}

const char* GetUtf8ConversionMethodName(int32_t Number) {
  if (Number < 0 || Number >= kConvMethodCount) return "";
  return kConversionMethods[Number].Name;
}

}  // namespace tak
