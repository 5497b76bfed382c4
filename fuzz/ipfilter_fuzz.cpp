// Fuzz target for the readers of the IP address filter: "enabled.txt" and import files.
//
// The input is written as "enabled.txt" into a private working directory and loaded for
// every services value (every section, none, each service and each combination of them);
// a few peers are filtered after each load. Then the table is exported, the export imported
// and exported again: both exports must be the same lines. Last the input itself is imported
// as an import file. Besides the sanitizers, every admission result must be 0 or 29. The
// lowest bit of the first byte turns the detail trace lines on (they go to /dev/null).
#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "commlib/ipfilter.h"
#include "commlib/trace.h"

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void WriteFile(const char* path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Dates the file back a minute, so the filter reads it again only when it has changed.
void Settle(const char* path) {
  const timespec past{std::time(nullptr) - 60, 0};
  const timespec times[2] = {past, past};
  utimensat(AT_FDCWD, path, times, 0);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* const kPeers[] = {"10.1.2.77", "10.1.3.5",        "127.0.0.1",
                              "0.0.0.0",   "255.255.255.255", "192.168.1.1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    static char dir[] = "/tmp/ipfilter_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) abort();
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    tak::TraceInit("/dev/null", "ipfilter_fuzz", 'F', 0);
    return true;
  }();
  (void)ready;
  if (size > 65536) return 0;
  const unsigned flags = size > 0 && (data[0] & 1) != 0 ? tak::TRACE_VERBOSE : 0;

  tak::IPFilterResetForTest();
  unlink(tak::kFilterFile);
  WriteFile(tak::kFilterFile, data, size);
  Settle(tak::kFilterFile);
  for (int services = -1; services <= 15; ++services) {
    tak::InitFilterIP_Address(services, "10.1.2.3", flags);
    for (const char* peer : kPeers) {
      in_addr a{};
      inet_pton(AF_INET, peer, &a);
      const int rc = tak::FilterIP_Address(services, a);
      Require(rc == 0 || rc == 29);
    }
  }

  if (tak::Adm_GetFilters("export.txt", flags) == 0) {
    const std::string first = ReadFile("export.txt");
    Require(tak::Adm_PutFilters("export.txt", flags) == 0);
    Require(tak::Adm_GetFilters("export2.txt", flags) == 0);
    Require(ReadFile("export2.txt") == first);
  }

  WriteFile("import.txt", data, size);
  tak::Adm_PutFilters("import.txt", flags);
  tak::InitFilterIP_Address(tak::SERVICE_TAK, nullptr, flags);
  return 0;
}
