// Informix installations on this machine: candidates, checks, queries, library paths and ODBC
// data sources.
#include "manager/ExtSupportINFORMIX.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "esqlc/esqlc.h"
#include "formats/ExtFiles.h"
#include "formats/ExtRegEx.h"
#include "os/ExtProcess.h"
#include "os/ExtUtils.h"

namespace tak {

namespace {

// Process-wide state: the candidate directories named by the caller (the command line).
struct SupportState {
  // Stored exactly as SetInformixCandidateDirs receives it; the directory-spec repair, the
  // dropping of empty entries and the removal of repeats happen only when GetInformixCandidateDirs
  // reads this list.
  std::vector<std::string> CandidateDirs;  // searched first, each once
};

// The state is a function-local static, built on the first call; ResetInformixSupportState
// replaces it with a default-constructed one, which empties the candidate list.
SupportState& State() {
  static SupportState state;
  return state;
}

// Each letter is written as a bracket class of both cases, so the regular expression search in
// GetDSNs matches a driver name containing the word in any capitalisation.
constexpr const char* kInformixDriverPattern = "[Ii][Nn][Ff][Oo][Rr][Mm][Ii][Xx]";
constexpr const char* kServerNameKey = "servername";
// Field separator written into the unload statement; RunDbAccessQuery removes one trailing copy of
// it from every unloaded row.
constexpr char kUnloadDelimiter = '\x01';

// True only when `dir` is non-empty, exists as a directory and holds `relative`. Otherwise error 2
// names the directory when it is empty or missing, else the full path; for example, dir "/opt/ifx"
// without bin/onstat reports "/opt/ifx/bin/onstat".
bool HasFile(const std::string& dir, const char* relative, OSError& err) {
  InitOSError(err);
  std::string path = dir + "/" + relative;
  if (!dir.empty() && __DirExists(dir.c_str()) && __FileExists(path.c_str())) return true;
  SetOSError(2, (dir.empty() || !__DirExists(dir.c_str()) ? dir : path).c_str(), err);
  return false;
}

// Returns false for a blank line or one whose first non-blank character is '#'. For "
// DBSERVERNAME  srv1 # note", first is "DBSERVERNAME" and second is "srv1"; a line with one field
// gives an empty second and still returns true.
bool FirstFieldsOfLine(const std::string& line, std::string& first, std::string& second) {
  std::size_t i = line.find_first_not_of(" \t\r\n\v\f");
  if (i == std::string::npos || line[i] == '#') return false;
  std::size_t end = line.find_first_of(" \t\r\n\v\f", i);
  first = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  second.clear();
  if (end == std::string::npos) return true;
  i = line.find_first_not_of(" \t\r\n\v\f", end);
  if (i == std::string::npos) return true;
  end = line.find_first_of(" \t\r\n\v\f", i);
  second = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
  return true;
}

// The server that a configuration file names as DBSERVERNAME among the sqlhosts servers.
const EsqlSqlhostsEntry* ServerOfOnConfig(const std::string& path,
                                          const std::vector<EsqlSqlhostsEntry>& entries) {
  // A file that cannot be opened yields no lines, so the result is nullptr. Each DBSERVERNAME line
  // is tried in file order, and the first one whose value exactly equals a server of `entries`
  // wins.
  std::ifstream in(path);
  std::string line, first, second;
  while (std::getline(in, line)) {
    if (!FirstFieldsOfLine(line, first, second) || first != "DBSERVERNAME") continue;
    for (const auto& e : entries) {
      if (e.Server == second) return &e;
    }
  }
  // Also reached when no DBSERVERNAME line names a server listed in `entries`.
  return nullptr;
}

// One server this installation runs: its sqlhosts entry and the onconfig file naming it.
struct LocalServer {
  // Points into the caller's `entries` vector, so it is valid only while that vector lives
  // unchanged.
  const EsqlSqlhostsEntry* Entry;
  std::string OnConfig;  // file name below INFORMIXDIR/etc
};

// The servers of `entries` that an onconfig file of the installation names and whose host is
// this machine, in the order of the configuration files.
bool FindLocalServers(const std::string& informixDir, const std::vector<EsqlSqlhostsEntry>& entries,
                      std::vector<LocalServer>& servers, OSError& err) {
  // Cleared first, so a failed file listing returns false with an empty result.
  servers.clear();
  TStrings configs;
  const std::string etc = informixDir + "/etc";
  // The onconfig.* files come first, in the listing's order; the plain onconfig file, when
  // present, is appended after them.
  if (!__GenerateOneLevelFileListOk(etc.c_str(), "onconfig.*", configs, err)) return false;
  const std::string plainConfig = etc + "/onconfig";
  if (__FileExists(plainConfig.c_str())) TStrings__Add(configs, std::string_view(plainConfig));
  for (const std::string& config : configs) {
    std::string name;
    ExtractFileName(config, name);
    // The onconfig.std file is never treated as a server's configuration.
    if (name == "onconfig.std") continue;
    const EsqlSqlhostsEntry* entry = ServerOfOnConfig(config, entries);
    // A configuration naming a server that sqlhosts lacks, or one whose host is another machine,
    // contributes nothing.
    if (entry != nullptr && __IsLocalMachine(entry->Host.c_str())) servers.push_back({entry, name});
  }
  return true;
}

// Environment variables set for one query and put back afterwards; an unset variable comes
// back as an empty one.
class EnvironmentSwap {
 public:
  // For each pair, the current value is saved before being overwritten, with an unset variable
  // saved as "". Only the name pointer is kept in saved_, so the names must outlive the object;
  // the value strings need to live only through the constructor.
  EnvironmentSwap(std::initializer_list<std::pair<const char*, const std::string*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old != nullptr ? old : "");
      ::setenv(name, value->c_str(), 1);
    }
  }
  // Values are restored in the order they were set; a variable that was unset before stays defined
  // afterwards, holding the empty string.
  ~EnvironmentSwap() {
    for (const auto& [name, value] : saved_) ::setenv(name, value.c_str(), 1);
  }
  EnvironmentSwap(const EnvironmentSwap&) = delete;
  EnvironmentSwap& operator=(const EnvironmentSwap&) = delete;

