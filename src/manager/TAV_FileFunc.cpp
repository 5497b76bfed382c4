// Directory trees, resource files, start-up environment and unique files; see TAV_FileFunc.h.
#include "manager/TAV_FileFunc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"

// The process environment as "NAME=value" strings, read by SaveStartupEnvironment.
extern char** environ;

namespace tak {

namespace {

// Process-wide settings of the manager library's two trees.
struct FileFuncState {
  std::string TopDir;   // absolute top directory, at most 255 characters
  std::string WorkDir;  // absolute work directory, at most 255 characters
};

// Both settings start empty and last for the process; every Build* function reads them at call
// time, so they must be stored through Init_TAV_Directories or Check_TAV_Directories before paths
// are built.
FileFuncState& State() {
  static FileFuncState s;
  return s;
}

void Join(const std::string& base, std::string_view a, std::string& out) {
  // Each wider overload calls the narrower one and adds '/' and one more part; `out` is
  // overwritten, so base "/t", "Groups", "g" gives "/t/Groups/g".
  out.reserve(base.size() + 1 + a.size());
  out.assign(base);
  out.push_back('/');
  out.append(a);
}

void Join(const std::string& base, std::string_view a, std::string_view b, std::string& out) {
  Join(base, a, out);
  out.push_back('/');
  out.append(b);
}

void Join(const std::string& base, std::string_view a, std::string_view b, std::string_view c, std::string& out) {
  Join(base, a, b, out);
  out.push_back('/');
  out.append(c);
}

// Makes `path` absolute and stores it with `set`. Refuses an absent path, an unknown working
// directory and a result beyond the setting's 255 characters.
bool StoreAbsolute(const char* path, bool (*set)(std::string_view), OSError& err) {
  std::string abs;
  // A null or empty path and a failed absolute-path look-up are all reported as ENOENT, naming the
  // path or "NULL" when none was given.
  if (path == nullptr || *path == '\0' || !__GetAbsPath(path, abs)) {
    SetOSError(ENOENT, path != nullptr && *path != '\0' ? path : "NULL", err);
    return false;
  }
  // `set` refuses only a result longer than the limit, so this failure is reported as
  // ENAMETOOLONG.
  if (!set(abs)) {
    SetOSError(ENAMETOOLONG, abs.c_str(), err);
    return false;
  }
  return true;
}

bool SetBoth(const char* top, const char* work, OSError& err) {
  // The top is stored before the work directory is tried, so a failing work directory leaves the
  // new top in place; a failing top leaves the work directory untouched.
  return StoreAbsolute(top, SetTAVTopDir, err) && StoreAbsolute(work, SetTAVWorkDir, err);
}

// The fifteen directories of the trees in the order in which they are created and checked.
void AllDirectories(std::string (&dirs)[15]) {
  // Each tree's root comes before its subdirectories, and Groups (1) before its two children (8,
  // 9), so working in index order reaches every parent before its children.
  dirs[0] = GetTAVTopDir();
  BuildGroupDir(dirs[1]);
  BuildInterfaceDir(dirs[2]);
  BuildTemplateDir(dirs[3]);
  BuildProfileDir(dirs[4]);
  BuildBinDir(dirs[5]);
  BuildRelationsDir(dirs[6]);
  BuildDtdDir(dirs[7]);
  BuildGroupLibOsDir(dirs[8]);
  BuildGroupIncludeDir(dirs[9]);
  dirs[10] = GetTAVWorkDir();
  BuildLockDir(dirs[11]);
  BuildOutputDir(dirs[12]);
  BuildLogDir(dirs[13]);
  BuildTempDir(dirs[14]);
}

bool SetDir(std::string& field, std::string_view path) {
  // A refused path leaves the previous setting unchanged.
  if (path.size() > kTAVDirMax) return false;
  field.assign(path);
  return true;
}

unsigned long TimeoutFromEnvironment(const char* key, unsigned long fallback) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') return fallback;
  // Base 0 accepts decimal, "0x" hex and leading-zero octal; a value with no digits gives 0, not
  // the fallback, which applies only to an unset or empty variable.
  return std::strtoul(value, nullptr, 0);
}

}  // namespace

// ---- The two settings ----

bool SetTAVTopDir(std::string_view path) { return SetDir(State().TopDir, path); }
bool SetTAVWorkDir(std::string_view path) { return SetDir(State().WorkDir, path); }
const std::string& GetTAVTopDir() { return State().TopDir; }
const std::string& GetTAVWorkDir() { return State().WorkDir; }

void ResetTAVDirectories() {
  State().TopDir.clear();
  State().WorkDir.clear();
}

// ---- Directories ----

