// The question repository: reading question definitions and listing the installed questions.
//
// A question is a scrambled question-definition document TOP/Groups/GROUP/QUESTION.xml; this
// module reads one into the info header (used by the component server to run the question),
// builds the repository (one line per installed question) and its cache file, filters it by
// template and type, lists question versions and long descriptions into temporary files, and
// uninstalls questions. Operations return true (1) / false (0) and fill the TAV error record
// passed last, reset at entry, in their own operation name. Single-threaded (the XML layer's
// open document list is process-wide).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/TText.h"
#include "manager/TAV_Errors.h"

namespace tak {

// ---- Names ----

// The repository cache, in the working directory of the process.
inline constexpr const char* kRepositoryFile = "repository.txt";
// Group, question, template or type argument that stands for every one.
inline constexpr const char* kReposAll = "_ALL_";
// Separators of the repository formats.
inline constexpr char kReposFieldSep = '\x01';     // fields of a repository line
inline constexpr char kReposListSep = '\x02';      // templates and types within a field
inline constexpr char kRetrievedFieldSep = ':';    // fields of a retrieved line and a version line
inline constexpr char kRetrievedListSep = ';';     // templates and types within a retrieved line
// The constant sixth field of a repository line: the number of the repository format.
inline constexpr const char* kReposLineFormat = "0";

// ---- The info header: one question definition ----

// The fields of the first "q_data" element of a question definition, in document-table
// order. A field the document lacks is empty (BinaryOutput 0, ResultSet -1).
struct InfoHeader {
  std::string QNr;         // q_data.q_nr
  std::string QVersion;    // q_data.q_version
  std::string QTreeInfo;   // q_data.q_tree_info: place in the manager's tree
  std::string QProgType;   // q_data.q_prog_type
  int32_t BinaryOutput = 0;  // 1 when q_data.q_binary_output is "y" in any case
  std::string OutUtfConv;  // q_data.q_out_utf_conv_ux, else q_data.q_out_utf_conv
  std::string LogUtfConv;  // q_data.q_log_utf_conv_ux, else q_data.q_log_utf_conv
  int32_t ResultSet = -1;  // q_data.q_result_set (decimal); -1 when absent
  std::string ShortDesc;   // q_s_desc (CDATA)
  std::string LongDesc;    // q_l_desc (CDATA)
  std::string Templates;   // every q_template, joined by 0x02
  std::string Types;       // every q_type, joined by 0x02
  std::string ProgName;    // q_prog_name
  std::string SubProgNames;  // every q_sub_prog_name, joined by line feeds
  std::string ProgArg;     // q_prog_arg (CDATA)
  std::string QuestArg;    // q_quest_arg (CDATA)
  std::string OutName;     // q_out_name: the output (result) file
  std::string ErrName;     // q_err_name: the error (log) file
  std::string ExitCode;    // q_exit_code: the exit-code rule
};

// Every text empty, BinaryOutput 0, ResultSet -1.
void InitInfoHeader(InfoHeader& header);
// Frees the texts and re-initialises.
void ClearInfoHeader(InfoHeader& header);

// Reads the question definition `path` (scrambled, validated against its DTD). The file-name
// part of `path` must be a legal name with the extension "xml" (22). Failures: 64 the document
// cannot be opened (path as info), 34 no "q_data" element or a failing query, 35 a failing
// value select, 36 a list that cannot be converted, 53 the document cannot be closed; XML
// causes are in the record's DB part. `header` is cleared first and holds what was read.
bool GetComponentInfo(const char* path, InfoHeader& header, TAVError& rec);

// ---- Names of groups and questions ----

// A group: a legal file name (1 to 256 of A-Z a-z 0-9 '_' '.' blank) other than "." and "..",
// so that TOP/Groups/GROUP stays inside TOP/Groups.
bool IsLegalGroupName(std::string_view group);
// A question file: a legal file name whose extension is exactly "xml".
bool IsLegalQuestionName(std::string_view question);
// A program file: a legal file name other than "." and ".." whose extension is not "xml".
bool IsLegalProgramName(std::string_view program);
// The checks above as the first step of an operation named `function`: an illegal group gives
// 23 and an illegal question 22, each with the name as info.
bool CheckGroupName(const char* function, std::string_view group, TAVError& rec);
bool CheckQuestionNames(const char* function, std::string_view group, std::string_view question, TAVError& rec);

// ---- The repository ----
// Repository line: QTreeInfo, Templates, Types, question file, QNr, "0", group, ShortDesc,
// QProgType, joined by 0x01. Line breaks of the short description become blanks, so that
// one question stays one line.

// `lines` (created when absent) := one repository line for each question definition that can
// be read: every group directory of TOP/Groups with a legal name, in listing order, and in it
// every "*.xml" file in listing order. Definitions that cannot be read are skipped and the
// result stays true, with the error of the last one left in the record. Failures: 51 the
// groups directory cannot be listed, 50 a group cannot be listed.
bool BuildRepository(TText& lines, TAVError& rec);
// BuildRepository, saved as "repository.txt" in the working directory (65 when it cannot be
// saved).
bool CreateRepositoryCache(TAVError& rec);
// The repository lines of the questions that serve `tmpl` (or every question for "_ALL_")
// and, for a named template, of type `type` (or any type for "_ALL_"), in repository order,
// written as retrieved lines to a new unique file in WORK/Temp whose full name goes to
// `path`. Retrieved line: QTreeInfo, Templates and Types with 0x02 turned into ';', then the
// fields 4 to 9 of the repository line, joined by ':'. Lines of two fields or fewer are
// never selected. With `cache` 1 the lines come from "repository.txt" (64 when it cannot be
// loaded), otherwise from BuildRepository (whose record of a skipped definition stays).
// Failures: 56 the file cannot be made, 65 it cannot be written (it is deleted then), both
// with info "TEMPLATE, TYPE"; `path` is empty then.
bool RetrieveRepository(std::string_view tmpl, std::string_view type, int cache, std::string& path,
                        TAVError& rec);

// ---- Descriptions and versions ----

// The question's long description as one text line in a new unique file in WORK/Temp; its
// full name goes to `path`. Failures: 23 / 22 illegal names, the errors of GetComponentInfo,
// 56 the file cannot be made, 65 it cannot be written (it is deleted then).
bool GetQuestionLongDescription(std::string_view group, std::string_view question, std::string& path,
                                TAVError& rec);
// Version lines QUESTION:GROUP:VERSION in a new unique file in WORK/Temp, in listing order:
// group "_ALL_" takes every group directory with a legal name (51 when TOP/Groups cannot be
// listed) and every question in it whatever `question` says; question "_ALL_" takes every
// "*.xml" of the group (50 when it cannot be listed); otherwise the one question. Questions
// whose definition cannot be read are left out (the result stays true, the last such error
// stays in the record). Failures: 23 / 22 illegal names, 56, 65 (the file is deleted then).
bool GetAllVersions(std::string_view group, std::string_view question, std::string& path, TAVError& rec);

// ---- Installation ----

// Removes an installed question: the question file must exist (60); its definition is read;
// the program it names (q_prog_name) is deleted from the group when it exists (54), then the
// question file (54). A program name that is not a legal program file name (a path, or
// another question's ".xml") is never deleted. Failures: 23 / 22 illegal names.
bool UnInstall(std::string_view group, std::string_view question, TAVError& rec);

// ---- Time stamps ----

// The current local time as "%Y-%m-%d %H:%M:%S" followed by ".%03d" milliseconds.
void GetQuestionDateTimeStr(std::string& text);

}  // namespace tak
