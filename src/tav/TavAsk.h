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
#include <vector>

#include "formats/RunRecords.h"
#include "manager/TAV_Errors.h"
#include "tav/TavCli.h"

namespace tak {

// ---- The subcommand ----

// tav ask --top DIR --work DIR --profile P --output O [--config FILE] [--server PATH]
//         [--args TEXT] [--time-limit SEC] [--trace LEVEL] [--repeat N] GROUP/QUESTION.xml ...
// Prints per question its status with the round trip (the wall time of TAV_EXEC and
// TAV_RESULTS as this side sees it, steady clock), start and end times and the paths of its
// documents; a refused command is printed as the TAV error it carries. --repeat N asks each
// question N times in a row on the same connection and ends with one line per question giving
// the minimum, median and maximum of its round trips. Exit status 0 when every command
// succeeded, 1 when one failed, 2 for a wrong command line.
int TavAsk(int argc, char** argv, int first);

// ---- Pieces (used by the subcommands that ask questions; open for tests) ----

// One question named on the command line.
struct AskedQuestion {
  std::string Path;  // as given: GROUP/QUESTION.xml
  std::string Group;
  std::string Question;
  std::string Number;  // q_nr of the definition
};

// A plain decimal number without a sign; false for anything else (`value` then unspecified).
bool ParseDecimal(const std::string& text, unsigned long& value);
// The questions named as GROUP/QUESTION.xml; false after printing the first that is not.
bool ParseQuestionPaths(const std::vector<std::string>& paths, std::vector<AskedQuestion>& questions);
// --time-limit: seconds a question may run, at most a year; the connection time-out when not
// given. False after printing why not.
bool ParseTimeLimit(const CliArgs& args, unsigned long& seconds);
// --trace: a trace level in any base strtoul reads (0x6000); `text` as given.
bool ParseTrace(const CliArgs& args, unsigned& trace, std::string& text);
// Reads the number (q_nr) of every question from its definition; false after printing the
// first that cannot be read.
bool ReadQuestionNumbers(std::vector<AskedQuestion>& questions, TAVError& rec);

// Splits "GROUP/QUESTION.xml" at its first "/"; false unless the group is a legal group name
// (not "." or "..") and the question a legal question file name.
bool SplitQuestionPath(std::string_view path, std::string& group, std::string& question);
// The lines printed for one question's execute results; a round trip of 0 or more (in
// milliseconds) is shown on the status line.
void PrintExecuteResults(std::string_view question, std::string_view number, const ExecuteResults& results,
                         double roundTripMs = -1);
// "round trips of QUESTION (N): min A ms, median B ms, max C ms" for the round trips of one
// question (sorted in place); nothing for none. The median of an even count is the mean of
// the two middle values.
void PrintRoundTripSummary(std::string_view question, std::vector<double>& roundTripsMs);

}  // namespace tak
