// Argument parsing, trees, installed files and messages shared by the subcommands of `tav`.
#include "tav/TavCli.h"

#include <unistd.h>

#include <climits>

#include <cstdio>
#include <cstdlib>

#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "commlib/config.h"
#include "commlib/package.h"
#include "commlib/sysfunc.h"
#include "manager/TAV_CommLib.h"

namespace tak {

// ---- Command-line arguments ----

std::string CliArgs::Value(std::string_view name, std::string_view fallback) const {
  // Looks up the last value given for the option (Values keeps only the latest), and returns
  // `fallback` when the option never appeared.
  const auto it = Values.find(name);
  return it == Values.end() ? std::string(fallback) : it->second;
}

bool CliArgs::Has(std::string_view name) const { return Values.find(name) != Values.end(); }

bool CliArgs::Flag(std::string_view name) const { return Flags.find(name) != Flags.end(); }

// Wraps ParseCliArgs for the subcommands: on failure the parser's message is printed with a
// pointer to `tav help`, so callers only need to return the usage exit status.
bool ParseOrComplain(int argc, char** argv, int first, const CliSpec& spec, CliArgs& args) {
  std::string error;
  if (ParseCliArgs(argc, argv, first, spec, args, error)) return true;
  PrintFailure(error + " (see: tav help)");
  return false;
}

bool ParseCliArgs(int argc, char** argv, int first, const CliSpec& spec, CliArgs& out, std::string& error) {
  // Resets `out` first so that a failed parse never leaves options from an earlier call; on
  // failure `out` holds only what was parsed before the bad argument.
  out = CliArgs{};
  error.clear();
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Arguments shorter than three characters or without a leading "--" are positional, so "-x"
    // and "-" are passed through. After "--", everything is positional except further "--"
    // arguments, which the next lines also skip.
    if (optionsEnded || arg.size() < 3 || arg.substr(0, 2) != "--") {
      if (arg == "--") {
        optionsEnded = true;
        continue;
      }
      out.Positional.emplace_back(arg);
      continue;
    }
    std::string_view name = arg.substr(2);
    std::string_view inlineValue;
    bool hasInlineValue = false;
    // Splits at the first '=', so "--args=a=b" gives option "args" with value "a=b", and "--args="
    // gives an empty value that still counts as given.
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasInlineValue = true;
    }
    // Flags are matched before value options. A flag written with "=" is refused rather than
    // having its value ignored.
    if (spec.Flags.count(name) != 0) {
      if (hasInlineValue) {
        error = "option --" + std::string(name) + " takes no value";
        return false;
      }
      out.Flags.emplace(name);
      continue;
    }
    if (spec.ValueOptions.count(name) == 0) {
      error = "unknown option --" + std::string(name);
      return false;
    }
    std::string value;
    if (hasInlineValue) {
      value = inlineValue;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "option --" + std::string(name) + " needs a value";
      return false;
    }
    // AllValues keeps every occurrence in command-line order for options that may repeat. Values
    // is overwritten, so the last occurrence wins in Value().
    out.AllValues[std::string(name)].push_back(value);
    out.Values[std::string(name)] = std::move(value);
  }
  return true;
}

// Returns the values as a new vector; it is empty when the option was never given.
std::vector<std::string> CliArgs::ValuesOf(std::string_view name) const {
  const auto it = AllValues.find(name);
  return it == AllValues.end() ? std::vector<std::string>{} : it->second;
}

// ---- Trees and installed files ----

// ---- Installed layout ----

bool TavRunsInstalled() { return RunsInstalledAs(Installed().BinDir + "/tav"); }

// Outside an installation the default is the relative name "config.txt", so its meaning depends on
// the current directory.
std::string DefaultConfigFile() { return TavRunsInstalled() ? InstalledConfigFile() : std::string("config.txt"); }

namespace {

// Fills whichever of `top` and `work` is empty from TAV_TopDir and TAV_WorkDir of the
// configuration: --config FILE, else the installed configuration when this tav is the
// installed one. A build tree's tav without --config reads none. False (after printing why)
// when the file named cannot be read.
bool TreesFromConfig(const CliArgs& args, std::string& top, std::string& work) {
  const std::string config =
      args.Has("config") ? args.Value("config") : (TavRunsInstalled() ? InstalledConfigFile() : std::string());
  // With neither --config nor an installed tav there is nothing to read; the missing directory is
  // then reported by OpenTrees.
  if (config.empty()) return true;
  ConfigParams params;
  if (const int rc = GetParams(config.c_str(), params); rc != CL_OK) {
    PrintFailure("the top and work directories are not given, and the configuration file " + config +
                 " cannot be read: " + SysGetErrorMessage(rc));
    return false;
  }
  // Only empty directories are filled, so --top/--work and the environment variables take
  // precedence over the configuration.
  if (top.empty()) top = params.TavTopDir;
  if (work.empty()) work = params.TavWorkDir;
  return true;
}

}  // namespace

// ---- Trees and installed files ----

