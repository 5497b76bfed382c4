// `tav ask`: runs questions on a local component server over a socket pair, playing the
// manager's side of the conversation.
//
// The component server is started as the component listener would start it: with one end of
// the pair inherited as its service socket and "-s <fd> -a <output> -b <profile> -p <config>".
// The manager side then identifies (GEN_RECONN, answered by GEN_PID), opens the database
// connection (CON_OPEN), runs each question (TAV_EXEC, then TAV_RESULTS for its execute
// results), closes the connection (CON_CLOSE) and stops the server (GEN_STOP). Every wait is
// bounded: a server that does not answer within its time limit is terminated (SIGTERM, then
// after 3 seconds SIGKILL to its process group). Single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "formats/TAV_XML.h"  // ExecuteResults
#include "manager/TAV_Errors.h"

namespace tak {

// ---- The subcommand ----

// tav ask --top DIR --work DIR --profile P --output O [--config FILE] [--server PATH]
//         [--args TEXT] [--time-limit SEC] [--trace LEVEL] GROUP/QUESTION.xml ...
// Prints per question its status, start and end times and the paths of its documents; a
// refused command is printed as the TAV error it carries. Exit status 0 when every command
// succeeded, 1 when one failed, 2 for a wrong command line.
int TavAsk(int argc, char** argv, int first);

// ---- Pieces (used by the subcommand; open for tests) ----

// Splits "GROUP/QUESTION.xml" at its first "/"; false unless the group is a legal group name
// (not "." or "..") and the question a legal question file name.
bool SplitQuestionPath(std::string_view path, std::string& group, std::string& question);
// The lines printed for one question's execute results.
void PrintExecuteResults(std::string_view question, std::string_view number, const ExecuteResults& results);

}  // namespace tak