 private:
  // Pairs of variable name and the value it had before the constructor ran.
  std::vector<std::pair<const char*, std::string>> saved_;
};

// OS error -1 whose message is the error lines, or when there are none the output lines,
// joined by ";".
bool FailWithLines(const TTextRec* out, const TTextRec* errLines, const char* info, OSError& err) {
  // Error lines win when there are any. For example, empty errLines with output lines "a" and "b"
  // gives the message "a;b"; with both null the message is empty.
  const TTextRec* lines = errLines != nullptr && errLines->Count > 0 ? errLines : out;
  std::string mess;
  for (int32_t i = 0; lines != nullptr && i < lines->Count; ++i) {
    if (i > 0) mess.push_back(';');
    mess += (*lines)[i];
  }
  SetOSError(-1, info, err);
  // SetOSError records -1 and `info`, and the joined lines then replace the message text.
  OverruleOSErrMess(mess.c_str(), err);
  return false;
}

// True when some line of `out` reports the server on-line.
bool ReportsOnLine(const TTextRec* out) {
  // Case-sensitive substring search over every output line; a null record counts as not on-line.
  for (int32_t i = 0; out != nullptr && i < out->Count; ++i) {
    if ((*out)[i].find("-- On-Line -- Up") != std::string::npos) return true;
  }
  return false;
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  // Comparing the sizes first makes strncasecmp cover the whole of both strings: "ABC" equals
  // "abc", but "ab" does not equal "abc".
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// The value of `key` (any case) in the section of `dsn`, if present.
std::optional<std::string> DsnValue(const std::string& dsn, const char* key) {
  // Any failure, whether creating the lists or reading the DSN's section, is swallowed and gives
  // nullopt. The first key that matches wins, and the scan stops at the shorter of the two lists.
  TText keys, values;
  OSError err;
  if (!TText__Create(keys) || !TText__Create(values) ||
      !__GetAllKeyValuesForDSN(nullptr, dsn.c_str(), keys, values, err)) {
    return std::nullopt;
  }
  for (int32_t i = 0; i < keys->Count && i < values->Count; ++i) {
    if (strcasecmp((*keys)[i].c_str(), key) == 0) return (*values)[i];
  }
  return std::nullopt;
}

}  // namespace

