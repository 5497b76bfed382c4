// The component server's one Informix connection.
#include "server/TAK_Connection.h"

#include <regex.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "commlib/showsccs.h"
#include "esqlc/esqlc.h"
#include "formats/ExtFiles.h"
#include "formats/ExtRegEx.h"
#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "os/ExtUtils.h"
#include "manager/ExtSupportINFORMIX.h"
#include "server/TAK_ExecEnv.h"
#include "server/TAK_Process.h"

// The process environment as a null-terminated array of "NAME=value" texts; CopyEnvToInformixEnv
// walks it after every change the open makes to the environment.
extern char** environ;

TAK_IDENT(tak_connection, "@(#)TAK_Connection.cpp\t1.0 2026-12-12");

namespace tak {

namespace {

constexpr const char* kOpenFn = "OpenInformixConnection";
constexpr const char* kCloseFn = "CloseInformixConnection";
constexpr const char* kEncodingFn = "ConnectAndGetInformixEncoding";
constexpr const char* kRegExFn = "CheckUsingRegEx";
// The client locale tried first; when the database accepts it, the connection reports
// kUtf8Encoding instead of the database's own code set.
constexpr const char* kUtf8ClientLocale = "en_us.utf8";
constexpr const char* kUtf8Encoding = "KW_UTF8";
// Connect failures that are reported as warnings: the server did not answer in time.
constexpr int32_t kConnectReadError = -27001;
constexpr int32_t kConnectWriteError = -27002;

// Process-wide state of the connection.
struct ConnectionState {
  // Set only as the last step of a successful open, so a failed open leaves the previous value;
  // ResetConnectionState clears it.
  std::string Encoding;  // InformixEncoding of the open connection
};

ConnectionState& State() {
  static ConnectionState state;
  return state;
}

// The profile variables the open reads, in the order they are read.
struct ProfileVars {
  std::string Database;
  std::string InformixDirIConnect;
  std::string InformixDir;
  std::string InformixSqlhosts;
  std::string InformixServer;
  std::string OnConfig;
  std::string Role;
};

// Each wanted variable takes the first profile entry that starts with its name, its value trimmed;
// a variable the profile lacks stays empty. The "=" in each name keeps "INFORMIXDIR=" from
// matching an entry "INFORMIXDIR_ICONNECT=...".
void GetProfileVars(const InterfaceInfo& iface, ProfileVars& vars) {
  const struct {
    const char* Name;
    std::string* Value;
  } wanted[] = {{"DATABASE=", &vars.Database},
                {"INFORMIXDIR_ICONNECT=", &vars.InformixDirIConnect},
                {"INFORMIXDIR=", &vars.InformixDir},
                {"INFORMIXSQLHOSTS=", &vars.InformixSqlhosts},
                {"INFORMIXSERVER=", &vars.InformixServer},
                {"ONCONFIG=", &vars.OnConfig},
                {"ROLE=", &vars.Role}};
  for (const auto& var : wanted) {
    var.Value->clear();
    for (const std::string& entry : iface.ProfileVars) {
      if (entry.rfind(var.Name, 0) != 0) continue;
      *var.Value = std::string(TrimWhiteSpaceView(std::string_view(entry).substr(std::strlen(var.Name))));
      break;
    }
  }
}

// Info text "<served profile> <> <requested>"; a null request leaves the right side empty.
std::string ProfileMismatchInfo(const char* requested) {
  return Tak().ProfileName + " <> " + (requested ? requested : "");
}

void LogStepText(const std::string& text) { LogStep(text.c_str()); }

// Only these two connect codes lower the level to a warning; any other code keeps the level
// SetTAVError gave.
void SetConnectLevel(const ESQLError& esql, TAVError& err) {
  if (esql.Code == kConnectReadError || esql.Code == kConnectWriteError) err.Level = TAV_LEVEL_WARNING;
}

// Closes whatever the open connected; its own failure is not looked at.
void DisconnectQuietly() {
  ESQLError ignored;
  DisconnectFromInformix(ignored);
}

// Runs a query and hands out the first column of its first row; false when it fails or
// delivers no row (then os and esql tell why, both empty for "no row").
bool QueryFirstValue(const std::string& sql, std::string& value, OSError& os, ESQLError& esql) {
  value.clear();
  InitOSError(os);
  InitESQLError(esql);
  if (!ParseInformixQuery(sql, esql)) return false;
  bool ok = ExecInformixQuery(esql);
  if (ok) {
    std::string row;
    bool fetched = false;
    // 0x02 as separator is never ';', so fields are not quoted and the first field is exactly the
    // text before the first 0x02, or the whole row for a single column.
    ok = GetInformixDataRow('\x02', row, fetched, os, esql) && fetched;
    if (ok) value = row.substr(0, row.find('\x02'));
  }
  // The layer is released even after a failed execute or fetch; a release failure replaces the
  // result only when everything before it succeeded, so an earlier error is never overwritten.
  ESQLError freeErr;
  if (!FreeInformixResources(freeErr) && ok) {
    esql = freeErr;
    ok = false;
  }
  return ok;
}

// Text as an SQL string literal: quoted, with its quotes doubled.
std::string SqlLiteral(const std::string& text) {
  std::string literal = "'";
  for (char ch : text) {
    literal.push_back(ch);
    if (ch == '\'') literal.push_back('\'');
  }
  literal.push_back('\'');
  return literal;
}

}  // namespace

const std::string& InformixEncoding() { return State().Encoding; }

// Clears the flag without disconnecting, so the runtime may still hold a connection.
void ResetConnectionState() {
  State().Encoding.clear();
  Tak().ConnectionOpened = 0;
}

bool CheckUsingRegEx(const std::string& pattern, const std::string& text, int number, TAVError& err) {
  bool found = false;
  RegExError rx;
  // An empty pattern is never handed to FindPattern, so it fails with no regex cause; a pattern
  // that fails to compile adds the regex error; a pattern that compiles but does not match adds
  // none.
  const bool compiled =
      !pattern.empty() && FindPattern(REG_EXTENDED | REG_NOSUB, kRegexModePosix, pattern.c_str(), text.c_str(), found, rx);
  if (compiled && found) return true;
  SetTAVError(kRegExFn, number, (pattern + ";" + text).c_str(), err);
  if (!pattern.empty() && !compiled) CopyRegExErrorToTAVError(rx, err);
  return false;
}

// ---- Environment ----

bool CopyEnvToInformixEnv(TAVError& err) {
  // Each entry gets a fresh ESQL record; the first refused entry stops the walk, and only its name
  // goes into the error.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    ESQLError esql;
    if (!PutInformixEnvVar(*entry, esql)) {
      // Only the variable's name: its value may be a secret of the profile.
      const std::string_view text(*entry);
      SetTAVError("CopyEnvToInformixEnv", TAV_ERR_SET_ENVIRONMENT_VARIABLE,
                  std::string(text.substr(0, text.find('='))).c_str(), err);
      CopyESQLErrorToTAVError(esql, err);
      return false;
    }
  }
  return true;
}

