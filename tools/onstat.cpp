// onstat: the server status utility of a stand-in server installation.
//
// The server is the one named by INFORMIXSERVER (else DBSERVERNAME of the installation's
// onconfig file), found through sqlhosts; it is on-line when its data directory exists,
// holds no off-line marker and its sysmaster.db answers. On-line, every report starts with
// the banner line ("... Version <v> -- On-Line -- Up <time> -- <n> Kbytes"), the version
// being the owner of the systables row ' VERSION'; off-line, the program prints
// "shared memory not initialized for INFORMIXSERVER '<name>'" and ends with status 255.
//
//   onstat [-]      the banner
//   onstat -c       the banner (when on-line) and the onconfig file
//   onstat -i       interactive: the banner, then option letters read from standard input
//   onstat -V       the version of the installation's server only (up or down)
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "StandIn.h"

namespace tak {
namespace {

constexpr int kExitOnLine = 0;
constexpr int kExitUsage = 1;
constexpr int kExitOffLine = 255;

// What onstat found out about its server.
struct ServerStatus {
  std::string Name;     // server name
  std::string DataDir;  // its data directory ("" when not found)
  std::string Version;  // server version (on-line only)
  bool OnLine = false;
  time_t Since = 0;  // when the data directory last changed state
};

void FindServer(ServerStatus& s) {
  s.Name = StandInEnv("INFORMIXSERVER");
  if (s.Name.empty()) {
    std::string path = StandInOnconfigPath();
    if (!path.empty()) StandInOnconfigValue(path, "DBSERVERNAME", s.Name);
  }
  if (StandInFindDataDir(s.Name, s.DataDir) != STANDIN_FOUND) return;
  // The version is on disk, so it is known while the server is down as well.
  if (!StandInReadVersion(s.DataDir, s.Version)) return;
  struct stat st;
  if (StandInIsOffline(s.DataDir) || ::stat(s.DataDir.c_str(), &st) != 0) return;
  s.Since = st.st_mtime;
  s.OnLine = true;
}

// "Up 2 days 03:04:05" style uptime.
std::string UptimeText(time_t since) {
  time_t now = std::time(nullptr);
  long long secs = now > since ? static_cast<long long>(now - since) : 0;
  long long days = secs / 86400;
  secs %= 86400;
  char buf[64];
  if (days > 0)
    std::snprintf(buf, sizeof buf, "%lld day%s %02lld:%02lld:%02lld", days, days == 1 ? "" : "s",
                  secs / 3600, secs / 60 % 60, secs % 60);
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

void PrintBanner(const ServerStatus& s) {
  std::string line =
      "\nInformix Dynamic Server Version " + s.Version + " -- On-Line -- Up " + UptimeText(s.Since);
  std::string path = StandInOnconfigPath();
  std::string kbytes;
  if (!path.empty() && StandInOnconfigValue(path, "SHMVIRTSIZE", kbytes) && !kbytes.empty() &&
      kbytes.find_first_not_of("0123456789") == std::string::npos)
    line += " -- " + kbytes + " Kbytes";
  std::cout << line << "\n\n";
}

void PrintOffLine(const ServerStatus& s) {
  std::cout << "\nshared memory not initialized for INFORMIXSERVER '" << s.Name << "'\n\n";
}

int PrintConfig() {
  std::string path = StandInOnconfigPath();
  std::ifstream in(path);
  if (path.empty() || !in) {
    std::cout << "onstat: cannot open the configuration file '" << path
              << "' (INFORMIXDIR and ONCONFIG name it)\n";
    return kExitUsage;
  }
  std::cout << "Configuration File: " << path << "\n";
  std::string line;
  while (std::getline(in, line)) std::cout << line << "\n";
  std::cout << "\n";
  return kExitOnLine;
}

void PrintUsage(std::ostream& out) {
  out << "usage: onstat [-] [-c] [-i] [-V] [-h]\n"
         "  -   print the server status line (the default)\n"
         "  -c  print the server configuration file ($INFORMIXDIR/etc/$ONCONFIG)\n"
         "  -i  interactive mode: read options from standard input, 'q' or end of input ends\n"
         "  -V  print the server version\n"
         "  -h  print this help\n";
}

// Runs one option letter (without '-'); false for an unknown one.
bool RunOption(char opt, int& status) {
  switch (opt) {
    case 'c':
      if (int rc = PrintConfig(); rc != kExitOnLine) status = rc;
      return true;
    default:
      return false;
  }
}

// Interactive mode: one line of option letters per command; "q" or end of input ends.
int Interactive() {
  int status = kExitOnLine;
  std::string line;
  for (;;) {
    std::cout << "onstat> " << std::flush;
    if (!std::getline(std::cin, line)) {
      std::cout << "\n";
      break;
    }
    std::string_view cmd = line;
    while (!cmd.empty() && std::isspace(static_cast<unsigned char>(cmd.front())))
      cmd.remove_prefix(1);
    while (!cmd.empty() && std::isspace(static_cast<unsigned char>(cmd.back())))
      cmd.remove_suffix(1);
    if (cmd == "q" || cmd == "quit") break;
    if (!cmd.empty() && cmd.front() == '-') cmd.remove_prefix(1);
    for (char c : cmd)
      if (!RunOption(c, status)) {
        std::cout << "onstat: unknown option '" << c << "'\n";
        break;
      }
  }
  return status;
}

int Main(int argc, char** argv) {
  std::string opts;
  bool interactive = false;
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      PrintUsage(std::cout);
      return kExitOnLine;
    }
    if (a.size() < 1 || a[0] != '-') {
      PrintUsage(std::cerr);
      return kExitUsage;
    }
    for (char c : a.substr(1)) {
      if (c == 'i') {
        interactive = true;
      } else if (c == 'c') {
        opts += c;
      } else if (c == 'V') {
        version = true;
      } else {
        std::cerr << "onstat: unknown option '" << c << "'\n";
        PrintUsage(std::cerr);
        return kExitUsage;
      }
    }
  }
  ServerStatus s;
  FindServer(s);
  if (version) {  // the installation's version only, up or down
    if (s.Version.empty()) {
      std::cout << "onstat: the server version cannot be read (server '" << s.Name << "')\n";
      return kExitOffLine;
    }
    std::cout << "Informix Dynamic Server Version " << s.Version << "\n";
    return kExitOnLine;
  }
  if (!s.OnLine) {
    PrintOffLine(s);
    // The configuration file can be read while the server is down.
    if (opts.find('c') != std::string::npos) PrintConfig();
    return kExitOffLine;
  }
  PrintBanner(s);
  int status = kExitOnLine;
  for (char c : opts) RunOption(c, status);
  if (interactive) {
    int rc = Interactive();
    if (status == kExitOnLine) status = rc;
  }
  return status;
}

}  // namespace
}  // namespace tak

int main(int argc, char** argv) { return tak::Main(argc, argv); }
