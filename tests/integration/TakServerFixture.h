// A component server under test: the built TAK_INFORMIX program started on one end of a socket
// pair, the way the component listener starts it, with a stand-in Informix installation
// (mksandbox), a top/work tree with the shipped definitions and default templates, profiles
// for the sandbox server and a question group of scrambled definitions and programs, all in
// one temporary directory that is shared by the tests of a suite. The test plays the manager
// through the communication library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commlib/commands.h"
#include "commlib/cs_comm.h"
#include "commlib/sysfunc.h"
#include "formats/ExtCrypt.h"
#include "base/TStrings.h"
#include "manager/TAV_CommLib.h"
#include "manager/TAV_Errors.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_Utils.h"
#include "server/TAK_ExecEnv.h"
#include "support/TestSupport.h"

namespace tak::test {

namespace fs = std::filesystem;

inline const std::string kTakBinary = TAK_BINARY_DIR "/bin/TAK_INFORMIX";
inline const std::string kToolsDir = TAK_BINARY_DIR "/bin";
inline const std::string kShareDir = TAK_SOURCE_DIR "/share";
inline constexpr const char* kGroup = "itest";

// One run of a program: exit code (-1 when it did not end in time and was killed) and what
// it wrote on standard output and standard error.
struct ProgramResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Values of profile variables by NAME (the template gives their attributes and export types).
using ProfileValues = std::map<std::string, std::string>;

// A started component server: its process and the manager's end of the service channel.
struct TakChild {
  pid_t Pid = -1;
  uint32_t Channel = 0;
  bool HasChannel = false;
  std::string Stdout;  // files the child's standard output and error went to
  std::string Stderr;
};

// The counted field list of a command.
inline std::string Fields(const std::vector<std::string>& fields) {
  TStrings list;
  for (const std::string& f : fields) TStrings__Add(list, f);
  std::string buffer;
  CombineNullTermFields(list, buffer);
  return buffer;
}

// Waits up to `seconds` for the child; kills it (and returns -1) when it has not ended. An
// exit by a signal gives 128 + the signal.
inline int WaitForExit(pid_t pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Starts `program` with `args` in `dir`, standard output and error into files there; `keepFd`
// (when not -1) stays open in the child, every other descriptor of this process is close-on-
// exec or the child's standard ones. `env` entries are set in the child only.
inline pid_t SpawnProgram(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                          int keepFd, const std::string& outFile, const std::string& errFile,
                          const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::string> store;
  store.push_back(program);
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child of a single-threaded test process: setenv is safe here as well.
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) ::_exit(126);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
  if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::execv(program.c_str(), argv.data());
  ::_exit(127);
}

// Runs a program to its end (at most 120 s) and collects its output.
inline ProgramResult RunProgram(const std::string& dir, const std::string& program,
                                const std::vector<std::string>& args) {
  ProgramResult r;
  const std::string out = dir + "/run.out", err = dir + "/run.err";
  const pid_t pid = SpawnProgram(dir, program, args, -1, out, err);
  r.ExitCode = WaitForExit(pid, 120);
  r.Out = ReadFileBytes(out);
  r.Err = ReadFileBytes(err);
  return r;
}

// Splits `text` at `sep` (an empty text gives one empty field).
inline std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The shared installation, tree and question group of a suite, and the manager's side of one
// component server per test.
class TakServerTest : public ::testing::Test {
 public:
  // Everything a suite shares, built once.
  struct Setup {
    ScopedTempDir Dir{"tak_server_it"};
    std::string Root;       // canonical path of Dir
    std::string Sandbox;    // mksandbox directory
    std::string Top, Work;  // TAV_TopDir, TAV_WorkDir
    std::string Config;     // config.txt
    std::string GroupDir;   // TOP/Groups/itest
    std::string SandboxHost;
    std::string Server = "ol_sandbox";
    bool Ok = false;
  };

  static void SetUpTestSuite() {
    suite_ = new Setup;
    BuildSuite(*suite_);
  }
  static void TearDownTestSuite() {
    ResetChannels();
    ExitTAV();
    ResetTAVDirectories();
    delete suite_;
    suite_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(suite_ != nullptr && suite_->Ok) << "suite fixture could not be built";
    uint32_t total = 0;
    ASSERT_EQ(InitChannels(0, 32, total, true, true), 0);
  }
  void TearDown() override {
    for (TakChild& child : children_) {
      if (child.HasChannel) RelChannel(child.Channel);
      if (child.Pid > 0 && ::waitpid(child.Pid, nullptr, WNOHANG) == 0) {
        ::kill(child.Pid, SIGKILL);
        ::waitpid(child.Pid, nullptr, 0);
      }
    }
    ResetChannels();
  }

  static const Setup& S() { return *suite_; }

  // ---- Suite building ----