// ---- Records ----

namespace {
template <class Fn>
void ForEachList(InformixProperties& p, Fn fn) {
  // These are the eleven TText lists of InformixProperties. Version and RemoteSqlhosts are strings
  // and are handled by each caller separately, so a new list member has to be added here as well.
  for (TText* list : {&p.IConnectDirs, &p.LocalSqlhosts, &p.LocalServers, &p.LocalOnConfigs, &p.LocalHosts,
                      &p.LocalProtocols, &p.LocalServices, &p.RemoteServers, &p.RemoteHosts,
                      &p.RemoteProtocols, &p.RemoteServices}) {
    fn(*list);
  }
}
}  // namespace

bool InformixProperties__Create(InformixProperties& p) {
  p.Version.clear();
  p.RemoteSqlhosts.clear();
  bool ok = true;
  // TText__Create is evaluated before `&& ok`, so every list is still created after an earlier one
  // failed; the result is false if any creation failed.
  ForEachList(p, [&](TText& list) { ok = TText__Create(list) && ok; });
  return ok;
}

void InformixProperties__Clear(InformixProperties& p) {
  p.Version.clear();
  p.RemoteSqlhosts.clear();
  ForEachList(p, [](TText& list) { TText__Init(list); });
}

void InformixProperties__Destroy(InformixProperties& p) {
  p.Version.clear();
  p.RemoteSqlhosts.clear();
  ForEachList(p, [](TText& list) { TText__Destroy(list); });
}

// ---- Installation checks ----

bool IsValidInformixDir_IConnect(const std::string& dir, OSError& err) {
  // An installation counts as a client (IConnect) installation when it has bin/finderr.
  return HasFile(dir, "bin/finderr", err);
}

bool IsValidInformixDir_DBServer(const std::string& dir, OSError& err) {
  // An installation counts as a database server installation when it has bin/onstat.
  return HasFile(dir, "bin/onstat", err);
}

bool IsValidInformixOnConfig(const std::string& informixDir, const std::string& onConfig, OSError& err) {
  InitOSError(err);
  if (informixDir.empty()) {
    SetOSError(2, "INFORMIXDIR", err);
    return false;
  }
  // An empty onconfig name is accepted without any check; only an empty directory is an error
  // (error 2 naming INFORMIXDIR).
  if (onConfig.empty()) return true;
  const std::string path = informixDir + "/etc/" + onConfig;
  if (__FileExists(path.c_str())) return true;
  SetOSError(2, path.c_str(), err);
  return false;
}

bool IsValidInformixAdmin(OSError& err) {
  InitOSError(err);
  // Always succeeds after resetting `err`.
  return true;
}

