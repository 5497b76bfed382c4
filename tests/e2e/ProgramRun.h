// Running a built program of the system from an end-to-end test: its exit status and what it
// wrote to standard output and standard error.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/TText.h"
#include "os/ExtProcess.h"

namespace tak {

// The directory of the built programs.
inline const std::string kBin = TAK_BINARY_DIR "/bin/";

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

struct ProgramRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string Joined(const TText& text) {
  std::string all;
  for (int32_t i = 0; text && i < text->Count; ++i) all += (*text)[i] + "\n";
  return all;
}

// Runs a shell command line.
inline ProgramRun RunCommand(const std::string& command) {
  TText out, err;
  OSError os;
  ProgramRun run;
  __ExecuteSystemCommand2(command.c_str(), out, err, run.Status, os);
  run.Out = Joined(out);
  run.Err = Joined(err);
  return run;
}

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args) {
  std::string command = Quote(kBin + program);
  for (const std::string& a : args) command += " " + Quote(a);
  return RunCommand(command);
}

// Checks a JSON document with Python's own parser: `doc` must be exactly one JSON document
// (json.load) and every one of `checks`, a Python expression over the document `d`, must hold.
// "" when so; otherwise the parser's error or the checks that failed, with the document.
inline std::string JsonChecks(const std::string& doc, const std::vector<std::string>& checks) {
  char path[] = "/tmp/tav_json_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const bool written = ::write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
  ::close(fd);
  std::string command =
      "python3 -c 'import json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "for e in sys.argv[2:]:\n"
      "    if not eval(e): print(\"fails: \" + e)\n' " +
      std::string(path);
  for (const std::string& c : checks) command += " " + Quote(c);
  const ProgramRun run = RunCommand(command);
  ::unlink(path);
  if (!written) return "cannot write " + std::string(path);
  if (run.Status == 0 && run.Out.empty()) return "";
  return run.Out + run.Err + "in the document:\n" + doc;
}

}  // namespace tak