// ---- Queries of the open ----

bool GetInformixDbLocale(const std::string& database, std::string& dbLocale, std::string& codeSet, OSError& os,
                         ESQLError& esql) {
  codeSet.clear();
  const std::string sql = "select dbs_collate from sysdbslocale where dbs_dbsname=" + SqlLiteral(database);
  if (!QueryFirstValue(sql, dbLocale, os, esql)) return false;
  const std::size_t dot = dbLocale.find('.');
  // Example: "en_us.819" gives code set "819"; a locale with no "." is its own code set.
  codeSet = dot == std::string::npos ? dbLocale : dbLocale.substr(dot + 1);
  return true;
}

bool GetInformixVersion(std::string& version, OSError& os, ESQLError& esql) {
  return QueryFirstValue("select owner from systables where tabname =' VERSION'", version, os, esql);
}

bool SetRole(const std::string& role, ESQLError& esql) {
  InitESQLError(esql);
  // The role is joined into the statement text unquoted, so anything but an identifier is refused
  // before PREPARE, with code -201 and step "SetRole".
  if (!EsqlIsIdentifier(role)) {
    SetESQLError(-201, "SetRole", esql);
    return false;
  }
  if (!ParseInformixQuery("set role " + role, esql)) return false;
  const bool ok = ExecInformixQuery(esql);
  ESQLError freeErr;
  if (!FreeInformixResources(freeErr) && ok) {
    esql = freeErr;
    return false;
  }
  return ok;
}