bool IsValidInformixServer(const std::string& informixDir, const std::string& sqlhosts,
                           const std::string& server, bool& remote, OSError& err) {
  InitOSError(err);
  remote = false;
  if (!IsValidInformixDir_DBServer(informixDir, err)) return false;
  std::vector<EsqlSqlhostsEntry> entries;
  // An empty `sqlhosts` falls back to INFORMIXDIR/etc/sqlhosts.
  const std::string sqlhostsPath = sqlhosts.empty() ? informixDir + "/etc/sqlhosts" : sqlhosts;
  if (!EsqlReadSqlhosts(sqlhostsPath, entries, err)) return false;
  std::vector<LocalServer> local;
  if (!FindLocalServers(informixDir, entries, local, err)) return false;
  // A server that a local onconfig names matches first and leaves `remote` false. Otherwise an
  // entry of that name on another host sets `remote` to true. A name listed for this machine but
  // named by no onconfig file fails.
  for (const LocalServer& s : local) {
    if (s.Entry->Server == server) return true;
  }
  for (const auto& entry : entries) {
    if (entry.Server == server && !__IsLocalMachine(entry.Host.c_str())) {
      remote = true;
      return true;
    }
  }
  SetOSError(-1, server.c_str(), err);
  OverruleOSErrMess("INFORMIXSERVER not found", err);
  return false;
}

// ---- Candidate directories ----

void SetInformixCandidateDirs(const std::vector<std::string>& dirs) { State().CandidateDirs = dirs; }

// The order is the caller's directories, then INFORMIXDIR, then the colon-separated list of
// kInformixSearchDirsKey, then the built-in kInformixCandidateDirs. Each candidate is repaired
// before the duplicate test, so a directory named twice, say both by the caller and by
// INFORMIXDIR, keeps the first position only; empty results are dropped.
std::vector<std::string> GetInformixCandidateDirs() {
  std::vector<std::string> dirs;
  const auto add = [&dirs](std::string dir) {
    RepairDirSpec(dir);
    if (dir.empty()) return;
    for (const std::string& d : dirs) {
      if (d == dir) return;
    }
    dirs.push_back(std::move(dir));
  };
  for (const std::string& dir : State().CandidateDirs) add(dir);
  if (const char* env = std::getenv("INFORMIXDIR"); env != nullptr) add(env);
  if (const char* setting = std::getenv(kInformixSearchDirsKey); setting != nullptr) {
    ForEachField(':', setting, [&](std::string_view dir) { add(std::string(dir)); });
  }
  for (const char* dir : kInformixCandidateDirs) add(dir);
  return dirs;
}

void AddToInstallationsList(const std::string& dir, TText& list) {
  // A null list is created on first use. Directories that do not exist, or that are already
  // listed, are skipped.
  if (!list) TText__Create(list);
  if (!__DirExists(dir.c_str()) || TText__IndexOf(list, dir.c_str()) >= 0) return;
  TText__Add(list, std::string_view(dir));
}

void GetInformixDirs_DBServer(TText& list) {
  TText__Init(list);
  OSError ignored;
  for (const std::string& dir : GetInformixCandidateDirs()) {
    // Errors of the check are ignored; only installations that have bin/onstat are kept.
    if (IsValidInformixDir_DBServer(dir, ignored)) AddToInstallationsList(dir, list);
  }
}

void GetInformixDirs_IConnect(const std::string& dir, TText& list) {
  TText__Init(list);
  OSError ignored;
  // When `dir` is itself a client installation, it alone is returned; only otherwise is every
  // candidate with bin/finderr listed.
  if (IsValidInformixDir_IConnect(dir, ignored)) {
    AddToInstallationsList(dir, list);
    return;
  }
  for (const std::string& candidate : GetInformixCandidateDirs()) {
    if (IsValidInformixDir_IConnect(candidate, ignored)) AddToInstallationsList(candidate, list);
  }
}

// ---- Queries through the installation's utilities ----

