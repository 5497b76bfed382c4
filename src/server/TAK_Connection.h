// The component server's one Informix connection: opened for the served profile by CON_OPEN,
// closed by CON_CLOSE or at shutdown.
//
// Opening checks the profile's Informix variables against the installations on disk, decides
// whether the server is local or remote, builds the client environment (INFORMIXDIR, PATH,
// locales), negotiates the client locale with the database (UTF-8 first, then the database's
// own), and checks the server version and the database name against the patterns of the
// profile's template and type before it sets the profile's role. Operations return true (1)
// or false (0) and fill the error record passed last, reset at entry. Single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "manager/TAV_Errors.h"
#include "server/ExtESQL.h"
#include "manager/ExtSupportINFORMIX.h"

namespace tak {

// The encoding of the open connection: "KW_UTF8" when the UTF-8 client locale was accepted,
// otherwise the code set of the database locale; "" while no connection was opened.
const std::string& InformixEncoding();

// ---- CON_OPEN and CON_CLOSE ----
bool OpenInformixConnection(const char* profileName, TAVError& err);
bool CloseInformixConnection(const char* profileName, TAVError& err);

// ---- Steps of the open ----
// Connects to sysmaster for the database's locale, then to the database with the UTF-8 client
// locale, or failing that with the database locale as client locale.
bool ConnectAndGetInformixEncoding(const std::string& database, std::string& dbLocale, std::string& encoding,
                                   TAVError& err);
// The locale of `database` from sysmaster's sysdbslocale, and its code set (the part after the
// first ".", or the whole locale).
bool GetInformixDbLocale(const std::string& database, std::string& dbLocale, std::string& codeSet, OSError& os,
                         ESQLError& esql);
// The server version (owner of the systables row ' VERSION').
bool GetInformixVersion(std::string& version, OSError& os, ESQLError& esql);
// SET ROLE; the role must be an identifier, so it cannot change what the statement does.
bool SetRole(const std::string& role, ESQLError& esql);
// Offers every entry of the process environment to the client's own environment.
bool CopyEnvToInformixEnv(TAVError& err);

// The pattern must be non-empty and match somewhere in the text (POSIX regular expression);
// otherwise TAV error `number` with info "pattern;text".
bool CheckUsingRegEx(const std::string& pattern, const std::string& text, int number, TAVError& err);

// Forgets the connection state (for tests).
void ResetConnectionState();

}  // namespace tak
