// `tav output`: one action per word over the output store.
#include "tav/TavOutput.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Handles.h"
#include "formats/ExtFiles.h"
#include "manager/TAV_Output.h"
#include "tav/TavAsk.h"
#include "tav/TavCli.h"

namespace tak {

namespace {

// Appended after the specific problem by Usage, so every usage error ends with the full synopsis
// of the subcommand.
constexpr const char* kUsage =
    "usage: tav output create NAME | create --unique | open NAME | list | status NAME [--latest]\n"
    "       | size NAME | pack NAME [--trace LEVEL] | delete NAME\n"
    "       | clean [--logs AGE] [--temp AGE] [--locks AGE]";

// Returns kExitUsage so that each caller can write `return Usage(...)` in one step.
int Usage(std::string_view problem) {
  PrintFailure(std::string(problem) + "\n" + kUsage);
  return kExitUsage;
}

// Prints the store's error record under the given heading and yields kExitFailed, the status for
// an operation that was valid but did not succeed.
int Failed(std::string_view what, const TAVError& rec) {
  PrintTAVError(stderr, what, rec);
  return kExitFailed;
}

// MTIME 0x01 FILE 0x01 SIZE  ->  "MTIME  SIZE  FILE"; other lines as they are.
void PrintStatusLine(std::string line) {
  // Drops the newline left by fgets, so a line read from a list file and the single line from
  // GetStatusLatestFile are printed alike.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // a is the first kStatusFieldSep and b the second; when either is missing the line is printed
  // unchanged. For "T<sep>out.xml<sep>42" the output is "T", then "42" right-aligned in 12
  // columns, then "out.xml".
  const auto a = line.find(kStatusFieldSep);
  const auto b = a == std::string::npos ? a : line.find(kStatusFieldSep, a + 1);
  if (b == std::string::npos) {
    std::printf("%s\n", line.c_str());
    return;
  }
  std::printf("%s  %12s  %s\n", line.substr(0, a).c_str(), line.substr(b + 1).c_str(),
              line.substr(a + 1, b - a - 1).c_str());
}

// Prints a list file written by the store and removes it.
bool PrintAndRemove(const std::string& path, bool statusLines) {
  // Returns false only when the file cannot be opened. The lines are copied to stdout, or
  // reformatted through PrintStatusLine for status lists.
  UniqueFile file(std::fopen(path.c_str(), "r"));
  if (!file) return false;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, file.get())) {
    if (statusLines) {
      PrintStatusLine(buf);
    } else {
      std::fputs(buf, stdout);
    }
  }
  // The file is closed before it is deleted. A failed deletion is ignored and the listing still
  // counts as printed.
  file.reset();
  OSError ignored;
  __DeleteFile(path.c_str(), ignored);
  return true;
}

// Accepts only a whole decimal number of 0 or more. "", "10s", "-1" and values that overflow long
// (errno ERANGE) all return false.
bool ParseAge(const std::string& text, long& age) {
  char* end = nullptr;
  errno = 0;
  age = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && age >= 0;
}

}  // namespace

