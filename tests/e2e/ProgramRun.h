// Running a built program of the system from an end-to-end test: its exit status and what it
// wrote to standard output and standard error.
#pragma once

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

}  // namespace tak