  // The question definition document with its document type inline.
  static std::string QuestionDocument(const std::string& attrs, const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE question [\n" + ReadFileBytes(kShareDir + "/dtd/question.dtd") +
           "]>\n<question><q_data " + attrs + ">" + body + "</q_data></question>\n";
  }
  static bool PutScrambled(const std::string& path, const std::string& body) {
    OSError os;
    const bool ok = __SaveDataToBCryptedFile(path.c_str(), body.data(), body.size(), os);
    EXPECT_TRUE(ok) << path << ": " << os.Mess;
    return ok;
  }
  // A question of the group for the informix template: number, program type, program, and
  // more elements after the program name.
  static bool PutQuestion(const std::string& name, int number, const std::string& progType,
                          const std::string& progName, const std::string& more = "") {
    const std::string attrs = "q_nr=\"" + std::to_string(number) + "\" q_version=\"1\" q_prog_type=\"" + progType + "\"";
    const std::string body = "<q_template>informix</q_template><q_type>informix</q_type><q_type>informix_14</q_type>"
                             "<q_prog_name>" + progName + "</q_prog_name>" + more;
    return PutScrambled(S().GroupDir + "/" + name, QuestionDocument(attrs, body));
  }

  // A profile of the informix template with the given type and values (others stay empty).
  static bool MakeProfile(const std::string& name, const std::string& type, const ProfileValues& values) {
    TAVError err;
    if (!CreateProfile(name, "informix", type, err)) {
      ADD_FAILURE() << "CreateProfile " << name << ": " << err.Number << " " << err.Mess << " " << err.Info;
      return false;
    }
    std::string data;
    if (!GetProfile(name, data, err)) {
      ADD_FAILURE() << "GetProfile " << name << ": " << err.Mess;
      return false;
    }
    std::string filled;
    for (const std::string& line : Split(data, '\x01')) {
      std::vector<std::string> parts = Split(line, '\x02');
      if (parts.size() == 3) {
        const std::string var = parts[2].substr(0, parts[2].find('='));
        if (auto it = values.find(var); it != values.end()) parts[2] = var + "=" + it->second;
      }
      if (!filled.empty()) filled.push_back('\x01');
      filled += parts[0];
      for (std::size_t i = 1; i < parts.size(); ++i) filled += '\x02' + parts[i];
    }
    if (!PutProfile(name, filled.data(), filled.size(), err)) {
      ADD_FAILURE() << "PutProfile " << name << ": " << err.Number << " " << err.Mess << " " << err.Info;
      return false;
    }
    return true;
  }

  // The values of a profile for the sandbox server and `database`.
  static ProfileValues SandboxProfile(const std::string& database) {
    return {{"INFORMIXDIR", S().Sandbox + "/server"},
            {"INFORMIXDIR_ICONNECT", S().Sandbox + "/client"},
            {"INFORMIXSERVER", S().Server},
            {"ONCONFIG", "onconfig." + S().Server},
            {"DATABASE", database},
            {"INFORMIXSQLHOSTS", S().Sandbox + "/server/etc/sqlhosts"}};
  }

  static void BuildSuite(Setup& s) {
    s.Root = fs::canonical(s.Dir.path()).string();
    s.Sandbox = s.Root + "/sandbox";
    s.Top = s.Root + "/top";
    s.Work = s.Root + "/work";
    s.Config = s.Root + "/config.txt";

    // Server with two databases: stores (en_us.utf8) and loc819 (en_us.819).
    const std::string script = s.Root + "/loc819.sql";
    WriteFileBytes(script,
                   "create database loc819;\n"
                   "create table pair (a char(4), b char(4));\n"
                   "insert into pair values ('a1', 'b1');\n"
                   "insert into pair values ('a2', 'b2');\n");
    const ProgramResult mk = RunProgram(s.Root, kToolsDir + "/mksandbox",
                                        {"--db-locale", "en_us.utf8", "--script", kShareDir + "/sandbox/sample.sql",
                                         "--db-locale", "en_us.819", "--script", script, s.Sandbox});
    ASSERT_EQ(mk.ExitCode, 0) << mk.Out << mk.Err;
    // A second sqlhosts file that also lists the sandbox's data directory under a server of
    // another host, so that a remote server can really be reached.
    const std::string sqlhosts = ReadFileBytes(s.Sandbox + "/server/etc/sqlhosts");
    WriteFileBytes(s.Root + "/remote.sqlhosts",
                   sqlhosts + "\nfar onsqlite farhost.invalid.example " + s.Sandbox + "/data\n");

    WriteFileBytes(s.Config, "TAV_TopDir=" + s.Top + "\nTAV_WorkDir=" + s.Work + "\nTraceLevel=0x6000\n");
    OSError os;
    ASSERT_TRUE(InitTAV(s.Top.c_str(), s.Work.c_str(), os)) << os.Mess << " " << os.Info;
    TAVError err;
    ASSERT_TRUE(InstallSharedDefinitions(kShareDir.c_str(), false, err)) << err.Mess << " " << err.Info;
    std::string iface;
    BuildInterfaceFSpec("tak_informix", iface);
    WriteFileBytes(iface, "");
    CreateDefaultTemplates(false, false);

    // The interface also lists "os_script", so that the component server itself must refuse it.
    std::string ipt = ReadFileBytes(kShareDir + "/relations/ipt_relations.xml");
    const std::string anchor = "<ipt_p_type>informix_sql</ipt_p_type>";
    ASSERT_NE(ipt.find(anchor), std::string::npos);
    ipt.insert(ipt.find(anchor), "<ipt_p_type>os_script</ipt_p_type>\n    ");
    std::string iptSpec;
    BuildIptRelationsFSpec(iptSpec);
    ASSERT_TRUE(PutScrambled(iptSpec, ipt));

    BuildGroupDirSpec(kGroup, s.GroupDir);
    fs::create_directories(s.GroupDir);
    ASSERT_TRUE(PutQuestion("sql_empty.xml", 1, "informix_sql", "empty.sql"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/empty.sql", "select customer_num, fname from customer where 1 = 0"));
    ASSERT_TRUE(PutQuestion("sql_pair.xml", 2, "informix_sql", "pair.sql"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/pair.sql", "select a, b from pair order by a"));
    ASSERT_TRUE(PutQuestion("sql_syntax.xml", 3, "informix_sql", "syntax.sql"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/syntax.sql", "selec * frm customer"));
    ASSERT_TRUE(PutQuestion("os_sleep.xml", 4, "informix_os_script", "sleeper.sh"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/sleeper.sh", "#!/bin/sh\necho $$ > sleeper.pid\nexec sleep 30\n"));
    ASSERT_TRUE(PutQuestion("os_exit2.xml", 5, "informix_os_script", "exit2.sh"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/exit2.sh", "#!/bin/sh\necho to-stdout\necho to-stderr >&2\nexit 2\n"));
    ASSERT_TRUE(PutQuestion("os_env.xml", 6, "informix_os_script", "env.sh"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/env.sh",
                             "#!/bin/sh\necho \"CS=$__CLIENT_SERVER V=$__VERSION CL=$CLIENT_LOCALE\"\n"));
    ASSERT_TRUE(PutQuestion("bad_type.xml", 7, "os_script", "env.sh"));
    ASSERT_TRUE(PutQuestion("foreign_type.xml", 8, "oracle_sql", "env.sh"));
    ASSERT_TRUE(PutQuestion("sql_long.xml", 9, "informix_sql", "long.sql"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/long.sql",
                             "with recursive c(x) as (select 1 union all select x + 1 from c where x < 2000000000) "
                             "select count(*) from c"));
    // Values a document must carry through: a CDATA end, line ends, bytes XML cannot hold,
    // the data file's own separators, a byte beyond ASCII, a NULL; enough rows to cross the
    // writers' buffers.
    ASSERT_TRUE(PutQuestion("sql_mixed.xml", 10, "informix_sql", "mixed.sql"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/mixed.sql",
                             "with recursive c(x) as (select 1 union all select x + 1 from c where x < 20000) "
                             "select x, 'row ' || x || ' ]]> end', 'cr' || char(13) || char(10) || 'lf', "
                             "'nul' || char(0) || 'after', 'sep' || char(1) || char(2) || 'x', "
                             "cast(x'e9' as text) || 't' || char(233), "
                             "case when x % 3 = 0 then null else 'n' || x end from c"));
    ASSERT_TRUE(PutQuestion("sql_update.xml", 11, "informix_sql", "update.sql"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/update.sql", "update customer set fname = fname where 1 = 0"));
    // A script that starts a child in the background and waits (its shell and child ids go to
    // tree.pid), and one whose whole process group ignores SIGTERM.
    ASSERT_TRUE(PutQuestion("os_tree.xml", 12, "informix_os_script", "tree.sh"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/tree.sh",
                             "#!/bin/sh\nsleep 600 &\necho $$ $! > tree.pid\nsleep 600\nwait\n"));
    ASSERT_TRUE(PutQuestion("os_stubborn.xml", 13, "informix_os_script", "stubborn.sh"));
    ASSERT_TRUE(PutScrambled(s.GroupDir + "/stubborn.sh",
                             "#!/bin/sh\ntrap '' TERM\nsleep 600 &\necho $$ $! > stubborn.pid\nsleep 600\n"));

    // Profiles: the two locales, a remote server with and without ONCONFIG, an unknown
    // server, a database the server does not know, and a type whose version pattern fails.
    ASSERT_TRUE(MakeProfile("prof", "informix", SandboxProfile("stores")));
    ASSERT_TRUE(MakeProfile("prof819", "informix", SandboxProfile("loc819")));
    ProfileValues remote = SandboxProfile("stores");
    remote["INFORMIXSERVER"] = "far";
    remote["INFORMIXSQLHOSTS"] = s.Root + "/remote.sqlhosts";
    ASSERT_TRUE(MakeProfile("remote_onconfig", "informix", remote));
    remote["ONCONFIG"] = "";
    ASSERT_TRUE(MakeProfile("remote", "informix", remote));
    ProfileValues unknown = SandboxProfile("stores");
    unknown["INFORMIXSERVER"] = "nosuchserver";
    ASSERT_TRUE(MakeProfile("unknown_server", "informix", unknown));
    ASSERT_TRUE(MakeProfile("nodb", "informix", SandboxProfile("nodb")));
    ASSERT_TRUE(MakeProfile("v14", "informix_14", SandboxProfile("stores")));
    s.Ok = true;
  }

  // ---- Component servers ----

  // Starts TAK_INFORMIX for `profile` and output `output` without the handshake. The output
  // directory is made first, as the manager does.
  TakChild Launch(const std::string& profile, const std::string& output,
                  const std::vector<std::pair<std::string, std::string>>& env = {}) {
    TakChild child;
    fs::create_directories(S().Work + "/Output/" + output);
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    child.Stdout = S().Root + "/" + output + ".stdout";
    child.Stderr = S().Root + "/" + output + ".stderr";
    child.Pid = SpawnProgram(S().Root, kTakBinary,
                             {"-s", std::to_string(sv[1]), "-a", output, "-b", profile, "-p", S().Config}, sv[1],
                             child.Stdout, child.Stderr, env);
    ::close(sv[1]);
    uint32_t channel = 0;
    EXPECT_EQ(GetChannel('S', true, channel), 0);
    EXPECT_EQ(SetSocket(channel, sv[0]), 0);
    child.Channel = channel;
    child.HasChannel = true;
    children_.push_back(child);
    return child;
  }

  // Launch and the identification: GEN_RECONN out, the server's GEN_PID back.
  TakChild Start(const std::string& profile, const std::string& output,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    TakChild child = Launch(profile, output, env);
    EXPECT_EQ(SendIdentString(child.Channel, true), 0);
    uint32_t pid = 0;
    EXPECT_EQ(CheckVersion(child.Channel, nullptr, pid), 0) << ReadFileBytes(child.Stderr);
    EXPECT_EQ(pid, static_cast<uint32_t>(child.Pid));
    return child;
  }

  // One command through the manager's command call: 0 (ACK, data in `reply`), 16 (NACK,
  // the server's error in `err`) or another CommLib result.
  int Command(const TakChild& child, int32_t cmd, const std::vector<std::string>& fields, std::string& reply,
              TAVError& err) {
    const std::string data = Fields(fields);
    return ExecCmd_OnTakServer(0, child.Channel, cmd, data.data(), static_cast<int32_t>(data.size()), 8192, reply,
                               err);
  }
  int Command(const TakChild& child, int32_t cmd, const std::vector<std::string>& fields, TAVError& err) {
    std::string reply;
    return Command(child, cmd, fields, reply, err);
  }

  // TAV_RESULTS split into its six fields.
  std::vector<std::string> Results(const TakChild& child) {
    std::string reply;
    TAVError err;
    EXPECT_EQ(Command(child, TAV_RESULTS, {}, reply, err), 0) << err.Mess;
    if (!reply.empty() && reply.back() == '\0') reply.pop_back();
    return Split(reply, '\x01');
  }

  // TAV_EXEC of a question of the group (five fields).
  int Exec(const TakChild& child, const std::string& number, const std::string& question, const std::string& profile,
           TAVError& err) {
    return Command(child, TAV_EXEC, {"60", number, kGroup, question, profile}, err);
  }

  // Sends STS_TERM and waits for the end.
  int Terminate(const TakChild& child) {
    EXPECT_EQ(SendMesg(child.Channel, STS_TERM, 0, nullptr), 0);
    return WaitForExit(child.Pid, 30);
  }

  // The component log of a server process (all of its log files, in name order).
  static std::string ComponentLog(pid_t pid) {
    const std::string prefix = "TAK_INFORMIX__" + std::to_string(pid) + "_";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(S().Work + "/Log", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& n : names) text += ReadFileBytes(n);
    return text;
  }

  // A file of the execute results inside the output directory.
  static std::string OutputFile(const std::string& output, const std::string& name) {
    if (name.empty()) return "";
    return name.front() == '/' ? name : S().Work + "/Output/" + output + "/" + name;
  }

  static inline Setup* suite_ = nullptr;
  std::vector<TakChild> children_;
};

}  // namespace tak::test
