// The Informix installations of this machine, as text, as JSON, or as the variables of a profile.
#include "tav/TavDiscover.h"

#include <cstdio>
#include <string>
#include <vector>

#include "manager/ExtSupportINFORMIX.h"

namespace tak {

namespace {

constexpr const char* kMasterDatabase = "sysmaster";

// Copies every entry of a text record into a vector, in order; a null record gives an empty
// vector, so results the library leaves unset read as "nothing found".
std::vector<std::string> Lines(const TTextRec* text) {
  std::vector<std::string> v;
  for (int32_t i = 0; text != nullptr && i < text->Count; ++i) v.push_back((*text)[i]);
  return v;
}

// The entry at `i`, or "" when the record is null or shorter. This lets the parallel property
// lists be indexed by a server's position even when one list is shorter: with three servers and
// two hosts, the third server gets host "".
std::string Line(const TTextRec* text, int32_t i) {
  return text != nullptr && i < text->Count ? (*text)[i] : "";
}

// ---- What was found ----

struct FoundDatabase {
  std::string Name;
  std::vector<std::string> Roles;
};

// One ODBC data source of a server, with the driver listed at the same position.
struct FoundDataSource {
  std::string Name;
  std::string Driver;
};

// One sqlhosts entry. Only local servers get an onconfig, databases and a query error; for remote
// servers these stay empty.
struct FoundServer {
  std::string Name, Host, Protocol, Service, OnConfig, Sqlhosts;
  std::vector<FoundDatabase> Databases;
  std::vector<FoundDataSource> DataSources;
  std::string QueryError;  // why the databases could not be listed; "" when they were
};

// One server installation, with its servers split into those it runs itself and those it only
// reaches.
struct FoundInstallation {
  std::string Dir;
  std::string Version;
  std::vector<std::string> ClientDirs;
  std::string LibraryPath;  // of the first client installation
  std::vector<FoundServer> LocalServers;
  std::vector<FoundServer> RemoteServers;
};

// Names and drivers come back as two parallel lists. Each name is paired with the driver at the
// same index, or "" when the driver list is shorter.
void AddDataSources(FoundServer& server) {
  TText names, drivers;
  GetInformixDSNs(server.Name, names, drivers);
  for (int32_t i = 0; i < names->Count; ++i) server.DataSources.push_back({(*names)[i], Line(drivers, i)});
}

// Databases and their roles of a running local server.
void AddDatabases(const std::string& dir, FoundServer& server) {
  TText names;
  OSError err;
  // When listing fails, the server keeps no databases and records why, preferring the message over
  // the info. The outputs then show the reason instead of an empty list, and
  // DiscoverProfileVariables skips its database check.
  if (!GetInformixDatabases(dir, server.Name, server.Sqlhosts, server.OnConfig, names, err)) {
    server.QueryError = err.Mess.empty() ? err.Info : err.Mess;
    return;
  }
  for (const std::string& name : Lines(names)) {
    FoundDatabase db{name, {}};
    TText roles;
    // A failed role query does not drop the database: it is still listed, with no roles, which the
    // text output shows as "(none)".
    if (GetInformixRoles(dir, server.Name, server.Sqlhosts, server.OnConfig, name, roles, err)) {
      db.Roles = Lines(roles);
    }
    server.Databases.push_back(std::move(db));
  }
}

// Every server installation among the candidates (with `dirs` searched first).
bool Discover(const std::vector<std::string>& dirs, std::vector<FoundInstallation>& found) {
  // The candidates must be set before the installations are listed, so that the --dir directories
  // are searched first.
  SetInformixCandidateDirs(dirs);
  TText serverDirs;
  GetInformixDirs_DBServer(serverDirs);
  for (const std::string& dir : Lines(serverDirs)) {
    InformixProperties p;
    // Only a failed allocation ends the whole search. DiscoverOrComplain reports it as out of
    // memory; installations found before it stay in `found`.
    if (!InformixProperties__Create(p)) return false;
    OSError err;
    // An installation that cannot be read is reported and skipped rather than ending the search.
    // Its properties are released before moving on.
    if (!GetInformixProperties(dir, kInformixAllServers, p, err)) {
      PrintOSError(stderr, "cannot read installation " + dir, err);
      InformixProperties__Destroy(p);
      continue;
    }
    FoundInstallation inst;
    inst.Dir = dir;
    inst.Version = p.Version;
    inst.ClientDirs = Lines(p.IConnectDirs);
    // The library path is taken from the first client installation only.
    if (!inst.ClientDirs.empty()) GetInformixLibraryPath(inst.ClientDirs.front(), inst.LibraryPath);
    // Local servers are assembled from parallel lists (hosts, protocols, services, onconfigs,
    // sqlhosts), all indexed by the server's position in LocalServers.
    for (int32_t i = 0; i < p.LocalServers->Count; ++i) {
      FoundServer s{Line(p.LocalServers, i),
                    Line(p.LocalHosts, i),
                    Line(p.LocalProtocols, i),
                    Line(p.LocalServices, i),
                    Line(p.LocalOnConfigs, i),
                    Line(p.LocalSqlhosts, i),
                    {},
                    {},
                    {}};
      // Only local servers are asked for their databases, because the query needs the server's
      // onconfig and sqlhosts.
      AddDatabases(dir, s);
      AddDataSources(s);
      inst.LocalServers.push_back(std::move(s));
    }
    // Remote servers all share the one sqlhosts file of the installation and have no onconfig, so
    // they only get their data sources.
    for (int32_t i = 0; i < p.RemoteServers->Count; ++i) {
      FoundServer s{Line(p.RemoteServers, i),
                    Line(p.RemoteHosts, i),
                    Line(p.RemoteProtocols, i),
                    Line(p.RemoteServices, i),
                    "",
                    p.RemoteSqlhosts,
                    {},
                    {},
                    {}};
      AddDataSources(s);
      inst.RemoteServers.push_back(std::move(s));
    }
    // Released only after every value has been copied into strings, since the found records
    // outlive the properties.
    InformixProperties__Destroy(p);
    found.push_back(std::move(inst));
  }
  return true;
}

// ---- Text ----

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  // Puts the separator only between items: {"a", "b"} with ", " gives "a, b", and an empty list
  // gives "".
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// A server's line and then its indented details; `local` adds the onconfig column, which remote
// servers do not have.
void PrintServerText(const FoundServer& s, bool local) {
  std::printf("    %s  host %s  protocol %s  service %s", s.Name.c_str(), s.Host.c_str(), s.Protocol.c_str(),
              s.Service.c_str());
  if (local) std::printf("  onconfig %s", s.OnConfig.c_str());
  std::printf("\n");
  // A failed database query is shown in place of the database lines, so an empty list is not
  // mistaken for a server without databases.
  if (!s.QueryError.empty()) std::printf("      databases: not available (%s)\n", s.QueryError.c_str());
  for (const FoundDatabase& db : s.Databases) {
    std::printf("      database %s  roles: %s\n", db.Name.c_str(),
                db.Roles.empty() ? "(none)" : Joined(db.Roles, ", ").c_str());
  }
  for (const FoundDataSource& ds : s.DataSources) {
    std::printf("      ODBC data source %s  (%s)\n", ds.Name.c_str(), ds.Driver.c_str());
  }
}

void PrintText(const std::vector<FoundInstallation>& found) {
  for (const FoundInstallation& inst : found) {
    std::printf("installation %s\n", inst.Dir.c_str());
    // An empty version is shown as "(no server answered)".
    std::printf("  version:       %s\n",
                inst.Version.empty() ? "(no server answered)" : inst.Version.c_str());
    std::printf("  client dirs:   %s\n",
                inst.ClientDirs.empty() ? "(none)" : Joined(inst.ClientDirs, ", ").c_str());
    std::printf("  library path:  %s\n", inst.LibraryPath.empty() ? "(none)" : inst.LibraryPath.c_str());
    // The sqlhosts line is built from the installation directory as DIR/etc/sqlhosts, not from the
    // servers' own sqlhosts values.
    std::printf("  sqlhosts:      %s/etc/sqlhosts\n", inst.Dir.c_str());
    // When there are no servers, " (none)" goes on the heading line itself; otherwise the servers
    // follow on the lines below.
    std::printf("  local servers:%s\n", inst.LocalServers.empty() ? " (none)" : "");
    for (const FoundServer& s : inst.LocalServers) PrintServerText(s, true);
    std::printf("  remote servers:%s\n", inst.RemoteServers.empty() ? " (none)" : "");
    for (const FoundServer& s : inst.RemoteServers) PrintServerText(s, false);
  }
}

// ---- JSON ----

std::string JsonArray(const std::vector<std::string>& items) {
  // Each item is escaped by JsonString: {"a", "b"} gives ["a", "b"], and an empty list gives [].
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", " : "") + JsonString(items[i]);
  return out + "]";
}

// One server as a JSON object. Remote servers leave out the onconfig and databases keys entirely,
// and "databaseError" appears only when the query failed.
std::string JsonServer(const FoundServer& s, bool local) {
  std::string out = "{\"name\": " + JsonString(s.Name) + ", \"host\": " + JsonString(s.Host) +
                    ", \"protocol\": " + JsonString(s.Protocol) + ", \"service\": " + JsonString(s.Service) +
                    ", \"sqlhosts\": " + JsonString(s.Sqlhosts);
  if (local) {
    out += ", \"onconfig\": " + JsonString(s.OnConfig) + ", \"databases\": [";
    for (std::size_t i = 0; i < s.Databases.size(); ++i) {
      out += (i > 0 ? ", " : "");
      out += "{\"name\": " + JsonString(s.Databases[i].Name) +
             ", \"roles\": " + JsonArray(s.Databases[i].Roles) + "}";
    }
    out += "]";
    if (!s.QueryError.empty()) out += ", \"databaseError\": " + JsonString(s.QueryError);
  }
  out += ", \"dataSources\": [";
  for (std::size_t i = 0; i < s.DataSources.size(); ++i) {
    out += (i > 0 ? ", " : "");
    out += "{\"name\": " + JsonString(s.DataSources[i].Name) +
           ", \"driver\": " + JsonString(s.DataSources[i].Driver) + "}";
  }
  // Closes the dataSources array and then the server object.
  return out + "]}";
}

// Puts each installation on its own line, indented by two spaces. The whole document is built
// first and then written with a single call.
void PrintJson(const std::vector<FoundInstallation>& found) {
  std::string out = "{\"installations\": [";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const FoundInstallation& inst = found[i];
    out += (i > 0 ? ",\n  " : "\n  ");
    out += "{\"dir\": " + JsonString(inst.Dir) + ", \"version\": " + JsonString(inst.Version) +
           ", \"clientDirs\": " + JsonArray(inst.ClientDirs) +
           ", \"libraryPath\": " + JsonString(inst.LibraryPath) + ", \"localServers\": [";
    for (std::size_t j = 0; j < inst.LocalServers.size(); ++j) {
      out += (j > 0 ? ", " : "") + JsonServer(inst.LocalServers[j], true);
    }
    out += "], \"remoteServers\": [";
    for (std::size_t j = 0; j < inst.RemoteServers.size(); ++j) {
      out += (j > 0 ? ", " : "") + JsonServer(inst.RemoteServers[j], false);
    }
    out += "]}";
  }
  out += "\n]}\n";
  std::fputs(out.c_str(), stdout);
}