void BuildGroupDir(std::string& out) { Join(GetTAVTopDir(), "Groups", out); }
void BuildGroupLibOsDir(std::string& out) { Join(GetTAVTopDir(), "Groups", "lib_os_unix", out); }
void BuildGroupIncludeDir(std::string& out) { Join(GetTAVTopDir(), "Groups", "include", out); }
void BuildInterfaceDir(std::string& out) { Join(GetTAVTopDir(), "Interfaces", out); }
void BuildTemplateDir(std::string& out) { Join(GetTAVTopDir(), "Templates", out); }
void BuildProfileDir(std::string& out) { Join(GetTAVTopDir(), "Profiles", out); }
void BuildBinDir(std::string& out) { Join(GetTAVTopDir(), "Bin", out); }
void BuildRelationsDir(std::string& out) { Join(GetTAVTopDir(), "Relations", out); }
void BuildDtdDir(std::string& out) { Join(GetTAVTopDir(), "Dtd", out); }
void BuildLockDir(std::string& out) { Join(GetTAVWorkDir(), "Locks", out); }
void BuildOutputDir(std::string& out) { Join(GetTAVWorkDir(), "Output", out); }
void BuildLogDir(std::string& out) { Join(GetTAVWorkDir(), "Log", out); }
void BuildTempDir(std::string& out) { Join(GetTAVWorkDir(), "Temp", out); }

// ---- File and subdirectory specifications ----

void BuildGroupDirSpec(std::string_view group, std::string& out) { Join(GetTAVTopDir(), "Groups", group, out); }

void BuildQuestionFSpec(std::string_view group, std::string_view question, std::string& out) {
  Join(GetTAVTopDir(), "Groups", group, question, out);
}

void BuildLockFileSpec(std::string_view output, std::string& out) {
  Join(GetTAVWorkDir(), "Locks", output, out);
  out.append(".lock");
}

void BuildTotalOutputDirSpec(std::string_view output, std::string& out) {
  Join(GetTAVWorkDir(), "Output", output, out);
}

void BuildOutputFSpec(std::string_view output, std::string_view file, std::string& out) {
  Join(GetTAVWorkDir(), "Output", output, file, out);
}

void BuildInterfaceFSpec(std::string_view file, std::string& out) { Join(GetTAVTopDir(), "Interfaces", file, out); }
void BuildRelationsFSpec(std::string& out) { Join(GetTAVTopDir(), "Relations", "relations.xml", out); }
void BuildIptRelationsFSpec(std::string& out) { Join(GetTAVTopDir(), "Relations", "ipt_relations.xml", out); }
void BuildDtdFSpec(std::string_view file, std::string& out) { Join(GetTAVTopDir(), "Dtd", file, out); }

void GetXmlOutputSettings(XmlOutputSettings& out) {
  BuildDtdDir(out.DtdDir);
  // Only the presence of each variable counts, not its value: even an empty value disables
  // conversion or keeps the ASCII files.
  out.ConvertToUtf8 = std::getenv(kDisableUtf8ConversionKey) == nullptr;
  out.KeepAsciiFiles = std::getenv(kKeepAsciiFilesKey) != nullptr;
}

void BuildTemplateFSpec(std::string_view name, std::string& iOut, std::string& dOut) {
  Join(GetTAVTopDir(), "Templates", name, iOut);
  // Both specs share one base; with top "/t" and name "x" they are "/t/Templates/x.i_tmpl" and
  // "/t/Templates/x.d_tmpl".
  dOut = iOut;
  iOut.append(".i_tmpl");
  dOut.append(".d_tmpl");
}

void BuildProfileFSpec(std::string_view name, std::string& iOut, std::string& dOut) {
  Join(GetTAVTopDir(), "Profiles", name, iOut);
  dOut = iOut;
  iOut.append(".i_prof");
  dOut.append(".d_prof");
}

void BuildBinFSpec(std::string_view file, std::string& out) { Join(GetTAVTopDir(), "Bin", file, out); }

// ---- Creating and checking the trees ----

bool Init_TAV_Directories(const char* top, const char* work, OSError& err) {
  // `err` is cleared first, so a successful call returns it empty.
  InitOSError(err);
  if (!SetBoth(top, work, err)) return false;
  std::string dirs[15];
  AllDirectories(dirs);
  OSError ignored;
  // Creation failures are ignored; the result reports only whether both settings were stored,
  // while Check_TAV_Directories tests the trees for write access.
  for (const std::string& dir : dirs) __ForceDirectories(dir.c_str(), ignored);
  return true;
}

bool Check_TAV_Directories(FILE* log, const char* top, const char* work) {
  OSError err;
  if (!SetBoth(top, work, err)) {
    if (log != nullptr) WriteOSError(log, err);
    return false;
  }
  std::string dirs[15];
  AllDirectories(dirs);
  bool ok = true;
  // All fifteen directories are checked even after a failure, so the log names every one without
  // write access; `err` is overwritten on each check.
  for (const std::string& dir : dirs) {
    if (!__CheckWriteAccess(dir.c_str(), err)) {
      if (log != nullptr) WriteOSError(log, err);
      ok = false;
    }
  }
  return ok;
}

