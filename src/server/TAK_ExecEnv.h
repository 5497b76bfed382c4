// The environment a question runs in and the records that describe one run.
//
// At start-up InitInterface builds the process-wide interface record from the output name
// and the profile and exports the environment every question sees (profile variables, paths,
// user, keys, encodings, computer name). For each TAV_EXEC the question info is taken from
// the command, BuildComponentExecuteInfo reads the question definition and settles the
// result files, and GenericExecuteOsQuestion runs an operating-system question with its
// output captured in those files. The records of a run and the execute-results message are
// in formats/RunRecords.h. Operations return true (1) / false (0) and fill the TAV error
// record passed last, reset at entry. Single-threaded: the interface record (kept by the
// process entry) and the process environment are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "formats/RunRecords.h"
#include "base/TStrings.h"
#include "manager/TAV_Errors.h"
#include "manager/TAV_ReposFunc.h"  // InfoHeader

namespace tak {

// ---- Records ----

// The fields of TAV_EXEC, in command order. Each text is at most 8191 bytes (longer fields
// are cut). Group, Question and Arguments come from the manager: they are validated or
// quoted before they reach a path or a shell command.
struct QuestionInfo {
  std::string TimeLimit;       // the manager's waiting limit in seconds; enforced by the process too
  std::string QuestionNumber;  // must equal the definition's q_nr
  std::string Group;           // question group (a directory of TOP/Groups)
  std::string Question;        // question file name ("NAME.xml")
  std::string Profile;         // must equal the served profile
  std::string Arguments;       // extra program arguments; "" for a five-field command
};

inline constexpr std::size_t kQuestionInfoFieldMax = 8191;
inline constexpr int32_t kQuestionInfoFields = 6;

// How a result file name was settled (CreateResultFileSpec).
inline constexpr int32_t kResultFileUnique = 1;    // no setting: a new unique name
inline constexpr int32_t kResultFileAnnounced = 2;  // "$VAR": a unique name, announced in VAR
inline constexpr int32_t kResultFileFixed = 3;      // a fixed name inside the output directory

// The program types of the Informix component (kProgTypeSql ...) are those of the repository,
// which installs their programs in the form this module runs them.

// ---- Start-up and end ----

// Builds `iface` from the output name and the profile and exports the environment every
// question sees, in this order: profile variables (ExportEnvVars), LD_LIBRARY_PATH, PATH,
// __OS_USER, __OS_HOME, __SE_TOP, the non-empty __tc_key1..__tc_key4, "__" + each OS encoding
// entry, __COMPUTERNAME (when known), __TEMPLATE, __TYPE, __GROUP_LIB_OS. The output name must
// be a legal file name other than "." and ".." (19). Failures: 36 (working directory, paths
// too long), the errors of the profile and template readers, 97 (variable and export-type
// lists of different lengths), 201 (environment), 254 (encodings), 98 (computer name).
bool InitInterface(std::string_view outputName, std::string_view profileName, InterfaceInfo& iface,
                   TAVError& err);
// Releases the two lists of the record.
void ExitInterface(InterfaceInfo& iface);

// ---- Environment entries ----

// Puts one entry NAME=value into the process environment (the value is copied, so the entry
// stays valid for the life of the process). Failure: 201 "Unable to set environment
// variable" with function "PutEnvVar" and the OS error; the info names only the variable,
// never its value, because profile values may be secret.
bool PutEnvVar(std::string_view entry, TAVError& err);
// Exports the profile variables vars[i] (NAME=value) by their export types types[i]: "i" and
// variables without "=" or with an empty value (after trimming white space) are skipped; "e"
// gives NAME=value, every other type __NAME=value. Entries are put in order; the first failure
// returns false. Different counts: 97 with function "ExportEnvVars" and empty info.
bool ExportEnvVars(const TStrings& vars, int32_t varCount, const TStrings& types, int32_t typeCount,
                   TAVError& err);
// __CLIENT_SERVER=YES for a remote server, NO for a local one; failures are not reported.
void SetClientServerEnv(bool remote);
// __VERSION=version; failures are not reported.
void SetVersionEnv(std::string_view version);

// ---- Question info and execute info ----

// Fills `q` from the TAV_EXEC fields in command order (each cut to 8191 bytes); a five-field
// command leaves Arguments "". Any other count than 5 or 6: 108 "Invalid input" with the
// count as info, `q` emptied.
bool SetQuestionInfo(const TStrings& fields, QuestionInfo& q, TAVError& err);

// The template of `iface` must be in the definition's q_template list (88), its type in
// q_type (87) and the interface must support q_prog_type (the error of the template layer).
bool CanProfileExecuteQuestion(const InterfaceInfo& iface, const InfoHeader& header, TAVError& err);
// The question number of `q` must equal q_nr (82 with the number as info).
bool CanComponentAnswerQuestion(const QuestionInfo& q, const InfoHeader& header, TAVError& err);

// Settles one file name of a run in `outputDir` (see kResultFile*): an empty setting gives a
// new unique name with `extension` (or "" for the exit-code file, whose command exit status
// is used instead); "$VAR" gives a unique name and puts VAR=name into the environment; any
// other setting is a fixed name inside the output directory and must be a plain file name
// (no "/", not "." or ".."; else 22). A unique name that cannot be made: 56 with the OS error.
bool CreateResultFileSpec(bool exitCodeFile, std::string_view outputDir, std::string_view setting,
                          int32_t& mode, std::string& file, std::string& var, const char* extension,
                          TAVError& err);
// Reads the definition of q's question (group must be a legal group name other than "." and
// ".." (23), question a legal question file name (22); then the errors of GetComponentInfo),
// checks it against the interface record `iface` (template, type, interface) and q, and
// fills `x`: program, versions, conversions, the unique header file (__HEADER_FSPEC), the
// binary reference file when q_binary_output is y (__BIN_OUT_FSPEC), the data, log and
// exit-code files, ProgArgs (BuildProgArgs) and QuestArg. Result files that cannot be made
// give 56, refused environment entries 201, fixed names that leave the directory 22; files
// already made by then stay in the output directory. With StreamSqlRows an SQL question gets
// no header and data file (HdrFile and OutFile stay empty): its rows go straight into the
// data document.
bool BuildComponentExecuteInfo(const InterfaceInfo& iface, std::string_view outputDir, const QuestionInfo& q,
                               ComponentExecuteInfo& x, TAVError& err, bool streamSqlRows = false);

// Removes the result files BuildComponentExecuteInfo created for `x`: the header file, the
// binary reference file, and the data, log and exit-code files it named uniquely. Files of a
// fixed name are the program's own and stay. Failures are not reported.
void RemoveCreatedResultFiles(const ComponentExecuteInfo& x);
// ProgArgs of a run: the definition's q_prog_arg, then a blank and the manager's Arguments
// when these hold a word. The Arguments are split into words (blanks and tabs separate,
// double quotes group and are dropped, "" is an empty word) and every word is single-quoted
// for the shell, so it reaches the program as one argument and is never expanded or run.
void BuildProgArgs(std::string_view progArg, std::string_view arguments, std::string& out);

// ---- Running an OS question ----

// ProgName (quoted when it holds a blank), then " QuestArg QuestionNumber" when QuestArg is
// set, then " ProgArgs" when ProgArgs is set.
void BuildCommandLine(const ComponentExecuteInfo& x, std::string& command);
// Exit-code file (CodMode other than 1): exitCode := -1, then the first line of CodFile (which
// is deleted after reading) as a number; a file that cannot be read or holds no line gives
// false. True when exitCode is 0.
bool CheckExitCode(const ComponentExecuteInfo& x, int& exitCode);
// Runs the question's program: __GROUP_DIRSPEC and PATH (".", group directory, iface.Path)
// are put; for an "os_script" program type every sub-program and the program are decrypted
// from the group directory (or the shared OS script directory) into the working directory
// and removed again when the run ends, whatever its outcome. The command (`override` quoted
// when needed, or BuildCommandLine) runs through the shell, in a process group of its own
// that __TerminateCommands ends, with standard output appended to OutFile and standard error
// to LogFile. Failures: 23 illegal group, 22 illegal program name,
// 60 program not found, the decryption's error, 32 permissions, 36 PATH too long, 202 the
// command could not run, 73 exit code unequal zero (Mess ends in " (code)").
bool GenericExecuteOsQuestion(const InterfaceInfo& iface, const QuestionInfo& q, const ComponentExecuteInfo& x,
                              const char* override, int& exitCode, TAVError& err);

// ---- Data header file ----

// Out := the data header: "ENCODING=<encoding>", then per column n of `names` COL_NAME_n and,
// while n is within the respective list, COL_DESC_n, COL_DESCS_n, COL_FORMAT_n (types) and
// COL_FORMAT_ORG_n (formats), each line ended by "\n". Lists are 0x01-separated texts; an
// empty text is an empty list.
void BuildTAKDataHeader(std::string_view encoding, std::string_view names, std::string_view descs,
                        std::string_view descs2, std::string_view formats, std::string_view types, std::string& out);
// Writes the data header of BuildTAKDataHeader to the stream. A failed write gives the
// stream's error (EIO when none is known).
bool WriteTAKDataHeader(FILE* stream, std::string_view encoding, std::string_view names,
                        std::string_view descs, std::string_view descs2, std::string_view formats,
                        std::string_view types, OSError& err);

}  // namespace tak
