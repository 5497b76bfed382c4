// The pieces every subcommand of the manager's command line `tav` shares: its argument
// parser, opening the top and work trees, finding the installed programs and shipped files
// beside the binary, and printing error records so that a user can read every field.
//
// Subcommands return a process exit status (kExitOk, kExitFailed, kExitUsage) and print their
// own messages: results on standard output, errors on standard error prefixed "tav: ".
// Single-threaded.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "manager/TAV_Errors.h"

namespace tak {

// ---- Exit statuses ----
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a command failed
inline constexpr int kExitUsage = 1;   // the command line is wrong (2 means a question failed)

// Environment settings that stand in for --top and --work when those are not given.
inline constexpr const char* kTopDirEnvVar = "TAV_TOPDIR";
inline constexpr const char* kWorkDirEnvVar = "TAV_WORKDIR";
// Environment setting naming the directory of the shipped definitions (dtd/, relations/).
inline constexpr const char* kShareDirEnvVar = "TAK_SHARE_DIR";
// The component server program that serves Informix profiles.
inline constexpr const char* kInformixServerProgram = "TAK_INFORMIX";
inline constexpr const char* kInformixInterface = "tak_informix";
// The template of Informix profiles.
inline constexpr const char* kInformixTemplate = "informix";

// ---- Command-line arguments ----

// What a subcommand accepts: options that take a value ("--name VALUE" or "--name=VALUE") and
// flags ("--name"). Everything else that does not start with "--" is positional; "--" ends
// the options.
struct CliSpec {
  std::set<std::string, std::less<>> ValueOptions;
  std::set<std::string, std::less<>> Flags;
};

struct CliArgs {
  std::map<std::string, std::string, std::less<>> Values;  // option name (without "--") -> last value
  std::map<std::string, std::vector<std::string>, std::less<>> AllValues;  // every value, in order
  std::set<std::string, std::less<>> Flags;
  std::vector<std::string> Positional;

  // The option's value, or `fallback` when it was not given.
  std::string Value(std::string_view name, std::string_view fallback = {}) const;
  bool Has(std::string_view name) const;
  // Every value the option was given, in command-line order (empty when it was not given).
  std::vector<std::string> ValuesOf(std::string_view name) const;
  bool Flag(std::string_view name) const;
};

// Parses argv[first..argc). False with `error` set for an unknown option or a missing value.
bool ParseCliArgs(int argc, char** argv, int first, const CliSpec& spec, CliArgs& out, std::string& error);
// ParseCliArgs that prints the problem ("... (see: tav help)") when the options are wrong.
bool ParseOrComplain(int argc, char** argv, int first, const CliSpec& spec, CliArgs& args);

// ---- Installed layout ----

// True when this tav is the installed one (its resolved /proc/self/exe is the installed
// BINDIR/tav of the build, see commlib/package.h); a build tree's tav is never installed.
bool TavRunsInstalled();
// The configuration file when --config is not given: the installed one
// (SYSCONFDIR/tak-informix/config.txt) for an installed tav, else config.txt in the working
// directory.
std::string DefaultConfigFile();

// ---- Trees and installed files ----

// Opens the manager library on the trees named by --top/--work, else TAV_TOPDIR/TAV_WORKDIR,
// else TAV_TopDir/TAV_WorkDir of the configuration (--config FILE, or the installed
// configuration when tav runs installed): creates what is missing and initialises the
// library. False (after printing why) when a directory is not given or cannot be used.
bool OpenTrees(const CliArgs& args);
// Ends the manager library (ExitTAV).
void CloseTrees();
// Closes the manager library when a subcommand ends, whatever its outcome.
struct TreesGuard {
  TreesGuard() = default;
  TreesGuard(const TreesGuard&) = delete;
  TreesGuard& operator=(const TreesGuard&) = delete;
  ~TreesGuard() { CloseTrees(); }
};

// The directory of the running `tav` binary ("" when it cannot be found).
std::string ProgramDir();
// The component server: the installed one (its program directory) for an installed tav, else
// the one beside the `tav` binary.
std::string DefaultServerPath();
// The shipped definitions: TAK_SHARE_DIR, else the installed data directory for an installed
// tav, else share/ next to or one level above the binary's directory (an installation, or a
// build directory inside the source tree). "" when none of them holds dtd/question.dtd.
std::string FindShareDir();

// ---- Messages ----

// "tav: <what>: TAV error <n> (<message>)" followed by one labelled line per field of the
// record that holds something: function, level, info, and the OS, DB and application causes
// with their code, message and info. Secret values never reach a record, so everything in it
// may be shown.
void PrintTAVError(FILE* out, std::string_view what, const TAVError& rec);
// "tav: <what>: <message> [<info>]" for an OS error record.
void PrintOSError(FILE* out, std::string_view what, const OSError& err);
// "tav: <message>" on standard error.
void PrintFailure(std::string_view message);

// ---- JSON ----

// `text` as a JSON string literal: AppendJsonString's escaping (valid UTF-8, control bytes
// escaped), returned as a string.
std::string JsonString(std::string_view text);
// The texts as a JSON array of strings.
std::string JsonArray(const std::vector<std::string>& items);

}  // namespace tak