bool ConnectAndGetInformixEncoding(const std::string& database, std::string& dbLocale, std::string& encoding,
                                   TAVError& err) {
  ESQLError esql;
  // The database's locale is read from sysmaster, so this first connection is made before the
  // client locale is known.
  if (!ConnectToInformix("sysmaster", esql)) {
    SetTAVError(kEncodingFn, TAV_ERR_OPENING_CONNECTION, "sysmaster", err);
    CopyESQLErrorToTAVError(esql, err);
    SetConnectLevel(esql, err);
    return false;
  }
  OSError os;
  std::string codeSet;
  if (!GetInformixDbLocale(database, dbLocale, codeSet, os, esql)) {
    SetTAVError(kEncodingFn, TAV_ERR_GET_ENCODING, database.c_str(), err);
    CopyOSErrorToTAVError(os, err);
    CopyESQLErrorToTAVError(esql, err);
    DisconnectQuietly();
    return false;
  }
  // The sysmaster connection must be closed before the locale variables change, because the client
  // takes them from the environment at the next connect.
  if (!DisconnectFromInformix(esql)) {
    SetTAVError(kEncodingFn, TAV_ERR_CLOSING_CONNECTION, "sysmaster", err);
    CopyESQLErrorToTAVError(esql, err);
    return false;
  }
  if (!PutEnvVar(std::string("CLIENT_LOCALE=") + kUtf8ClientLocale, err) ||
      !PutEnvVar("DB_LOCALE=" + dbLocale, err) || !CopyEnvToInformixEnv(err)) {
    return false;
  }
  if (ConnectToInformix(database, esql)) {
    encoding = kUtf8Encoding;
    return true;
  }
  // Second try: the database locale as client locale. Example: dbLocale "de_de.8859-1" gives
  // encoding "8859-1". The error of the first try is lost, and only the second try's error is
  // reported.
  if (!PutEnvVar("CLIENT_LOCALE=" + dbLocale, err) || !CopyEnvToInformixEnv(err)) return false;
  if (ConnectToInformix(database, esql)) {
    encoding = codeSet;
    return true;
  }
  SetTAVError(kEncodingFn, TAV_ERR_OPENING_CONNECTION, database.c_str(), err);
  CopyESQLErrorToTAVError(esql, err);
  SetConnectLevel(esql, err);
  return false;
}

// ---- CON_OPEN and CON_CLOSE ----