// Parses the options, checks the action word and the number of positional arguments, then the
// output name and the clean ages. Only after that does it open the trees and run exactly one store
// operation.
int TavOutput(int argc, char** argv, int first) {
  CliArgs args;
  std::string error;
  // The first list holds the options that take a value and the second the bare flags.
  if (!ParseCliArgs(argc, argv, first, {{"top", "work", "trace", "logs", "temp", "locks"}, {"unique", "latest"}},
                    args, error)) {
    return Usage(error);
  }
  if (args.Positional.empty()) return Usage("output: an action is needed");
  const std::string action = args.Positional[0];
  // Only these actions take an output name, and create takes one only without --unique. So "create
  // --unique" expects one positional argument and "create X --unique" is refused.
  const bool wantsName = action == "open" || action == "status" || action == "size" || action == "pack" ||
                         action == "delete" || (action == "create" && !args.Flag("unique"));
  const std::size_t expected = wantsName ? 2 : 1;
  // An unknown word is reported before the argument count is checked, so the message names the
  // real problem.
  if (action != "create" && action != "open" && action != "list" && action != "status" && action != "size" &&
      action != "pack" && action != "delete" && action != "clean") {
    return Usage("output: unknown action '" + action + "'");
  }
  if (args.Positional.size() != expected) {
    return Usage(wantsName ? "output " + action + ": one output name is needed"
                           : "output " + action + ": no further arguments are taken");
  }
  const std::string name = wantsName ? args.Positional[1] : std::string();
  // The name is checked before any tree is opened, so an illegal name touches nothing.
  if (wantsName && !IsLegalOutputName(name)) {
    PrintFailure("illegal output name '" + name + "' (1 to 256 of A-Z a-z 0-9 _ . and blank)");
    return kExitFailed;
  }
  // -1 means the option was not given. 0 is a legal age.
  long logs = -1, temp = -1, locks = -1;
  if (action == "clean") {
    // Pairs each option with the variable it fills, so all three ages share one parse and one
    // message.
    for (auto [option, age] : {std::pair<const char*, long*>{"logs", &logs}, {"temp", &temp}, {"locks", &locks}}) {
      if (args.Has(option) && !ParseAge(args.Value(option), *age)) {
        return Usage(std::string("--") + option + " takes an age in seconds (0 or more)");
      }
    }
    // Clean with no age would do nothing, so at least one of the three ages is required.
    if (logs < 0 && temp < 0 && locks < 0) return Usage("output clean: give --logs, --temp or --locks");
  }
  unsigned trace = 0;
  std::string traceText;
  // The trace level is used only by pack, but it is checked for every action.
  if (!ParseTrace(args, trace, traceText)) return kExitUsage;

  if (!OpenTrees(args)) return kExitFailed;
  TreesGuard guard;
  TAVError rec;
  if (action == "create") {
    // Starts as the given name. With --unique, CreateUniqueOutput replaces it with the name it
    // chose, which is what the message then prints.
    std::string created = name;
    if (args.Flag("unique")) {
      if (!CreateUniqueOutput(created, rec)) return Failed("cannot create a unique output", rec);
    } else {
      if (!CreateOutput(name, rec)) return Failed("cannot create output '" + name + "'", rec);
      // The output is closed right after it is created, so no lock outlives the command.
      if (!CloseOutput(name, rec)) return Failed("cannot close output '" + name + "'", rec);
    }
    std::printf("created output %s\n", created.c_str());
    return kExitOk;
  }
  if (action == "open") {
    // Opening and then closing the output checks that it exists and is not locked, without
    // changing anything.
    if (!OpenOutput(name, rec)) return Failed("cannot open output '" + name + "'", rec);
    if (!CloseOutput(name, rec)) return Failed("cannot close output '" + name + "'", rec);
    std::printf("output %s exists and is not locked\n", name.c_str());
    return kExitOk;
  }
  if (action == "list") {
    std::string path;
    // The store writes the list to a file and returns its path. PrintAndRemove shows the file and
    // deletes it.
    if (!ExistingOutput(path, rec)) return Failed("cannot list the outputs", rec);
    return PrintAndRemove(path, false) ? kExitOk : kExitFailed;
  }
  if (action == "status") {
    // --latest asks for one line directly. An empty line means the output holds no file.
    if (args.Flag("latest")) {
      std::string line;
      if (!GetStatusLatestFile(name, line, rec)) return Failed("cannot read output '" + name + "'", rec);
      if (line.empty()) {
        std::printf("output %s holds no file\n", name.c_str());
        return kExitOk;
      }
      PrintStatusLine(line);
      return kExitOk;
    }
    std::string path;
    if (!GetStatusOutput(name, path, rec)) return Failed("cannot read output '" + name + "'", rec);
    return PrintAndRemove(path, true) ? kExitOk : kExitFailed;
  }
  if (action == "size") {
    std::string size;
    if (!GetSizeOutput(name, size, rec)) return Failed("cannot size output '" + name + "'", rec);
    std::printf("%s\n", size.c_str());
    return kExitOk;
  }
  if (action == "pack") {
    std::string path;
    // The trace level is passed only here. The printed value is the path of the packed archive.
    if (!GetOutput(static_cast<int>(trace), name, path, rec)) return Failed("cannot pack output '" + name + "'", rec);
    std::printf("%s\n", path.c_str());
    return kExitOk;
  }
  if (action == "delete") {
    if (!DeleteOutput(name, rec)) return Failed("cannot delete output '" + name + "'", rec);
    std::printf("deleted output %s\n", name.c_str());
    return kExitOk;
  }
  // clean
  const struct {
    long age;
    bool (*run)(long, TAVError&);
    const char* what;
  } cleanups[] = {{logs, DeleteLogFiles, "log files"}, {temp, DeleteTempFiles, "temporary files"},
                  {locks, DeleteLockFiles, "lock files"}};
  for (const auto& c : cleanups) {
    if (c.age < 0) continue;
    if (!c.run(c.age, rec)) return Failed(std::string("cannot clean the ") + c.what, rec);
    std::printf("cleaned %s older than %ld s\n", c.what, c.age);
  }
  return kExitOk;
}

}  // namespace tak