// ---- Start-up environment ----

bool SaveStartupEnvironment(OSError& err) {
  InitOSError(err);
  std::string content;
  // Each entry "NAME=value" is stored as NAME, 0x02, value, 0x01; entries without '=' or with an
  // empty name are skipped. Example: "A=1" becomes "A", 0x02, "1", 0x01.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr || eq == *entry) continue;
    content.append(*entry, static_cast<std::size_t>(eq - *entry));
    content.push_back('\x02');
    content.append(eq + 1);
    content.push_back('\x01');
  }
  return __SaveDataToFile(kStartupEnvironmentFile, content.data(), content.size(), err);
}

// ---- Resource files ----

bool CreateResourceFile(const char* name, OSError& err) {
  InitOSError(err);
  if (name == nullptr || *name == '\0') {
    SetOSError(ENOENT, "NULL", err);
    return false;
  }
  // An existing file is left as it is and counts as success; only a new file gets the sample text.
  if (__FileExists(name)) return true;
  std::string base;
  ExtractFileName(name, base);
  // The base name is compared in lower case, so the sample lines depend only on the letters of the
  // name, not their case; any other name gets just the header line.
  LowerCase(base);
  std::string text = "# resource file\n";
  if (base == kTakResourceFile) {
    text += "# sample:\n";
    text += "#KEEP_ASCII_FILES=1\n";
    text += "#DISABLE_UTF8_CONVERSION=1\n";
    text += "#FORCE_OCI7_MODE=1\n";
    text += "#FORCE_ICONV_DEFAULT_CP=8859_1\n";
  } else if (base == kTavResourceFile) {
    text += "# sample:\n";
    text += "#TEST_CONNECTION_TIMEOUT=" + std::to_string(kDefaultTestConnectionTimeout) + "\n";
    text += "#CONNECTION_TIMEOUT=" + std::to_string(kDefaultConnectionTimeout) + "\n";
  }
  return __SaveDataToFile(name, text.data(), text.size(), err);
}

bool ReadResourceFile(const char* path, TText& lines, OSError& err) {
  InitOSError(err);
  TText file;
  // `lines` is initialised before loading, so after a later failure it holds only the entries
  // added up to that point.
  if (!TText__Init(lines) || !TText__Create(file)) {
    SetOSError(ENOMEM, path != nullptr ? path : "NULL", err);
    return false;
  }
  if (!TText__LoadFromFile(file, path, err)) return false;
  std::string name;
  std::string value;
  std::string entry;
  for (int32_t i = 0; i < file->Count; ++i) {
    const std::string& line = (*file)[i];
    if (IsCommentLine('#', line)) continue;
    const std::size_t eq = line.find('=');
    // Only lines with exactly one '=' are kept; comment lines and lines with none or several are
    // skipped without an error.
    if (eq == std::string::npos || line.find('=', eq + 1) != std::string::npos) continue;
    LRTrim(std::string_view(line).substr(0, eq), name);
    LRTrim(std::string_view(line).substr(eq + 1), value);
    // Name and value are trimmed and rejoined, so "  KEY = 5 " becomes "KEY=5".
    entry.assign(name).append("=").append(value);
    if (!TText__Add(lines, std::string_view(entry))) {
      SetOSError(ENOMEM, path, err);
      return false;
    }
  }
  return true;
}

unsigned long GetConnectionTimeout() {
  return TimeoutFromEnvironment(kConnectionTimeoutKey, kDefaultConnectionTimeout);
}

unsigned long GetTestConnectionTimeout() {
  return TimeoutFromEnvironment(kTestConnectionTimeoutKey, kDefaultTestConnectionTimeout);
}

// ---- Unique log and temporary files ----

bool CreateUniqueLogFile(const char* prefix, std::string& path, OSError& err) {
  std::string dir;
  BuildLogDir(dir);
  return __CreateUniqueFileSpec(dir.c_str(), prefix, ".log", path, err);
}

bool OpenUniqueLogFile(const char* prefix, LogFilePtr& stream, OSError& err) {
  // `stream` is emptied first, so every failing return leaves no open stream.
  stream.reset();
  std::string path;
  if (!CreateUniqueLogFile(prefix, path, err)) return false;
  stream.reset(std::fopen(path.c_str(), "w"));
  if (!stream) {
    // The fopen errno is recorded before __DeleteFile runs; the unique path is then passed to
    // __DeleteFile with its result ignored.
    SetOSError(errno, path.c_str(), err);
    OSError ignored;
    __DeleteFile(path.c_str(), ignored);
    return false;
  }
  return true;
}

bool CreateUniqueTempFile(const char* prefix, const char* suffix, std::string& path, OSError& err) {
  std::string dir;
  BuildTempDir(dir);
  return __CreateUniqueFileSpec(dir.c_str(), prefix, suffix, path, err);
}

}  // namespace tak