namespace {

bool OpenSteps(const char* profileName, TAVError& err) {
  TakProcess& p = Tak();
  const InterfaceInfo& iface = Tak().Interface;
  OSError os;
  ESQLError esql;

  LogStep("OpenInformixConnection");
  // A second CON_OPEN is refused instead of connecting again over the open connection.
  if (p.ConnectionOpened == 1) {
    SetTAVError(kOpenFn, TAV_ERR_CONNECTION_ALREADY_OPEN, "", err);
    return false;
  }
  // The request must name the profile this server was started for; a null name is refused the same
  // way.
  if (profileName == nullptr || p.ProfileName != profileName) {
    SetTAVError(kOpenFn, TAV_ERR_PROFILE_NAME_NOT_CURRENT, ProfileMismatchInfo(profileName).c_str(), err);
    return false;
  }
  LogStep("ChangeDirectory");
  // Every later relative file the open or the questions touch lands in the output directory.
  if (!__ChangeDirectory(iface.OutputDir.c_str(), os)) {
    return FailWithOSError(os, kOpenFn, TAV_ERR_CHANGE_DIRECTORY, iface.OutputDir.c_str(), err);
  }
  LogStep("GetProfileVars");
  ProfileVars vars;
  GetProfileVars(iface, vars);

  LogStep("IsValidInformixDir");
  // The INFORMIXDIR_ICONNECT directory is the one checked and exported as INFORMIXDIR, while the
  // server and ONCONFIG checks use the profile's INFORMIXDIR.
  if (!IsValidInformixDir_IConnect(vars.InformixDirIConnect, os)) {
    return FailWithOSError(os, kOpenFn, TAV_ERR_INVALID_DIRECTORY_SPEC, vars.InformixDirIConnect.c_str(), err);
  }
  if (!PutEnvVar("INFORMIXDIR=" + vars.InformixDirIConnect, err)) return false;

  LogStep("IsValidInformixServer");
  bool remote = false;
  if (!IsValidInformixServer(vars.InformixDir, vars.InformixSqlhosts, vars.InformixServer, remote, os)) {
    return FailWithOSError(os, kOpenFn, TAV_ERR_INVALID_INPUT, vars.InformixServer.c_str(), err);
  }
  SetClientServerEnv(remote);
  // A remote server must have no ONCONFIG; a local one needs a valid one, and an empty value is
  // reported as a missing mandatory field rather than as invalid input.
  if (remote && !vars.OnConfig.empty()) {
    SetTAVError(kOpenFn, TAV_ERR_FIELD_MUST_BE_EMPTY, "ONCONFIG=", err);
    return false;
  }
  if (!remote && !IsValidInformixOnConfig(vars.InformixDir, vars.OnConfig, os)) {
    if (!vars.OnConfig.empty()) {
      SetTAVError(kOpenFn, TAV_ERR_INVALID_INPUT, vars.OnConfig.c_str(), err);
    } else {
      SetTAVError(kOpenFn, TAV_ERR_MANDATORY_FIELD_NOT_FILLED, "ONCONFIG=", err);
    }
    CopyOSErrorToTAVError(os, err);
    return false;
  }
  std::string path;
  if (!AddPathToPath(iface.Path, vars.InformixDir + "/bin", path, os)) {
    return FailWithOSError(os, kOpenFn, TAV_ERR_OPENING_CONNECTION, "PATH", err);
  }
  // The client gets the complete environment only here, after INFORMIXDIR, the client/server flag
  // and PATH are all in place.
  if (!PutEnvVar("PATH=" + path, err) || !CopyEnvToInformixEnv(err)) return false;

  LogStep("ConnectAndGetInformixEncoding");
  std::string dbLocale, encoding;
  // From here on a connection is open, so each later failure disconnects before returning.
  if (!ConnectAndGetInformixEncoding(vars.Database, dbLocale, encoding, err)) return false;
  LogStepText("DB_LOCALE=" + dbLocale);
  LogStepText("Encoding=" + encoding);

  LogStep("GetInformixVersion");
  std::string version;
  if (!GetInformixVersion(version, os, esql)) {
    SetTAVError(kOpenFn, TAV_ERR_GET_VERSION, "", err);
    CopyOSErrorToTAVError(os, err);
    CopyESQLErrorToTAVError(esql, err);
    DisconnectQuietly();
    return false;
  }
  LogStepText("InformixVersion=" + version);

  LogStep("CheckInformixVersion");
  // Key1 is the version pattern; the version reaches the environment only after it matched.
  if (!CheckUsingRegEx(iface.Key1, version, TAV_ERR_UNEXPECTED_DATABASE_VERSION, err)) {
    DisconnectQuietly();
    return false;
  }
  SetVersionEnv(version);

  LogStep("CheckDatabaseName");
  // Key2 is checked against the profile's database name, not against anything the server reported.
  if (!CheckUsingRegEx(iface.Key2, vars.Database, TAV_ERR_UNEXPECTED_DATABASE_NAME, err)) {
    DisconnectQuietly();
    return false;
  }
  LogStep("SetRole");
  if (!vars.Role.empty() && !SetRole(vars.Role, esql)) {
    SetTAVError(kOpenFn, TAV_ERR_SET_ROLE, vars.Role.c_str(), err);
    CopyESQLErrorToTAVError(esql, err);
    DisconnectQuietly();
    return false;
  }
  LogStep("IsValidInformixAdmin");
  // The administrator check runs only for a local server.
  if (!remote && !IsValidInformixAdmin(os)) {
    SetTAVError(kOpenFn, TAV_ERR_NOT_VALID_ADMINISTRATOR, "", err);
    CopyOSErrorToTAVError(os, err);
    DisconnectQuietly();
    return false;
  }
  // Both are set last, so any failed step leaves ConnectionOpened at 0 and the encoding of an
  // earlier connection unchanged.
  State().Encoding = encoding;
  p.ConnectionOpened = 1;
  return true;
}

}  // namespace

bool OpenInformixConnection(const char* profileName, TAVError& err) {
  InitTAVError(err);
  const bool ok = OpenSteps(profileName, err);
  LogStep(ok ? "OpenInformixConnection:TRUE" : "OpenInformixConnection:FALSE");
  return ok;
}

bool CloseInformixConnection(const char* profileName, TAVError& err) {
  InitTAVError(err);
  TakProcess& p = Tak();
  LogStep("CloseInformixConnection");
  // Open state is checked before the profile name, so closing with no connection always reports
  // "not open", whatever the name.
  if (p.ConnectionOpened != 1) {
    SetTAVError(kCloseFn, TAV_ERR_CONNECTION_NOT_OPEN, "", err);
    return false;
  }
  if (profileName == nullptr || p.ProfileName != profileName) {
    SetTAVError(kCloseFn, TAV_ERR_PROFILE_NAME_NOT_CURRENT, ProfileMismatchInfo(profileName).c_str(), err);
    return false;
  }
  LogStep("DisconnectFromInformix");
  ESQLError esql;
  // After a failed disconnect ConnectionOpened stays 1, so CON_CLOSE can be tried again.
  if (!DisconnectFromInformix(esql)) {
    SetTAVError(kCloseFn, TAV_ERR_CLOSING_CONNECTION, "", err);
    CopyESQLErrorToTAVError(esql, err);
    LogStep("CloseInformixConnection:FALSE");
    return false;
  }
  p.ConnectionOpened = 0;
  LogStep("CloseInformixConnection:TRUE");
  return true;
}

}  // namespace tak