bool RunDbAccessQuery(const std::string& informixDir, const std::string& database,
                      const std::string& statement, const std::string& server, const std::string& sqlhosts,
                      const std::string& onConfig, TText& lines, OSError& err) {
  static constexpr const char* kFn = "RunDbAccessQuery";
  InitOSError(err);
  if (!TText__Init(lines)) {
    SetOSError(ENOMEM, kFn, err);
    return false;
  }
  // All four variables are set for both commands below and put back on every return path; an empty
  // argument sets its variable to "".
  const EnvironmentSwap env{{"INFORMIXDIR", &informixDir},
                            {"INFORMIXSERVER", &server},
                            {"ONCONFIG", &onConfig},
                            {"INFORMIXSQLHOSTS", &sqlhosts}};

  // The server must be up.
  const std::string onstat = informixDir + "/bin/onstat";
  if (!__FileExists(onstat.c_str())) {
    SetOSError(2, onstat.c_str(), err);
    return false;
  }
  std::string nullDevice;
  __GetNullDevice(nullDevice);
  std::string command;
  // The command reads `onstat -i` with standard input from the null device, and AppendShellWord
  // quotes both paths for the shell.
  AppendShellWord(onstat, command);
  command += " -i < ";
  AppendShellWord(nullDevice, command);
  TText out, errLines;
  int exitCode = -1;
  // A command that cannot be run fails. The exit code of onstat is not checked; only the on-line
  // line in its output decides.
  if (!__ExecuteSystemCommand2(command.c_str(), out, errLines, exitCode, err)) return false;
  if (!ReportsOnLine(out)) return FailWithLines(out, errLines, onstat.c_str(), err);

  // The statement, unloaded into a temporary file.
  const std::string dbaccess = informixDir + "/bin/dbaccess";
  if (!__FileExists(dbaccess.c_str())) {
    SetOSError(2, dbaccess.c_str(), err);
    return false;
  }
  ScopedFile script;
  ScopedFile unload;
  if (!__GetTmpNam(script.Path, err) || !__GetTmpNam(unload.Path, err)) return false;
  // The script text is "unload to 'PATH'", a line "delimiter 'D'", and then the statement. A path
  // such as /tmp/a'b is written as '/tmp/a''b'.
  std::string text = "unload to '";
  for (const char c : unload.Path) {
    text.push_back(c);
    if (c == '\'') text.push_back('\'');  // a quote inside an SQL string literal is doubled
  }
  text += "'\ndelimiter '";
  text.push_back(kUnloadDelimiter);
  text += "'\n";
  text += statement;
  text += '\n';
  if (!__SaveDataToFile(script.Path.c_str(), text.data(), text.size(), err)) return false;
  command.clear();
  AppendShellWord(dbaccess, command);
  command.push_back(' ');
  AppendShellWord(database, command);
  // The database name is passed as an argument, and the script is fed to dbaccess on standard
  // input.
  command += " - < ";
  AppendShellWord(script.Path, command);
  if (!__ExecuteSystemCommand2(command.c_str(), out, errLines, exitCode, err)) return false;
  // A non-zero exit of dbaccess becomes an error carrying its error lines, or its output lines
  // when there are none.
  if (exitCode != 0) return FailWithLines(out, errLines, dbaccess.c_str(), err);

  if (!TText__LoadFromFile(lines, unload.Path.c_str(), err)) return false;
  TText rows;
  if (!TText__Create(rows)) {
    SetOSError(ENOMEM, kFn, err);
    return false;
  }
  // Each unloaded row ends with the delimiter, and only that trailing copy is removed, so a
  // single-column row "name" followed by the delimiter becomes "name". Rows of several columns
  // keep their inner delimiters.
  for (int32_t i = 0; i < lines->Count; ++i) {
    std::string_view row = (*lines)[i];
    if (!row.empty() && row.back() == kUnloadDelimiter) row.remove_suffix(1);
    TText__Add(rows, row);
  }
  // The cleaned rows replace the raw lines that were loaded from the unload file.
  lines = std::move(rows);
  return true;
}

bool GetInformixDatabases(const std::string& informixDir, const std::string& server,
                          const std::string& sqlhosts, const std::string& onConfig, TText& list,
                          OSError& err) {
  // One row per database, sorted by name, read through the sysmaster database.
  return RunDbAccessQuery(informixDir, "sysmaster", "select name from sysdatabases order by name", server,
                          sqlhosts, onConfig, list, err);
}