void PrintNothingFound() {
  // The candidate list at this point also holds the --dir directories given to Discover.
  const std::string searched = Joined(GetInformixCandidateDirs(), ", ");
  PrintFailure("no Informix server installation found (searched: " + searched +
               "; name others with --dir or " + kInformixSearchDirsKey + ")");
}

// Discover, with the reason printed when nothing is found.
bool DiscoverOrComplain(const std::vector<std::string>& dirs, std::vector<FoundInstallation>& found) {
  // Discover fails only when it cannot create the property record, hence this message.
  if (!Discover(dirs, found)) {
    PrintFailure("out of memory");
    return false;
  }
  if (found.empty()) {
    PrintNothingFound();
    return false;
  }
  return true;
}

}  // namespace

// --dir takes a value and may be repeated; --json is a flag. Any positional word is a usage error.
int TavDiscover(int argc, char** argv, int first) {
  CliArgs args;
  std::string error;
  if (!ParseCliArgs(argc, argv, first, {{"dir"}, {"json"}}, args, error)) {
    PrintFailure(error + " (see: tav help discover)");
    return kExitUsage;
  }
  if (!args.Positional.empty()) {
    PrintFailure("usage: tav discover [--dir DIR ...] [--json]");
    return kExitUsage;
  }
  // Every --dir, in command-line order; these are searched before the other candidates.
  const std::vector<std::string> dirs = args.ValuesOf("dir");
  std::vector<FoundInstallation> found;
  if (!DiscoverOrComplain(dirs, found)) return kExitFailed;
  if (args.Flag("json")) {
    PrintJson(found);
  } else {
    PrintText(found);
  }
  return kExitOk;
}