bool OpenTrees(const CliArgs& args) {
  // The order of precedence is the option, then the environment variable, then the configuration
  // file. An environment variable set to an empty string counts as not set.
  const char* envTop = std::getenv(kTopDirEnvVar);
  const char* envWork = std::getenv(kWorkDirEnvVar);
  std::string top = args.Value("top", envTop ? envTop : "");
  std::string work = args.Value("work", envWork ? envWork : "");
  // The configuration is read only when at least one directory is still missing, so an unreadable
  // --config is not reported when both directories are already known.
  if ((top.empty() || work.empty()) && !TreesFromConfig(args, top, work)) return false;
  if (top.empty() || work.empty()) {
    PrintFailure(std::string("the top and work directories are needed: --top DIR --work DIR (or ") + kTopDirEnvVar +
                 " and " + kWorkDirEnvVar + ", or TAV_TopDir and TAV_WorkDir of the configuration file)");
    return false;
  }
  OSError err;
  if (!InitTAV(top.c_str(), work.c_str(), err)) {
    PrintOSError(stderr, "cannot open the directory trees", err);
    return false;
  }
  return true;
}

// Counterpart of a successful OpenTrees.
void CloseTrees() { ExitTAV(); }

std::string ProgramDir() {
  std::string buffer(4096, '\0');
  // readlink does not append a terminating NUL, so its byte count is used to cut the buffer to the
  // path. A failure or an empty result gives "".
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  std::string dir;
  ExtractFilePath(buffer, dir);
  return dir;
}

std::string DefaultServerPath() {
  // Outside an installation the server is looked for next to this tav executable. The result is
  // empty when that executable's path cannot be read, so callers must handle "".
  if (TavRunsInstalled()) return Installed().ProgramDir + "/" + kInformixServerProgram;
  const std::string dir = ProgramDir();
  return dir.empty() ? std::string() : dir + "/" + kInformixServerProgram;
}

std::string FindShareDir() {
  std::vector<std::string> candidates;
  // The candidates are tried in order: the share-directory variable when it is non-empty, then the
  // installed data directory, or in a build tree "../share" and "../../share" relative to the
  // executable.
  if (const char* env = std::getenv(kShareDirEnvVar); env != nullptr && *env != '\0') candidates.emplace_back(env);
  const std::string dir = ProgramDir();
  if (TavRunsInstalled()) {
    candidates.push_back(Installed().DataDir);
  } else if (!dir.empty()) {
    candidates.push_back(dir + "/../share");
    candidates.push_back(dir + "/../../share");
  }
  for (const std::string& candidate : candidates) {
    // A candidate counts only if it holds dtd/question.dtd, and the first such candidate wins. Its
    // canonical path is returned, or the candidate as written when realpath fails.
    if (!__FileExists((candidate + "/dtd/question.dtd").c_str())) continue;
    char resolved[PATH_MAX];
    return ::realpath(candidate.c_str(), resolved) != nullptr ? std::string(resolved) : candidate;
  }
  return {};
}

// ---- Messages ----

namespace {

// Any level other than the three named ones, including unknown values, is printed as "critical".
const char* LevelName(int level) {
  switch (level) {
    case TAV_LEVEL_INFO: return "info";
    case TAV_LEVEL_WARNING: return "warning";
    case TAV_LEVEL_FATAL: return "fatal";
    default: return "critical";
  }
}

void PrintCause(FILE* out, const char* label, std::string_view code, const std::string& mess,
                const std::string& info) {
  // %.*s is used because a string_view need not end in a NUL. %-13s lines the labels up with the
  // other detail lines.
  std::fprintf(out, "  %-13s %.*s -> %s [%s]\n", label, static_cast<int>(code.size()), code.data(), mess.c_str(),
               info.c_str());
}

}  // namespace

void PrintTAVError(FILE* out, std::string_view what, const TAVError& rec) {
  std::fflush(stdout);  // keeps the order of results and errors when both go to one place
  // When the record carries no message, the standard text for its error number is printed instead.
  std::fprintf(out, "tav: %.*s: TAV error %d (%s)\n", static_cast<int>(what.size()), what.data(), rec.Number,
               rec.Mess.empty() ? GetTAVErrorText(rec.Number) : rec.Mess.c_str());
  std::fprintf(out, "  %-13s %s\n", "function:", rec.Function.c_str());
  std::fprintf(out, "  %-13s %c (%s)\n", "level:", ConvertErrLevelToChar(rec.Level), LevelName(rec.Level));
  if (!rec.Info.empty()) std::fprintf(out, "  %-13s %s\n", "info:", rec.Info.c_str());
  if (rec.OS.Code != 0 || !rec.OS.Mess.empty() || !rec.OS.Info.empty()) {
    PrintCause(out, "OS cause:", std::to_string(rec.OS.Code), rec.OS.Mess, rec.OS.Info);
  }
  // A DB code of "0" with no message or info is treated as no database cause.
  if ((!rec.DB.Code.empty() && rec.DB.Code != "0") || !rec.DB.Mess.empty() || !rec.DB.Info.empty()) {
    PrintCause(out, "DB cause:", rec.DB.Code, rec.DB.Mess, rec.DB.Info);
  }
  if (!rec.APP.Code.empty() || !rec.APP.Mess.empty() || !rec.APP.Info.empty()) {
    PrintCause(out, "APP cause:", rec.APP.Code, rec.APP.Mess, rec.APP.Info);
  }
}

void PrintOSError(FILE* out, std::string_view what, const OSError& err) {
  // Flushes stdout for the same ordering reason as PrintTAVError.
  std::fflush(stdout);
  std::fprintf(out, "tav: %.*s: %s (%d) [%s]\n", static_cast<int>(what.size()), what.data(), err.Mess.c_str(),
               err.Code, err.Info.c_str());
}

void PrintFailure(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tav: %.*s\n", static_cast<int>(message.size()), message.data());
}

// ---- JSON ----

std::string JsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  // Items are joined with ", " between the brackets; an empty vector gives "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

}  // namespace tak
