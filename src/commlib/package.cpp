// The package's version, the version ident of its programs and its installed layout.
#include "commlib/package.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "commlib/package_build.h"
#include "commlib/showsccs.h"

namespace tak {

namespace {

// The state of this module: the ident built for the program that asked last, and the list
// handed out with it in front.
struct PackageState {
  std::string Ident;
  std::vector<const char*> Idents;
};

PackageState& State() {
  static PackageState state;
  return state;
}

// `path` with every link resolved, or `path` itself when it cannot be resolved.
std::string Resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

}  // namespace

TAK_IDENT(package, "@(#)package.cpp\t1.0 2026-12-14")

const char* PackageVersion() { return TAK_PACKAGE_VERSION; }

const char* const* ProgramIdents(const char* program) {
  PackageState& s = State();
  s.Ident = std::string("@(#)") + (program != nullptr ? program : "") + "\t" + TAK_PACKAGE_VERSION + " " +
            TAK_BUILD_DATE;
  s.Idents.assign(1, s.Ident.c_str());
  for (const char* const* p = RegisteredIdents(); *p != nullptr; ++p) s.Idents.push_back(*p);
  s.Idents.push_back(nullptr);
  return s.Idents.data();
}

const InstalledLayout& Installed() {
  static const InstalledLayout layout{TAK_INSTALL_BINDIR,  TAK_INSTALL_SBINDIR,   TAK_INSTALL_PROGRAMDIR,
                                      TAK_INSTALL_DATADIR, TAK_INSTALL_CONFIGDIR, TAK_INSTALL_STATEDIR};
  return layout;
}

std::string InstalledConfigFile() { return Installed().ConfigDir + "/config.txt"; }

bool RunsInstalledAs(const std::string& installedPath) {
  const std::string self = Resolved("/proc/self/exe");
  return self != "/proc/self/exe" && self == Resolved(installedPath);
}

std::string DefaultConfigFileFor(const std::string& installedPath) {
  return RunsInstalledAs(installedPath) ? InstalledConfigFile() : std::string("config.txt");
}

}  // namespace tak