bool GetInformixRoles(const std::string& informixDir, const std::string& server, const std::string& sqlhosts,
                      const std::string& onConfig, const std::string& database, TText& list, OSError& err) {
  InitOSError(err);
  // The name is spliced into the statement text, so anything EsqlIsIdentifier rejects fails with
  // EINVAL and an emptied list before any command runs.
  if (!EsqlIsIdentifier(database)) {
    TText__Init(list);
    SetOSError(EINVAL, database.c_str(), err);
    return false;
  }
  const std::string statement =
      "select username from " + database + ":sysusers where usertype='G' order by username";
  return RunDbAccessQuery(informixDir, "sysmaster", statement, server, sqlhosts, onConfig, list, err);
}

// ---- Library paths ----

void GetInformixLibraryPath(const std::string& dir, std::string& path) {
  // Existing directories among lib/esql, lib/cli and lib are joined by ':' in that order. For
  // example, with lib and lib/esql present but no lib/cli, the result is
  // "/opt/ifx/lib/esql:/opt/ifx/lib". Without lib the path stays empty.
  path.clear();
  const std::string lib = dir + "/lib";
  if (!__DirExists(lib.c_str())) return;
  for (const std::string& candidate : {lib + "/esql", lib + "/cli", lib}) {
    if (!__DirExists(candidate.c_str())) continue;
    if (!path.empty()) path.push_back(':');
    path += candidate;
  }
}

bool GetAllInformixLibraryPaths(std::string& path, OSError& err) {
  InitOSError(err);
  path.clear();
  TText servers, clients;
  GetInformixDirs_DBServer(servers);
  for (int32_t i = 0; i < servers->Count; ++i) {
    GetInformixDirs_IConnect((*servers)[i], clients);
    for (int32_t j = 0; j < clients->Count; ++j) {
      std::string libraryPath;
      GetInformixLibraryPath((*clients)[j], libraryPath);
      // A library path is skipped when it is empty or when it already occurs anywhere in the
      // accumulated path as a substring.
      if (libraryPath.empty() || path.find(libraryPath) != std::string::npos) continue;
      std::string joined;
      // AddPathToPath builds the joined path in a new string, and a failure of that join ends the
      // whole search.
      if (!AddPathToPath(path, libraryPath, joined, err)) return false;
      path = std::move(joined);
    }
  }
  return true;
}

// ---- ODBC data sources ----

void GetDSNs(const char* pattern1, const char* pattern2, const char* pattern3, TText& names, TText& drivers) {
  // Both outputs are emptied first; if the data sources cannot be read, they stay empty and no
  // error is reported.
  TText__Init(names);
  TText__Init(drivers);
  TText allNames, allDrivers;
  OSError err;
  if (!TText__Create(allNames) || !TText__Create(allDrivers) ||
      !__GetAllValidDSNs(nullptr, allNames, allDrivers, err)) {
    return;
  }
  for (int32_t i = 0; i < allNames->Count && i < allDrivers->Count; ++i) {
    const std::string& driver = (*allDrivers)[i];
    bool matches = false;
    // Null or empty patterns are ignored, and once one pattern matches, the rest are not tried.
    // Names and drivers stay index-parallel.
    for (const char* pattern : {pattern1, pattern2, pattern3}) {
      if (pattern == nullptr || *pattern == '\0' || matches) continue;
      RegExError rx;
      bool found = false;
      if (FindPattern(0, 0, pattern, driver.c_str(), found, rx) && found) matches = true;
    }
    if (!matches) continue;
    TText__Add(names, std::string_view((*allNames)[i]));
    TText__Add(drivers, std::string_view(driver));
  }
}