// Walks installations in discovery order and their local servers in listed order. The first server
// that matches `server` decides the outcome, whether that is success or an error.
bool DiscoverProfileVariables(const std::vector<std::string>& dirs, const std::string& server,
                              const std::string& database, std::vector<std::string>& assignments) {
  std::vector<FoundInstallation> found;
  if (!DiscoverOrComplain(dirs, found)) return false;
  for (const FoundInstallation& inst : found) {
    for (const FoundServer& s : inst.LocalServers) {
      if (!server.empty() && s.Name != server) continue;
      std::string db = database;
      // A named database is checked only when the server's databases could be listed. If the query
      // failed, the name is accepted unchecked.
      if (!db.empty() && s.QueryError.empty()) {
        bool known = false;
        for (const FoundDatabase& d : s.Databases) known = known || d.Name == db;
        if (!known) {
          PrintFailure("server " + s.Name + " has no database " + db);
          return false;
        }
      }
      // Picks the first listed database other than sysmaster. For example, [sysmaster, stores]
      // gives stores; a list holding only sysmaster, or an empty list, falls back to sysmaster.
      if (db.empty()) {
        for (const FoundDatabase& d : s.Databases) {
          if (d.Name != kMasterDatabase) {
            db = d.Name;
            break;
          }
        }
        if (db.empty()) db = kMasterDatabase;
      }
      // The client directory is needed for INFORMIXDIR_ICONNECT. Its absence ends the search at
      // this server instead of trying later installations.
      if (inst.ClientDirs.empty()) {
        PrintFailure("installation " + inst.Dir +
                     " has no client installation among the candidates (name it with --dir)");
        return false;
      }
      // Replaces whatever `assignments` held.
      assignments = {"INFORMIXDIR=" + inst.Dir,        "INFORMIXDIR_ICONNECT=" + inst.ClientDirs.front(),
                     "INFORMIXSERVER=" + s.Name,       "ONCONFIG=" + s.OnConfig,
                     "INFORMIXSQLHOSTS=" + s.Sqlhosts, "DATABASE=" + db};
      // LIBRARY_PATH is added only when a library path was found, so it may be missing from the
      // list.
      if (!inst.LibraryPath.empty()) assignments.push_back("LIBRARY_PATH=" + inst.LibraryPath);
      std::printf("discovered: server %s of %s, database %s\n", s.Name.c_str(), inst.Dir.c_str(), db.c_str());
      return true;
    }
  }
  // Reached only when no local server matched, or when there were no local servers at all.
  PrintFailure(server.empty() ? std::string("no local Informix server found")
                              : "no installation runs a local server " + server);
  return false;
}

}  // namespace tak
