// The package the programs belong to: its version, the version line every program's -V prints,
// and where the installed package keeps its files.
//
// The version and the installed directories are set by the build (CMake's project VERSION and
// CMAKE_INSTALL_PREFIX) in one generated header. A program is "installed" when the file it runs
// from (/proc/self/exe, links resolved) is its installed path; only then does it look for its
// files in the installed layout, so a program of a build tree never picks up /etc. The
// functions cannot fail. Single-threaded.
#pragma once

#include <string>

namespace tak {

// ---- Version ----
// The package version, "MAJOR.MINOR.PATCH".
const char* PackageVersion();
// The idents for a program's -V (PrintIdents): first "@(#)PROGRAM\tVERSION DATE" (DATE the build
// date, YYYY-MM-DD), then every registered ident (RegisteredIdents), null-terminated. The list
// lives until the next call or RegisterIdent.
const char* const* ProgramIdents(const char* program);

// ---- Installed layout ----
// Directories of the installed package (absolute paths, no trailing slash).
struct InstalledLayout {
  std::string BinDir;      // user commands (tav)
  std::string SbinDir;     // system programs (tak_listener)
  std::string ProgramDir;  // programs that others start (TAK_INFORMIX)
  std::string DataDir;     // shipped definitions: dtd/, relations/, groups/
  std::string ConfigDir;   // config.txt and enabled.txt
  std::string StateDir;    // the listener's working directory, the top and work trees
};
const InstalledLayout& Installed();
// The installed configuration file, ConfigDir + "/config.txt".
std::string InstalledConfigFile();

// True when this process runs the program installed at `installedPath` (the resolved
// /proc/self/exe equals the path with its links resolved).
bool RunsInstalledAs(const std::string& installedPath);
// The configuration file of a program installed at `installedPath` when none is named:
// InstalledConfigFile() when it runs installed, else "config.txt" (in the working directory).
std::string DefaultConfigFileFor(const std::string& installedPath);

}  // namespace tak
