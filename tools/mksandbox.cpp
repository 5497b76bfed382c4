// mksandbox: builds a stand-in installation with a running stand-in server in one directory.
//
//   mksandbox [options] <dir>
//
// Under <dir> (which must not exist or be empty):
//   server/   server installation: bin/onstat, bin/dbaccess, etc/sqlhosts,
//             etc/onconfig.<server>, etc/onconfig.std, msg/errmess.txt
//   client/   client installation: bin/finderr, msg/errmess.txt, lib/esql, lib/cli
//   data/     the server's data directory: sysmaster.db and one <name>.db per database
//   sandbox.env   the environment settings as shell "export" lines
//   scripts.log   what dbaccess printed while running the scripts
// The scripts given with --script run in order through the sandbox's own dbaccess with no
// database open, so each creates its databases with CREATE DATABASE (locale: the --db-locale
// in force). On success the settings to use are printed as NAME=value lines; on failure the
// parts built so far are removed again and the status is 1 (2 for bad arguments).
#include <ftw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "StandIn.h"
#include "formats/ExtFiles.h"
#include "os/ExtUtils.h"

// ScriptEnvironment reads environ to pass the current variables on to each dbaccess child, after
// the sandbox's own settings.
extern char** environ;

namespace tak {
namespace {

// One script to run and the locale its databases get.
struct ScriptRun {
  // Absolute path, expanded in ParseArgs and checked to exist; it is used both to run the script
  // and in the failure message.
  std::string Path;
  // The --db-locale in force when this --script was read; RunScript sets it as both DB_LOCALE and
  // CLIENT_LOCALE.
  std::string Locale;
};

// A server of another host listed in sqlhosts.
struct RemoteServer {
  // An identifier that must differ from the sandbox server's name; WriteInstallation lists it with
  // protocol onsoctcp and service 9088.
  std::string Name;
  std::string Host;
};

// Filled by ParseArgs; a member keeps its default when its option is absent.
struct Options {
  std::string Dir;
  std::string Server = "ol_sandbox";
  std::string Version = "12.10.FC10";
  std::string ServerLocale = "en_us.819";
  std::string Host;  // "" = this machine's name
  // Empty unless --bin-dir is given; Main then fills it with OwnDirectory.
  std::string BinDir;
  // When set, Build writes data/offline, and only after every script has run.
  bool Offline = false;
  std::vector<ScriptRun> Scripts;
  std::vector<RemoteServer> Remotes;
};

// The paths of the sandbox being built.
struct Layout {
  // Absolute paths under the realpath of Dir, set by Main before Build; with the default server,
  // Onconfig is server/etc/onconfig.ol_sandbox.
  std::string Root, Server, Client, Data, Sqlhosts, Onconfig, Env, Log;
};

void PrintUsage(std::ostream& out) {
  out << "usage: mksandbox [options] <dir>\n"
         "Builds a stand-in server installation, client installation and running server under\n"
         "<dir> (which must not exist or be empty) and prints the environment settings to use.\n"
         "Options:\n"
         "  --server NAME            server name (default ol_sandbox)\n"
         "  --server-version VER     server version, the owner of systables ' VERSION'\n"
         "                           (default 12.10.FC10)\n"
         "  --server-locale LOCALE   locale of sysmaster (default en_us.819)\n"
         "  --db-locale LOCALE       locale of the databases created by the --script options\n"
         "                           that follow (default en_us.819); may be given again\n"
         "  --script FILE            run FILE with dbaccess, no database open (it creates its\n"
         "                           databases with CREATE DATABASE); repeatable, run in order\n"
         "  --host HOST              host of the server's sqlhosts entry (default: this machine)\n"
         "  --remote NAME@HOST       also list server NAME of another host in sqlhosts; "
         "repeatable\n"
         "  --offline                leave the server off-line (data/offline)\n"
         "  --bin-dir DIR            where onstat, dbaccess and finderr are taken from\n"
         "                           (default: the directory of mksandbox)\n"
         "  -h, --help               this help\n"
         "Printed settings: INFORMIXDIR, INFORMIXSERVER, INFORMIXSQLHOSTS, ONCONFIG (server\n"
         "installation), INFORMIXDIR_ICONNECT (client installation), SANDBOX_DATADIR.\n";
}

// Only the length (1 to 255) and the characters (letters, digits, '.', '-') are checked.
bool IsHostName(std::string_view h) {
  if (h.empty() || h.size() > 255) return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

// Characters a sqlhosts or onconfig field cannot hold (they split or end fields).
bool FitsInField(std::string_view s) {
  for (char c : s)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '#' ||
        std::iscntrl(static_cast<unsigned char>(c)))
      return false;
  // An empty string is rejected, so a field is never left blank.
  return !s.empty();
}

// A locale is accepted exactly when EsqlLocaleCodeSet accepts it; the code set it derives is
// discarded.
bool IsLocale(const std::string& l) {
  std::string cs;
  return EsqlLocaleCodeSet(l, cs);
}

// Parses the command line; false with a message for a bad one.
bool ParseArgs(int argc, char** argv, Options& o, bool& help, std::string& why) {
  // This changes as each --db-locale is read, so every --script takes the locale given before it.
  // For example, "--script a --db-locale fr_fr.8859-1 --script b" runs a with en_us.819 and b with
  // fr_fr.8859-1.
  std::string dbLocale = "en_us.819";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Returns at once, so later arguments go unchecked and Dir may still be empty; Main prints the
    // usage before it looks at Dir.
    if (a == "-h" || a == "--help") {
      help = true;
      return true;
    }
    // The only option without a value, so it is tested before the generic value handling.
    if (a == "--offline") {
      o.Offline = true;
      continue;
    }
    // A lone "-" is not treated as an option; it falls through and becomes the directory.
    if (a.size() > 1 && a[0] == '-') {
      // Options with a value: "--name value" or "--name=value".
      std::string name(a), value;
      std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else if (i + 1 < argc) {
        // Without '=', the next argument is taken as the value even when it begins with '-'.
        value = argv[++i];
      } else {
        why = "option " + name + " needs a value";
        return false;
      }
      if (name == "--server") {
        if (!EsqlIsIdentifier(value)) {
          why = "the server name must be an identifier: " + value;
          return false;
        }
        o.Server = value;
      } else if (name == "--server-version") {
        if (!FitsInField(value) || value.size() > 32) {
          why = "the version must be 1 to 32 characters without blanks: " + value;
          return false;
        }
        o.Version = value;
      } else if (name == "--server-locale" || name == "--db-locale") {
        if (!IsLocale(value)) {
          why = "not a locale (language_territory.codeset): " + value;
          return false;
        }
        (name == "--db-locale" ? dbLocale : o.ServerLocale) = value;
      } else if (name == "--script") {
        std::string abs;
        OSError err;
        if (!__ExpandFileSpec(value.c_str(), abs, err) || !__FileExists(abs.c_str())) {
          why = "no such script: " + value;
          return false;
        }
        // The script's locale is copied now, so a later --db-locale does not affect this script.
        o.Scripts.push_back({abs, dbLocale});
      } else if (name == "--host") {
        if (!IsHostName(value)) {
          why = "not a host name: " + value;
          return false;
        }
        o.Host = value;
      } else if (name == "--remote") {
        std::size_t at = value.find('@');
        RemoteServer r;
        // The split is at the first '@', so any further '@' stays in Host and then fails
        // IsHostName.
        if (at != std::string::npos) r = {value.substr(0, at), value.substr(at + 1)};
        if (at == std::string::npos || !EsqlIsIdentifier(r.Name) || !IsHostName(r.Host)) {
          why = "--remote needs NAME@HOST: " + value;
          return false;
        }
        o.Remotes.push_back(r);
      } else if (name == "--bin-dir") {
        // Not checked here; CopyProgram reports a missing program once the build starts.
        o.BinDir = value;
      } else {
        why = "unknown option " + name;
        return false;
      }
      continue;
    }
    // A second non-option argument is an error.
    if (!o.Dir.empty()) {
      why = "only one directory may be given";
      return false;
    }
    o.Dir = a;
  }
  if (o.Dir.empty()) {
    why = "no directory given";
    return false;
  }
  // This runs after all arguments are read, so it holds whatever the order of --server and
  // --remote.
  for (const RemoteServer& r : o.Remotes)
    if (r.Name == o.Server) {
      why = "a remote server cannot have the sandbox server's name: " + r.Name;
      return false;
    }
  return true;
}

// The directory holding this program.
std::string OwnDirectory() {
  char buf[PATH_MAX];
  // readlink does not terminate the buffer, so only its returned length n is used.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  // Gives the parent of the program's resolved path: "/" for a program in the root directory, and
  // "" when readlink fails.
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// A directory counts as empty only when both listings succeed and find nothing; a failed listing
// counts as not empty.
bool IsEmptyDir(const std::string& dir) {
  TStrings files, dirs;
  OSError err;
  return __GenerateOneLevelFileListOk(dir.c_str(), "*", files, err) &&
         __GenerateOneLevelDirListOk(dir.c_str(), "*", dirs, err) && files.empty() && dirs.empty();
}

// Errors from remove are ignored and 0 is returned, so nftw goes on over the whole tree.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  std::remove(path);
  return 0;
}

// Removes a directory tree (no symbolic link followed).
void RemoveTree(const std::string& path) {
  ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Always returns false, so callers can write "return Fail(...)"; the OS detail is printed only
// when err.Code is nonzero.
bool Fail(std::string_view what, const OSError& err) {
  std::cerr << "mksandbox: " << what;
  if (err.Code != 0) std::cerr << ": " << err.Info << ": " << err.Mess;
  std::cerr << "\n";
  return false;
}

bool WriteText(const std::string& path, const std::string& text) {
  OSError err;
  if (!__SaveDataToFile(path.c_str(), text.data(), text.size(), err))
    return Fail("cannot write " + path, err);
  return true;
}

// __ForceDirectories also creates missing parents, so "lib/esql" needs no separate "lib" entry.
bool MakeDirs(const Layout& l) {
  for (const std::string& d :
       {l.Server + "/bin", l.Server + "/etc", l.Server + "/msg", l.Client + "/bin",
        l.Client + "/msg", l.Client + "/lib/esql", l.Client + "/lib/cli", l.Data}) {
    OSError err;
    if (!__ForceDirectories(d.c_str(), err)) return Fail("cannot create " + d, err);
  }
  return true;
}

bool CopyProgram(const std::string& binDir, const char* name, const std::string& toDir) {
  std::string from = binDir + "/" + name, to = toDir + "/bin/" + name;
  OSError err;
  if (!__FileExists(from.c_str())) {
    // __FileExists fills no OSError, so ENOENT is set here to give Fail a detail to print.
    SetOSError(ENOENT, from.c_str(), err);
    return Fail(std::string("the program ") + name + " is missing (build it, or give --bin-dir)",
                err);
  }
  // Mode 0755 makes the copies runnable from the sandbox's bin directories.
  if (!__CopyFile(from.c_str(), to.c_str(), err) || !__ChMod(to.c_str(), 0755, err))
    return Fail("cannot copy " + from, err);
  return true;
}

// With standard set, it writes the onconfig.std template, with an empty DBSERVERNAME and paths
// under $INFORMIXDIR/tmp. Otherwise it writes the server's own file, with paths under the data
// directory. The "\\\n" in the source writes a single backslash as the value of DEFAULTESCCHAR.
std::string OnconfigText(const Options& o, const Layout& l, bool standard) {
  std::string server = standard ? "" : o.Server;
  std::string data = standard ? "$INFORMIXDIR/tmp" : l.Data;
  std::ostringstream s;
  s << "# "
    << (standard ? "Template of a server configuration"
                 : "Configuration of the stand-in server " + o.Server)
    << "\n"
       "ROOTNAME        rootdbs\n"
       "ROOTPATH        "
    << data
    << "/rootdbs\n"
       "ROOTOFFSET      0\n"
       "ROOTSIZE        200000\n"
       "MSGPATH         "
    << data
    << "/online.log\n"
       "CONSOLE         /dev/console\n"
       "SERVERNUM       0\n"
       "DBSERVERNAME    "
    << server
    << "\n"
       "DBSERVERALIASES\n"
       "NETTYPE         onsqlite,1,50,NET\n"
       "SHMVIRTSIZE     32656\n"
       "LOCKS           20000\n"
       "TAPEDEV         /dev/null\n"
       "LTAPEDEV        /dev/null\n"
       "DEFAULTESCCHAR  \\\n";
  return s.str();
}

bool WriteInstallation(const Options& o, const Layout& l) {
  std::string host = o.Host;
  if (host.empty()) {
    OSError err;
    // Falls back to "localhost" when the host name cannot be read or holds other characters, so
    // the sqlhosts host field stays one valid token.
    if (!__GetHostName(host, err) || !IsHostName(host)) host = "localhost";
  }
  std::ostringstream hosts;
  hosts << "# Servers known to this installation: name protocol host service\n"
        << o.Server << "\tonsqlite\t" << host << "\t" << l.Data << "\n";
  for (const RemoteServer& r : o.Remotes) hosts << r.Name << "\tonsoctcp\t" << r.Host << "\t9088\n";
  if (!WriteText(l.Sqlhosts, hosts.str()) || !WriteText(l.Onconfig, OnconfigText(o, l, false)) ||
      !WriteText(l.Server + "/etc/onconfig.std", OnconfigText(o, l, true)))
    return false;
  // Each installation gets its message file at the path EsqlMessageFilePath derives. finderr uses
  // the same function, so the client's finderr finds the file.
  for (const std::string& dir : {l.Server, l.Client}) {
    std::string path;
    EsqlMessageFilePath(dir, path);
    OSError err;
    if (!EsqlWriteMessageFile(path, err)) return Fail("cannot write the message file", err);
  }
  // The copies are chained with &&, so the first failure stops the rest.
  return CopyProgram(o.BinDir, "onstat", l.Server) && CopyProgram(o.BinDir, "dbaccess", l.Server) &&
         CopyProgram(o.BinDir, "finderr", l.Client);
}

bool CreateSysmaster(const Options& o, const Layout& l) {
  OSError err;
  // sysmaster gets the server locale, while the script databases get the --db-locale; per the
  // usage text, Version becomes the owner of the systables ' VERSION' row.
  if (!StandInCreateDatabaseFile(l.Data + "/sysmaster.db", true, "informix", o.Version, err) ||
      !StandInRegisterDatabase(l.Data, "sysmaster", "informix", o.ServerLocale, 1, err))
    return Fail("cannot create sysmaster", err);
  return true;
}

// The environment of the scripts: the sandbox's settings in front of the current ones.
std::vector<std::string> ScriptEnvironment(const Options& o, const Layout& l,
                                           const std::string& locale) {
  // The first entries (ours of them) take precedence over inherited variables of the same name.
  std::vector<std::string> env = {
      "INFORMIXDIR=" + l.Server,
      "INFORMIXSERVER=" + o.Server,
      "INFORMIXSQLHOSTS=" + l.Sqlhosts,
      "ONCONFIG=onconfig." + o.Server,
      "DB_LOCALE=" + locale,
      "CLIENT_LOCALE=" + locale,
      "DBACCNOIGN=1",
  };
  std::size_t ours = env.size();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::size_t eq = entry.find('=');
    bool taken = false;
    // The match includes the '=', so INFORMIXDIR in ours does not hide an inherited
    // INFORMIXDIR_ICONNECT. An entry without '=' skips the loop and is always kept.
    for (std::size_t k = 0; k < ours && eq != std::string_view::npos; ++k)
      if (env[k].compare(0, eq + 1, entry.substr(0, eq + 1)) == 0) taken = true;
    if (!taken) env.emplace_back(entry);
  }
  return env;
}

// Runs one script with the sandbox's dbaccess, its output appended to the log.
bool RunScript(const Options& o, const Layout& l, const ScriptRun& run) {
  std::string program = l.Server + "/bin/dbaccess";
  // Following the usage text, "-" means no database is open, so the script must create its
  // databases itself.
  std::vector<std::string> args = {program, "-", run.Path};
  std::vector<std::string> env = ScriptEnvironment(o, l, run.Locale);
  std::vector<char*> argv, envp;
  // argv and envp point into the strings of args and env, which must stay unchanged until
  // posix_spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null, and standard output and error are both appended to the
  // one log that all scripts share.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, l.Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  OSError err;
  if (rc != 0) {
    SetOSError(rc, program.c_str(), err);
    return Fail("cannot run dbaccess", err);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the status is read only once the child has
  // ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only a normal exit with status 0 counts as success; a child ended by a signal counts as
  // failure.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::cerr << "mksandbox: the script " << run.Path << " failed; dbaccess said:\n";
  // The whole log is printed, including the output of scripts that ran earlier.
  std::ifstream log(l.Log);
  std::cerr << log.rdbuf();
  return false;
}

bool Build(const Options& o, const Layout& l) {
  // The order matters: the scripts need the directories, the installation files and sysmaster to
  // be in place first.
  if (!MakeDirs(l) || !WriteInstallation(o, l) || !CreateSysmaster(o, l)) return false;
  for (const ScriptRun& run : o.Scripts)
    if (!RunScript(o, l, run)) return false;
  // The server goes down only after the scripts, which need it up.
  if (o.Offline && !WriteText(l.Data + "/offline", "")) return false;
  // Each path is held literally in single quotes, which Main makes possible by rejecting root
  // paths with quote characters. PATH uses double quotes so that $PATH still expands.
  std::string env =
      "# Settings of the stand-in installation in " + l.Root +
      "\n"
      "export INFORMIXDIR='" +
      l.Server + "'\n" + "export INFORMIXSERVER='" + o.Server + "'\n" +
      "export INFORMIXSQLHOSTS='" + l.Sqlhosts + "'\n" + "export ONCONFIG='onconfig." + o.Server +
      "'\n" + "export INFORMIXDIR_ICONNECT='" + l.Client + "'\n" + "export SANDBOX_DATADIR='" +
      l.Data + "'\n" + "export PATH=\"" + l.Server + "/bin:" + l.Client + "/bin:$PATH\"\n";
  return WriteText(l.Env, env);
}

int Main(int argc, char** argv) {
  Options o;
  bool help = false;
  std::string why;
  // A bad command line gives status 2, with the reason and the usage on stderr.
  if (!ParseArgs(argc, argv, o, help, why)) {
    std::cerr << "mksandbox: " << why << "\n";
    PrintUsage(std::cerr);
    return 2;
  }
  if (help) {
    PrintUsage(std::cout);
    return 0;
  }
  if (o.BinDir.empty()) o.BinDir = OwnDirectory();
  OSError err;
  // An existing directory must be empty; otherwise the path must not be a file and is created.
  // existed tells the cleanup whether Main created Root.
  bool existed = __DirExists(o.Dir.c_str());
  if (existed ? !IsEmptyDir(o.Dir)
              : (__FileExists(o.Dir.c_str()) || !__ForceDirectories(o.Dir.c_str(), err))) {
    std::cerr << "mksandbox: " << o.Dir << " must be a new or empty directory\n";
    return 2;
  }
  char real[PATH_MAX];
  // Runs after the directory exists, since realpath needs an existing path; it gives Root as an
  // absolute path without links.
  if (!::realpath(o.Dir.c_str(), real)) {
    std::cerr << "mksandbox: cannot resolve " << o.Dir << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  Layout l;
  l.Root = real;
  // The data directory path becomes a sqlhosts field, onconfig values and quoted shell text.
  if (!FitsInField(l.Root) || l.Root.find_first_of("'\"$`\\") != std::string::npos) {
    std::cerr << "mksandbox: the directory path may not hold blanks, quotes, '$', '`', '\\' "
                 "or '#': "
              << l.Root << "\n";
    // Root is removed only when Main created it.
    if (!existed) RemoveTree(l.Root);
    return 2;
  }
  l.Server = l.Root + "/server";
  l.Client = l.Root + "/client";
  l.Data = l.Root + "/data";
  l.Sqlhosts = l.Server + "/etc/sqlhosts";
  l.Onconfig = l.Server + "/etc/onconfig." + o.Server;
  l.Env = l.Root + "/sandbox.env";
  l.Log = l.Root + "/scripts.log";
  if (!Build(o, l)) {
    // Only the entries that Build creates are removed. rmdir then deletes Root only when Main
    // created it, and leaves it in place if anything else remains inside.
    for (const std::string& p : {l.Server, l.Client, l.Data, l.Env, l.Log}) RemoveTree(p);
    if (!existed) ::rmdir(l.Root.c_str());
    return 1;
  }
  // The settings are printed only after a full success; sandbox.env adds the PATH line to them.
  std::cout << "INFORMIXDIR=" << l.Server << "\n"
            << "INFORMIXSERVER=" << o.Server << "\n"
            << "INFORMIXSQLHOSTS=" << l.Sqlhosts << "\n"
            << "ONCONFIG=onconfig." << o.Server << "\n"
            << "INFORMIXDIR_ICONNECT=" << l.Client << "\n"
            << "SANDBOX_DATADIR=" << l.Data << "\n";
  return 0;
}

}  // namespace
}  // namespace tak

int main(int argc, char** argv) { return tak::Main(argc, argv); }
