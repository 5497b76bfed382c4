// The question repository: reading question definitions and listing the installed questions.
//
// A question is a scrambled question-definition document TOP/Groups/GROUP/QUESTION.xml; this
// module reads one into the info header (used by the component server to run the question),
// builds the repository (one line per installed question) and its cache file, filters it by
// template and type, lists question versions and long descriptions into temporary files,
// installs questions from tar archives and uninstalls them. It is also the maintenance
// interface of everything installed under the top directory: groups, question files, program
// files, DTD files and the two relations files (list, create, delete, read, write; in
// TAV_ReposFunc_maint.cpp). Operations return true (1) / false (0) and fill the TAV error
// record passed last, reset at entry (Install excepted), in their own operation name.
// Single-threaded (the XML layer's open document list is process-wide).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Program types of the Informix component. An SQL question's query file and an OS script
// question's scripts are stored scrambled and unscrambled when they run (the scripts into the
// working directory); an OS binary question runs its program straight from the group
// directory, found on PATH, so that program is stored plain and executable.
inline constexpr const char* kProgTypeSql = "informix_sql";
inline constexpr const char* kProgTypeOsBin = "informix_os_bin";
inline constexpr const char* kProgTypeOsScript = "informix_os_script";
// Permissions of a program stored in the form it runs in.
inline constexpr unsigned kRunnableProgramMode = 0770;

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

// The program files a question runs straight from its group directory: for an
// informix_os_bin question its q_prog_name and q_sub_prog_name entries (blanks trimmed,
// empty ones left out); none for the other program types.
std::vector<std::string> RunnableProgramsOf(const InfoHeader& header);

// Installs question QUESTION of group GROUP from the tar archive `archive`: the names are
// checked (23, 22), the archive is extracted into a scratch directory of WORK/Temp (the tar
// reader refuses members with an absolute name, a ".." component or a path through a
// symbolic link, so nothing lands outside it), and its members must be files of one level
// with legal question or program names (22 naming the member) among which QUESTION is (60).
// Every question definition of the archive must read back as one (the errors of
// GetComponentInfo; a scrambled one is read unscrambled under its own name, which is the name
// it is stored under). Then TOP/Groups/GROUP is created with missing parents when absent (29)
// and the members are stored, programs first: a plain definition through PutQuestion; a
// scrambled one (an installed group's file, told by the mark of its first bytes) as it is;
// the programs that an informix_os_bin definition of the archive runs (RunnableProgramsOf)
// through PutRunnableProgram, plain and executable; every other program through PutProgram
// (scrambled, or as it is when it is scrambled already). A tar error, or a member that is no
// plain file, gives 27 with info "TarError:%d [GROUP, QUESTION, ARCHIVE]". The scratch
// directory is removed in any case. The record is only written on failure.
bool Install(std::string_view group, std::string_view question, const char* archive, TAVError& rec);

// ---- Maintenance of the installed files ----
// Groups are the directories of TOP/Groups; a group holds question files (".xml") and program
// files (any other extension). Name lists go to a new unique file in WORK/Temp, one name per
// line, sorted, whose full name goes to `path` (56 when it cannot be made, 65 when it cannot
// be written). Listing a directory that cannot be read gives 51 with the directory as info.
// Content from outside is stored B-scrambled under its own file name; XML content only after
// its DTD check (CheckXmlData: 24 with the XML cause and the refused file as info). A put
// writes a new file beside the old one and renames it over it, so a failed put leaves the old
// file as it was; a replaced file keeps its permissions.

// The group directories with legal names (others are skipped silently).
bool ExistingGroups(std::string& path, TAVError& rec);
// A new group directory, with missing parents. One that exists already is 29 with OS error 17.
bool CreateGroup(std::string_view group, TAVError& rec);
// Deletes every file of the group, then its directory; any failure is 30 with the OS cause (a
// group holding a subdirectory loses its files and then fails).
bool DeleteGroup(std::string_view group, TAVError& rec);

// The group's question files ("*.xml" with legal question names).
bool ExistingQuestions(std::string_view group, std::string& path, TAVError& rec);
// ".xml" is appended to QUESTION unless its extension is "xml" (q1 -> q1.xml, q1.XML ->
// q1.XML.xml); the file must not exist (61). The new file is the smallest document that
// TOP/Dtd/question.dtd accepts, with the DTD (CR LF turned into LF) as its internal subset, or
// the DTD file itself when that already is a whole document; 64 the DTD cannot be loaded, 65
// the file cannot be written.
bool CreateQuestion(std::string_view group, std::string_view question, TAVError& rec);
bool DeleteQuestion(std::string_view group, std::string_view question, TAVError& rec);  // 54
// The question file's full name when it exists (60).
bool GetQuestion(std::string_view group, std::string_view question, std::string& path,
                 TAVError& rec);
// DTD check, then the question file is written (65).
bool PutQuestion(std::string_view group, std::string_view question, const char* data,
                 std::size_t length, TAVError& rec);

// The group's program files (legal names whose extension is not "xml").
bool ExistingPrograms(std::string_view group, std::string& path, TAVError& rec);
// An empty program file of type `progtype` (decimal text): 1 a shell script, ".sh" appended
// unless the extension is "sh", permissions 0770 (32; the file is removed again); 2 a plain
// file; 3 a file made through the code-page-819 file operation. Any other type is 31 with the
// text as info and nothing is created. The file must not exist (61); 56 when it cannot be
// made.
bool CreateProgram(std::string_view group, std::string_view program, std::string_view progtype,
                   TAVError& rec);
bool DeleteProgram(std::string_view group, std::string_view program, TAVError& rec);  // 54
bool GetProgram(std::string_view group, std::string_view program, std::string& path,
                TAVError& rec);  // 60
// The program file is written (65); no content check.
bool PutProgram(std::string_view group, std::string_view program, const char* data,
                std::size_t length, TAVError& rec);
// The program file is written in the form an informix_os_bin question runs it: plain (data
// that is B-scrambled is unscrambled under the program's name first) with the permissions
// kRunnableProgramMode, whatever the replaced file had. Errors 23, 22, 65 (with the OS cause;
// the old file stays as it was). No content check.
bool PutRunnableProgram(std::string_view group, std::string_view program, const char* data,
                        std::size_t length, TAVError& rec);

// The DTD files of TOP/Dtd ("*.dtd" with legal names).
bool ExistingDtds(std::string& path, TAVError& rec);
// ".dtd" is appended unless the extension is "dtd"; the file must not exist (61); an empty
// file (56).
bool CreateDtd(std::string_view name, TAVError& rec);
bool DeleteDtd(std::string_view name, TAVError& rec);                                     // 54
bool GetDtd(std::string_view name, std::string& path, TAVError& rec);                     // 60
bool PutDtd(std::string_view name, const char* data, std::size_t length, TAVError& rec);  // 65

// The full name of TOP/Relations/relations.xml (ipt_relations.xml). A file that does not
// exist yet is first created as the smallest document that TOP/Dtd/relations.dtd
// (ipt_relations.dtd) accepts, as CreateQuestion does; a second call finds it.
bool GetRelations(std::string& path, TAVError& rec);
bool GetIptRelations(std::string& path, TAVError& rec);
// DTD check, then the relations file is written (65 with the file as info).
bool PutRelations(const char* data, std::size_t length, TAVError& rec);
bool PutIptRelations(const char* data, std::size_t length, TAVError& rec);

// ---- Time stamps ----

// The current local time as "%Y-%m-%d %H:%M:%S" followed by ".%03d" milliseconds.
void GetQuestionDateTimeStr(std::string& text);

}  // namespace tak
