// `tav discover` and `tav profile create --discover`: the Informix installations of this
// machine, their servers, databases and roles, shown to the user or turned into a profile.
// Single-threaded.
#pragma once

#include "tav/TavCli.h"

namespace tak {

// tav discover [--dir DIR ...] [--json]: every server installation among the candidates with
// its client installations, library path, local and remote servers, version, databases with
// their roles, and the ODBC data sources of each server. Exit 1 when no installation is found.
int TavDiscover(int argc, char** argv, int first);

// The Informix variables of a new profile ("NAME=value" each) from the first server
// installation that holds local server `server` (any server when empty) and its database
// `database` (the first user database when empty). False after printing why.
bool DiscoverProfileVariables(const std::vector<std::string>& dirs, const std::string& server,
                              const std::string& database, std::vector<std::string>& assignments);

}  // namespace tak
