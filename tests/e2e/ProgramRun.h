// Running a built program of the system from an end-to-end test: its exit status and what it
// wrote to standard output and standard error.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/TText.h"
#include "os/ExtProcess.h"
#include "support/TestSupport.h"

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

// ---- A stand-in installation for the run tests ----

// True while the process exists and is not a zombie waiting to be collected.
inline bool ProcessRunning(pid_t pid) {
  const std::string stat = test::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

// The NAME=VALUE lines mksandbox prints about the installation it made.
inline std::map<std::string, std::string> SandboxSettings(const std::string& mksandboxOutput) {
  std::map<std::string, std::string> settings;
  std::istringstream in(mksandboxOutput);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// The variables of an informix profile for the sandbox's server and `database`.
inline std::vector<std::string> SandboxProfileVariables(const std::map<std::string, std::string>& s,
                                                        const std::string& database) {
  const auto at = [&](const char* key) {
    const auto it = s.find(key);
    return it == s.end() ? std::string() : it->second;
  };
  return {"INFORMIXDIR=" + at("INFORMIXDIR"),         "INFORMIXDIR_ICONNECT=" + at("INFORMIXDIR_ICONNECT"),
          "INFORMIXSERVER=" + at("INFORMIXSERVER"),   "INFORMIXSQLHOSTS=" + at("INFORMIXSQLHOSTS"),
          "ONCONFIG=" + at("ONCONFIG"),               "DATABASE=" + database,
          "PATH=" + at("INFORMIXDIR") + "/bin"};
}

// An OS question NAME.xml with question number `number` in the plain group directory `dir`,
// made from the sample group's onconfig question, whose script NAME.sh is `script`. False when
// the sample no longer has the number or the script name to replace.
inline bool WriteScriptQuestion(const std::string& share, const std::string& dir, const std::string& name,
                                const std::string& number, const std::string& script) {
  std::string definition = test::ReadFileBytes(share + "/groups/informix/onconfig.xml");
  const auto replace = [&](const std::string& from, const std::string& to) {
    const std::size_t at = definition.find(from);
    if (at == std::string::npos) return false;
    definition.replace(at, from.size(), to);
    return true;
  };
  if (!replace("q_nr=\"1006\"", "q_nr=\"" + number + "\"") || !replace("onconfig.sh", name + ".sh")) return false;
  test::WriteFileBytes(dir + "/" + name + ".xml", definition);
  test::WriteFileBytes(dir + "/" + name + ".sh", script);
  return true;
}

}  // namespace tak
