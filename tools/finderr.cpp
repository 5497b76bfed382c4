// finderr: prints the text of error numbers from the message file of a client installation.
//
//   finderr <number>...
//
// A number without a sign is taken as negative (error numbers are negative; "+100" asks for
// the positive message 100). The message file is $INFORMIXDIR/msg/errmess.txt; when
// INFORMIXDIR is not set, the installation the program itself lies in (<dir>/bin/finderr).
// Each number found prints "<number><TAB><text>"; the exit status is 0 when every number was
// found, 1 when one was not, 2 for a bad argument or a missing message file.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <iostream>
#include <string>
#include <string_view>

#include "StandIn.h"

namespace tak {
namespace {

// The installation directory holding this program (<dir>/bin/finderr), "" when unknown.
std::string OwnInstallation() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<std::size_t>(n));
  for (int level = 0; level < 2; ++level) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    path.resize(slash);
  }
  return path.empty() ? std::string("/") : path;
}

// Parses an error number argument: optional sign, decimal digits; no sign means negative.
bool ParseNumber(std::string_view arg, int32_t& number) {
  bool positive = false;
  if (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) {
    positive = arg[0] == '+';
    arg.remove_prefix(1);
  }
  if (arg.empty()) return false;
  long long v = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
  if (ec != std::errc() || end != arg.data() + arg.size() || v > INT32_MAX) return false;
  number = static_cast<int32_t>(positive ? v : -v);
  return true;
}

int Main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
    (argc < 2 ? std::cerr : std::cout)
        << "usage: finderr <number>...\n"
           "  prints the message text of each error number from $INFORMIXDIR/msg/errmess.txt;\n"
           "  a number without a sign is negative, +n asks for the positive number n\n";
    return argc < 2 ? 2 : 0;
  }
  std::string dir = StandInEnv("INFORMIXDIR");
  if (dir.empty()) dir = OwnInstallation();
  std::string path;
  EsqlMessageFilePath(dir, path);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int32_t number = 0;
    if (!ParseNumber(argv[i], number)) {
      std::cerr << "finderr: not an error number: " << argv[i] << "\n";
      status = 2;
      continue;
    }
    std::string text;
    int32_t rc = EsqlLookupMessage(path, number, text);
    if (rc == ESQL_OK) {
      std::cout << number << "\t" << text << "\n";
    } else if (rc == ESQL_E_MSGNUMBER) {
      std::cout << "Message number " << number << " not found.\n";
      if (status == 0) status = 1;
    } else {
      std::cerr << "finderr: cannot read the message file " << path << "\n";
      return 2;
    }
  }
  return status;
}

}  // namespace
}  // namespace tak

int main(int argc, char** argv) { return tak::Main(argc, argv); }