void GetInformixDSNs(const std::string& server, TText& names, TText& drivers) {
  TText candidates, candidateDrivers;
  // The candidates are data sources whose driver name contains the word in any case; a candidate
  // is kept only when its servername value equals `server`, ignoring case.
  GetDSNs(kInformixDriverPattern, nullptr, nullptr, candidates, candidateDrivers);
  TText__Init(names);
  TText__Init(drivers);
  for (int32_t i = 0; i < candidates->Count; ++i) {
    const std::optional<std::string> value = DsnValue((*candidates)[i], kServerNameKey);
    if (!value || !EqualsIgnoringCase(*value, server)) continue;
    TText__Add(names, std::string_view((*candidates)[i]));
    TText__Add(drivers, std::string_view((*candidateDrivers)[i]));
  }
}

bool GetInformixServerFromDSN(const std::string& dsn, std::string& server, OSError& err) {
  InitOSError(err);
  // `server` is cleared first. A DSN that cannot be read and one without a servername key both
  // fail with the same message.
  server.clear();
  if (const std::optional<std::string> value = DsnValue(dsn, kServerNameKey)) {
    server = *value;
    return true;
  }
  SetOSError(-1, "GetInformixServerFromDSN", err);
  OverruleOSErrMess("servername not found", err);
  return false;
}

// ---- Properties ----

bool GetInformixProperties(const std::string& informixDir, int mode, InformixProperties& p, OSError& err) {
  InitOSError(err);
  // The properties are cleared first, and nothing is gathered unless bin/onstat exists. The
  // sqlhosts file is always INFORMIXDIR/etc/sqlhosts and must be readable for every mode.
  InformixProperties__Clear(p);
  if (!IsValidInformixDir_DBServer(informixDir, err)) return false;
  GetInformixDirs_IConnect(informixDir, p.IConnectDirs);

  const std::string sqlhosts = informixDir + "/etc/sqlhosts";
  std::vector<EsqlSqlhostsEntry> entries;
  if (!EsqlReadSqlhosts(sqlhosts, entries, err)) return false;

  if (mode == kInformixLocalServers || mode == kInformixAllServers) {
    std::vector<LocalServer> local;
    if (!FindLocalServers(informixDir, entries, local, err)) return false;
    // One row per local server across six parallel lists; LocalSqlhosts repeats the same path in
    // each row.
    for (const LocalServer& s : local) {
      TText__Add(p.LocalSqlhosts, std::string_view(sqlhosts));
      TText__Add(p.LocalServers, std::string_view(s.Entry->Server));
      TText__Add(p.LocalOnConfigs, std::string_view(s.OnConfig));
      TText__Add(p.LocalHosts, std::string_view(s.Entry->Host));
      TText__Add(p.LocalProtocols, std::string_view(s.Entry->Protocol));
      TText__Add(p.LocalServices, std::string_view(s.Entry->Service));
    }
    // The version comes from the first local server whose query succeeds and returns a row.
    // Failures are ignored, so Version stays empty when no server answers.
    for (const LocalServer& s : local) {
      TText version;
      OSError ignored;
      if (RunDbAccessQuery(informixDir, "sysmaster", "select owner from systables where tabname=' VERSION'",
                           s.Entry->Server, sqlhosts, s.OnConfig, version, ignored) &&
          version->Count > 0) {
        p.Version = (*version)[0];
        break;
      }
    }
  }
  if (mode == kInformixRemoteServers || mode == kInformixAllServers) {
    p.RemoteSqlhosts = sqlhosts;
    // Every sqlhosts entry whose host is not this machine is listed; RemoteSqlhosts is set even
    // when none is.
    for (const EsqlSqlhostsEntry& e : entries) {
      if (__IsLocalMachine(e.Host.c_str())) continue;
      TText__Add(p.RemoteServers, std::string_view(e.Server));
      TText__Add(p.RemoteHosts, std::string_view(e.Host));
      TText__Add(p.RemoteProtocols, std::string_view(e.Protocol));
      TText__Add(p.RemoteServices, std::string_view(e.Service));
    }
  }
  return true;
}

// Replaces the whole state with a default one, which drops the caller's candidate directories.
void ResetInformixSupportState() { State() = SupportState{}; }

}  // namespace tak
