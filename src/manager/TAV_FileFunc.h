// The two directory trees of the manager library and every path built from them.
//
// The top directory holds the installed, shared definitions (groups, interfaces, templates,
// profiles, relations and DTD files, programs); the work directory holds what the running
// system produces (locks, outputs, logs, temporary files). Every other module builds its
// paths through the operations here. The module also writes and reads the resource files,
// records the start-up environment and creates unique log and temporary files. Fallible
// operations return true (1) / false (0) and fill the OSError passed last, reset at entry.
// Single-threaded: the two settings are process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/Handles.h"
#include "base/TText.h"
#include "formats/TAV_XML.h"
#include "manager/TAV_Errors.h"

namespace tak {

// ---- Names and limits ----

inline constexpr std::size_t kTAVDirMax = 255;  // longest top or work directory (characters)

inline constexpr const char* kTakResourceFile = "tak_resource.txt";
inline constexpr const char* kTavResourceFile = "tav_resource.txt";
inline constexpr const char* kStartupEnvironmentFile = "StartupEnvironment";

// Keys of the resource files; their values reach the processes as environment variables.
inline constexpr const char* kKeepAsciiFilesKey = "KEEP_ASCII_FILES";
inline constexpr const char* kDisableUtf8ConversionKey = "DISABLE_UTF8_CONVERSION";
inline constexpr const char* kForceOci7ModeKey = "FORCE_OCI7_MODE";
inline constexpr const char* kForceIconvDefaultCpKey = "FORCE_ICONV_DEFAULT_CP";
inline constexpr const char* kTestConnectionTimeoutKey = "TEST_CONNECTION_TIMEOUT";
inline constexpr const char* kConnectionTimeoutKey = "CONNECTION_TIMEOUT";
inline constexpr unsigned long kDefaultTestConnectionTimeout = 120;  // seconds
inline constexpr unsigned long kDefaultConnectionTimeout = 240;      // seconds

// ---- Settings of the result documents ----

// The document writer's settings as this process has them: the DTD store of the top tree,
// and the two switches, each on when its variable is set to anything (even "").
void GetXmlOutputSettings(XmlOutputSettings& out);

// ---- The two settings ----

// Store a setting as given. A path longer than 255 characters is refused (false) and the
// setting is left as it was: a shortened path would name another directory.
bool SetTAVTopDir(std::string_view path);
bool SetTAVWorkDir(std::string_view path);
const std::string& GetTAVTopDir();
const std::string& GetTAVWorkDir();
// Both settings back to empty (for tests).
void ResetTAVDirectories();

// ---- Directories of the trees (cannot fail) ----

void BuildGroupDir(std::string& out);         // TOP/Groups
void BuildGroupLibOsDir(std::string& out);    // TOP/Groups/lib_os_unix
void BuildGroupIncludeDir(std::string& out);  // TOP/Groups/include
void BuildInterfaceDir(std::string& out);     // TOP/Interfaces
void BuildTemplateDir(std::string& out);      // TOP/Templates
void BuildProfileDir(std::string& out);       // TOP/Profiles
void BuildBinDir(std::string& out);           // TOP/Bin
void BuildRelationsDir(std::string& out);     // TOP/Relations
void BuildDtdDir(std::string& out);           // TOP/Dtd
void BuildLockDir(std::string& out);          // WORK/Locks
void BuildOutputDir(std::string& out);        // WORK/Output
void BuildLogDir(std::string& out);           // WORK/Log
void BuildTempDir(std::string& out);          // WORK/Temp

// ---- File and subdirectory specifications (cannot fail) ----
// Names are used as given: nothing is validated or escaped, no extension is added except
// the ones shown.

void BuildGroupDirSpec(std::string_view group, std::string& out);                              // TOP/Groups/GROUP
void BuildQuestionFSpec(std::string_view group, std::string_view question, std::string& out);  // .../GROUP/QUESTION
void BuildLockFileSpec(std::string_view output, std::string& out);          // WORK/Locks/NAME.lock
void BuildTotalOutputDirSpec(std::string_view output, std::string& out);    // WORK/Output/NAME
void BuildOutputFSpec(std::string_view output, std::string_view file, std::string& out);  // WORK/Output/NAME/FILE
void BuildInterfaceFSpec(std::string_view file, std::string& out);          // TOP/Interfaces/FILE
void BuildRelationsFSpec(std::string& out);                                 // TOP/Relations/relations.xml
void BuildIptRelationsFSpec(std::string& out);                              // TOP/Relations/ipt_relations.xml
void BuildDtdFSpec(std::string_view file, std::string& out);                // TOP/Dtd/FILE
// TOP/Templates/NAME.i_tmpl and TOP/Templates/NAME.d_tmpl
void BuildTemplateFSpec(std::string_view name, std::string& iOut, std::string& dOut);
// TOP/Profiles/NAME.i_prof and TOP/Profiles/NAME.d_prof
void BuildProfileFSpec(std::string_view name, std::string& iOut, std::string& dOut);
void BuildBinFSpec(std::string_view file, std::string& out);                // TOP/Bin/FILE

// ---- Creating and checking the trees ----

// Makes both paths absolute (relative to the working directory), stores them and creates
// every directory of the trees with missing parents, in this order: top, Groups, Interfaces,
// Templates, Profiles, Bin, Relations, Dtd, Groups/lib_os_unix, Groups/include, work, Locks,
// Output, Log, Temp. Failures to create are ignored (they surface at the first use of the
// directory). Fails only when a path cannot be stored: null or empty, the working directory
// unknown, or longer than 255 characters once absolute; then nothing is created.
bool Init_TAV_Directories(const char* top, const char* work, OSError& err);
// Sets the two settings as Init_TAV_Directories does, then checks write access to each of
// the fifteen directories in the same order. Every failure writes an OS error line to `log`
// (when it is open) and the check goes on; false when any failed.
bool Check_TAV_Directories(FILE* log, const char* top, const char* work);

// ---- Start-up environment ----

// Writes "StartupEnvironment" in the working directory (truncating): for every environment
// entry with "=" after its first character, name, 0x02, value, 0x01; no line breaks.
bool SaveStartupEnvironment(OSError& err);

// ---- Resource files ----

// When no file `name` exists, writes a commented sample: "# resource file", then for a file
// whose name part is tak_resource.txt or tav_resource.txt (any case) "# sample:" and one
// commented line per key. An existing file is left untouched and counts as success.
bool CreateResourceFile(const char* name, OSError& err);
// Clears `lines` (creating the text when absent) and adds NAME=VALUE, blanks trimmed around
// both, for every line that is not a comment ("#" as its first non-blank) and holds exactly
// one "=". Other lines are skipped. False only when the file cannot be loaded.
bool ReadResourceFile(const char* path, TText& lines, OSError& err);
// The two time-outs (seconds) from the environment: unsigned with automatic base ("0x"
// hexadecimal, leading "0" octal); unset or empty gives the default (240 / 120).
unsigned long GetConnectionTimeout();
unsigned long GetTestConnectionTimeout();

// ---- Unique log and temporary files ----
// Names: DIR/PREFIX + "%Y%m%d%H%M%S" + "_NNN" + SUFFIX, NNN from 000 (__CreateUniqueFileSpec:
// when 000..500 of a second are all taken, the next name is one of the next second).

using LogFilePtr = UniqueFile;

// An empty file in WORK/Log with suffix ".log"; `path` its full name.
bool CreateUniqueLogFile(const char* prefix, std::string& path, OSError& err);
// The same, opened for writing. On failure `stream` is empty (and no file is left behind
// when only the open failed).
bool OpenUniqueLogFile(const char* prefix, LogFilePtr& stream, OSError& err);
// An empty file in WORK/Temp; `path` its full name.
bool CreateUniqueTempFile(const char* prefix, const char* suffix, std::string& path, OSError& err);

}  // namespace tak
