// Informix installations on this machine, found and described so that a profile for the
// Informix component can be filled in.
//
// A server installation holds bin/onstat, a client installation bin/finderr. The module finds
// both among candidate directories, reads the servers that sqlhosts and the onconfig files
// define (local and remote), asks a running server for its version, databases and roles through
// the installation's own onstat and dbaccess, lists the ODBC data sources that point at a
// server, and builds the library paths of the client installations. Its validity checks are the
// ones the connection applies to a profile. Operations return true (1) / false (0) and fill the
// OSError passed last, reset at entry. Single-threaded: the extra candidate directories are
// process-wide, and a query changes the process environment while it runs.
#pragma once

#include <string>
#include <vector>

#include "base/ErrorRecord.h"
#include "base/TStrings.h"
#include "base/TText.h"

namespace tak {

// ---- Records ----

// What GetInformixProperties found for one server installation. Texts are "" when there is
// none; the per-server lists of one side have one line per server, in the same order.
struct InformixProperties {
  std::string Version;         // server version, from the first local server that answers
  TText IConnectDirs;          // client installations
  TText LocalSqlhosts;         // per local server: the sqlhosts file it was found in
  TText LocalServers;          // local server names
  TText LocalOnConfigs;        // per local server: the onconfig file name
  TText LocalHosts;            // per local server: host field of sqlhosts
  TText LocalProtocols;        // per local server: protocol field of sqlhosts
  TText LocalServices;         // per local server: service field of sqlhosts
  std::string RemoteSqlhosts;  // the sqlhosts file read for remote servers
  TText RemoteServers;
  TText RemoteHosts;
  TText RemoteProtocols;
  TText RemoteServices;
};

// Texts empty, lists created and empty. False when memory fails.
bool InformixProperties__Create(InformixProperties& p);
// Texts emptied, lists emptied (created when absent).
void InformixProperties__Clear(InformixProperties& p);
// Clears and destroys the lists.
void InformixProperties__Destroy(InformixProperties& p);

// Modes of GetInformixProperties.
inline constexpr int kInformixLocalServers = 0;
inline constexpr int kInformixRemoteServers = 1;
inline constexpr int kInformixAllServers = 2;

// The fixed candidates for installations.
inline constexpr const char* kInformixCandidateDirs[] = {"/opt/informix", "/opt/IBM/informix"};
// The setting that names further candidates, directories separated by ":".
inline constexpr const char* kInformixSearchDirsKey = "INFORMIX_SEARCH_DIRS";

// ---- Installation checks (also applied to a profile when its connection opens) ----

// The directory holds a client installation (bin/finderr) / a server installation (bin/onstat);
// OS error 2 with the missing path otherwise.
bool IsValidInformixDir_IConnect(const std::string& dir, OSError& err);
bool IsValidInformixDir_DBServer(const std::string& dir, OSError& err);
// INFORMIXDIR must be set; an empty ONCONFIG passes; otherwise INFORMIXDIR/etc/ONCONFIG exists.
bool IsValidInformixOnConfig(const std::string& informixDir, const std::string& onConfig, OSError& err);
// Every user is accepted as administrator on this platform.
bool IsValidInformixAdmin(OSError& err);
// Decides whether `server` runs on this machine (remote = false) or on another host of the
// sqlhosts file (remote = true); OS error -1 "INFORMIXSERVER not found" when neither. An empty
// `sqlhosts` means INFORMIXDIR/etc/sqlhosts.
bool IsValidInformixServer(const std::string& informixDir, const std::string& sqlhosts,
                           const std::string& server, bool& remote, OSError& err);

// ---- Candidate directories ----

// Directories searched before the others (the command line's): kept for the process, each
// once. An empty list forgets them.
void SetInformixCandidateDirs(const std::vector<std::string>& dirs);
// Every candidate, each once, in the order searched: the directories set above, INFORMIXDIR of
// the environment, the directories of INFORMIX_SEARCH_DIRS, then the fixed candidates.
std::vector<std::string> GetInformixCandidateDirs();
// Appends `dir` to `list` when it exists and is not listed yet.
void AddToInstallationsList(const std::string& dir, TText& list);
// The candidates that are server installations.
void GetInformixDirs_DBServer(TText& list);
// `dir` alone when it is a client installation, otherwise the candidates that are.
void GetInformixDirs_IConnect(const std::string& dir, TText& list);

// ---- Queries through the installation's utilities ----

// Runs `statement` in `database` of `server` with the installation's onstat and dbaccess:
// INFORMIXDIR, INFORMIXSERVER, ONCONFIG and INFORMIXSQLHOSTS are set for the run and restored
// afterwards (an unset variable comes back as an empty one). The server must report
// "-- On-Line -- Up" to "onstat -i", else OS error -1 whose message is onstat's error lines (or
// its output lines) joined by ";". dbaccess unloads the rows into a temporary file with the
// delimiter 0x01; a non-zero exit gives OS error -1 with its lines as message. `lines` gets one
// entry per row, its trailing 0x01 removed. The script and the unload file are unique temporary
// files in the working directory and are deleted in every case. Every path and the database go
// to the shell as single-quoted words.
bool RunDbAccessQuery(const std::string& informixDir, const std::string& database,
                      const std::string& statement, const std::string& server, const std::string& sqlhosts,
                      const std::string& onConfig, TText& lines, OSError& err);
// The databases of the server ("select name from sysdatabases order by name" in sysmaster).
bool GetInformixDatabases(const std::string& informixDir, const std::string& server,
                          const std::string& sqlhosts, const std::string& onConfig, TText& list,
                          OSError& err);
// The roles of `database` (its sysusers rows of type 'G'). The database name becomes part of
// the statement, so it must be an identifier: otherwise EINVAL with the name, nothing run.
bool GetInformixRoles(const std::string& informixDir, const std::string& server, const std::string& sqlhosts,
                      const std::string& onConfig, const std::string& database, TText& list, OSError& err);

// ---- Library paths ----

// The existing ones of lib/esql, lib/cli and lib below `dir`, in that order, joined by ":";
// "" when lib does not exist.
void GetInformixLibraryPath(const std::string& dir, std::string& path);
// The library paths of every client installation of every server installation, the later ones
// in front, joined by ":" (at most 1022 characters, else the error of AddPathToPath).
bool GetAllInformixLibraryPaths(std::string& path, OSError& err);

// ---- ODBC data sources ----

// The valid data sources of the ODBC ini file (ODBCINI, else ~/.odbc.ini) whose driver matches
// one of the non-empty patterns (regular expressions). Texts are created when absent.
void GetDSNs(const char* pattern1, const char* pattern2, const char* pattern3, TText& names, TText& drivers);
// The data sources with an Informix driver whose "servername" key (any case) equals `server`
// (any case).
void GetInformixDSNs(const std::string& server, TText& names, TText& drivers);
// The value of the data source's "servername" key, found without regard to case; absent: OS
// error -1 "servername not found" with info "GetInformixServerFromDSN".
bool GetInformixServerFromDSN(const std::string& dsn, std::string& server, OSError& err);

// ---- Properties ----

// Describes the server installation `informixDir` (mode: local servers, remote servers or
// both). The directory must be a server installation (OS error 2 otherwise). Local servers are
// those an onconfig file of the installation names as DBSERVERNAME with a local host in
// INFORMIXDIR/etc/sqlhosts; the version is asked of them one by one until one answers (none
// answering is not an error: Version stays "").
bool GetInformixProperties(const std::string& informixDir, int mode, InformixProperties& p, OSError& err);

// Forgets the candidate directories set (for tests).
void ResetInformixSupportState();

}  // namespace tak
