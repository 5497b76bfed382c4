// The output store: lock files, the current output, packing, lists and clean-ups.
#include "manager/TAV_Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "base/TStrings.h"
#include "commlib/ls_tar.h"
#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/ExtLibXml.h"
#include "manager/TAV_Events.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Service.h"

namespace tak {

namespace {

// The current output of this process.
struct OutputState {
  bool opened = false;  // an output is open and this process holds its lock
  std::string name;     // its bare name
  std::string dir;      // WORK/Output/NAME
};

OutputState& State() {
  static OutputState state;
  return state;
}

std::string Str(std::string_view s) { return std::string(s); }

// Releases a lock taken by a transient operation on every path; a failed release does not
// overwrite the record of the operation.
class TransientLock {
 public:
  explicit TransientLock(std::string_view name) : name_(name) {}
  TransientLock(const TransientLock&) = delete;
  TransientLock& operator=(const TransientLock&) = delete;
  ~TransientLock() {
    if (!held_) return;
    TAVError ignored;
    UnLockOutput(name_, "TransientLock", ignored);
  }
  bool Take(std::string_view caller, TAVError& rec) {
    held_ = LockOutput(name_, caller, rec);
    return held_;
  }
  // The lock outlives this object (it now belongs to the open output).
  void Keep() { held_ = false; }

 private:
  std::string name_;
  bool held_ = false;
};

bool CheckName(std::string_view name, std::string_view caller, TAVError& rec) {
  if (IsLegalOutputName(name)) return true;
  SetTAVError(caller, TAV_ERR_ILLEGAL_OUTPUT_NAME, Str(name).c_str(), rec);
  return false;
}

std::string BareName(const std::string& spec) {
  const auto slash = spec.rfind('/');
  return slash == std::string::npos ? spec : spec.substr(slash + 1);
}

// A file operation that the delete retry rule repeats.
template <class Op>
bool DeleteWithRetry(Op op, bool missingIsDone, OSError& err) {
  for (int waits = 0;; ++waits) {
    if (op(err)) return true;
    if (missingIsDone && err.Code == ENOENT) return true;
    if ((err.Code != EACCES && err.Code != EEXIST) || waits == kDeleteRetryWaits) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kDeleteRetryWaitMs));
  }
}

// The sorted status lines of the regular files directly in `dir`.
bool BuildStatusLines(std::string_view caller, const std::string& dir, std::vector<std::string>& lines,
                      TAVError& rec) {
  lines.clear();
  OSError os;
  TStrings files;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), "*.*", files, os)) {
    return FailWithOSError(os, caller, TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
  }
  for (const std::string& spec : files) {
    struct stat st {};
    if (stat(spec.c_str(), &st) != 0) return FailWithErrno(errno, caller, TAV_ERR_GET_FILE_STATUS, spec.c_str(), rec);
    if (!S_ISREG(st.st_mode)) return FailWithErrno(EINVAL, caller, TAV_ERR_GET_FILE_STATUS, spec.c_str(), rec);
    std::string line;
    ConvertToTAVDateTime(st.st_mtime, 0, line);
    line += kStatusFieldSep;
    line += BareName(spec);
    line += kStatusFieldSep;
    line += std::to_string(static_cast<unsigned long long>(st.st_size));
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return true;
}

// Writes `lines` (each ending in a line break) to a new unique file in WORK/Temp.
bool SaveLinesToTempFile(std::string_view caller, const std::vector<std::string>& lines,
                         std::string& path, TAVError& rec) {
  path.clear();
  OSError os;
  std::string spec;
  if (!CreateUniqueTempFile("", ".txt", spec, os)) {
    return FailWithOSError(os, caller, TAV_ERR_TOUCH_FILE, spec.c_str(), rec);
  }
  std::string data;
  for (const auto& line : lines) (data += line) += '\n';
  if (!__SaveDataToFile(spec.c_str(), data.data(), data.size(), os)) {
    OSError ignored;
    __DeleteFile(spec.c_str(), ignored);
    return FailWithOSError(os, caller, TAV_ERR_SAVE_FILE, spec.c_str(), rec);
  }
  path = spec;
  return true;
}

// Deletes the files of `dir` matching `mask` whose modification time lies more than `age`
// seconds before now.
bool DeleteOldFiles(std::string_view caller, const std::string& dir, const char* mask, long age,
                    TAVError& rec) {
  InitTAVError(rec);
  OSError os;
  TStrings files;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), mask, files, os)) {
    return FailWithOSError(os, caller, TAV_ERR_GENERATE_FILE_LIST, "", rec);
  }
  const std::time_t now = std::time(nullptr);
  for (const std::string& spec : files) {
    struct stat st {};
    if (stat(spec.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile by another process
      return FailWithErrno(errno, caller, TAV_ERR_GET_FILE_STATUS, spec.c_str(), rec);
    }
    if (static_cast<long long>(now) - static_cast<long long>(st.st_mtime) <= age) continue;
    if (!__DeleteFile(spec.c_str(), os) && os.Code != ENOENT) {
      return FailWithOSError(os, caller, TAV_ERR_DELETE_FILE, spec.c_str(), rec);
    }
  }
  return true;
}

// Opens `name` as the current output; `create` decides whether the directory is new.
bool TakeOutput(std::string_view caller, std::string_view name, bool create, TAVError& rec) {
  InitTAVError(rec);
  if (!CheckName(name, caller, rec)) return false;
  if (State().opened) {
    SetTAVError(caller, TAV_ERR_OUTPUT_DIRECTORY_ALREADY_OPENED, State().name.c_str(), rec);
    return false;
  }
  TransientLock lock(name);
  if (!lock.Take(caller, rec)) return false;
  std::string dir, parent;
  BuildTotalOutputDirSpec(name, dir);
  BuildOutputDir(parent);
  OSError os;
  if (create) {
    if (!__ForceDirectories(parent.c_str(), os)) {
      return FailWithOSError(os, caller, TAV_ERR_CREATE_OUTPUT_DIRECTORY, dir.c_str(), rec);
    }
    // mkdir itself refuses an existing name, so an output is never created twice.
    if (mkdir(dir.c_str(), kDirMode) != 0) {
      return FailWithErrno(errno, caller, TAV_ERR_CREATE_OUTPUT_DIRECTORY, dir.c_str(), rec);
    }
  } else if (!__DirExists(dir.c_str())) {
    return FailWithErrno(ENOENT, caller, TAV_ERR_OPEN_OUTPUT_DIRECTORY, dir.c_str(), rec);
  }
  // The lock is kept until CloseOutput.
  lock.Keep();
  State().opened = true;
  State().name = Str(name);
  State().dir = dir;
  return true;
}

}  // namespace

bool IsLegalOutputName(std::string_view name) { return IsLegalFileName(name) && IsPlainFileName(name); }

// ---- Locks ----

bool LockOutput(std::string_view name, std::string_view caller, TAVError& rec) {
  InitTAVError(rec);
  std::string spec, dir;
  BuildLockFileSpec(name, spec);
  BuildLockDir(dir);
  OSError os;
  __ForceDirectories(dir.c_str(), os);  // a missing Locks directory shows in the create below
  if (!__CreateLockFile(spec.c_str(), os)) {
    return FailWithOSError(os, caller, TAV_ERR_LOCK_OUTPUT_DIRECTORY, Str(name).c_str(), rec);
  }
  return true;
}

bool UnLockOutput(std::string_view name, std::string_view caller, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  BuildLockFileSpec(name, spec);
  OSError os;
  if (!__DeleteLockFile(spec.c_str(), os)) {
    return FailWithOSError(os, caller, TAV_ERR_UNLOCK_OUTPUT_DIRECTORY, Str(name).c_str(), rec);
  }
  return true;
}

void UnLockCurrentOutput() {
  if (!State().opened) return;
  TAVError ignored;
  UnLockOutput(State().name, "UnLockCurrentOutput", ignored);
  State() = OutputState{};
}

// ---- The current output ----

bool OutputDirOpened() { return State().opened; }

bool GetCurrentOutputName(std::string& name) {
  name = State().opened ? State().name : std::string();
  return State().opened;
}

bool GetCurrentOutputDirSpec(std::string& path) {
  path = State().opened ? State().dir : std::string();
  return State().opened;
}

void ResetOutputStateForTest() { State() = OutputState{}; }

// ---- Creating, opening, closing, deleting ----

bool CreateOutput(std::string_view name, TAVError& rec) { return TakeOutput("CreateOutput", name, true, rec); }

bool OpenOutput(std::string_view name, TAVError& rec) { return TakeOutput("OpenOutput", name, false, rec); }

bool CloseOutput(std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (!CheckName(name, "CloseOutput", rec)) return false;
  if (!State().opened) {
    SetTAVError("CloseOutput", TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, Str(name).c_str(), rec);
    return false;
  }
  if (State().name != name) {
    SetTAVError("CloseOutput", TAV_ERR_NAME_NOT_CURRENT_OUTPUT_NAME, Str(name).c_str(), rec);
    return false;
  }
  const bool unlocked = UnLockOutput(name, "CloseOutput", rec);
  State() = OutputState{};  // closed either way: a lock that is gone is not held any more
  return unlocked;
}

bool CreateUniqueOutput(std::string& name, TAVError& rec) {
  InitTAVError(rec);
  name.clear();
  std::string dir, spec;
  BuildOutputDir(dir);
  OSError os;
  if (!__ForceDirectories(dir.c_str(), os) ||
      !__CreateUniqueDirSpec(dir.c_str(), kUniqueOutputPrefix, "", spec, os)) {
    return FailWithOSError(os, "CreateUniqueOutput", TAV_ERR_CREATE_UNIQUE_OUTPUT_DIRECTORY, dir.c_str(),
                           rec);
  }
  name = BareName(spec);
  return true;
}

bool DeleteOutput(std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (!CheckName(name, "DeleteOutput", rec)) return false;
  TransientLock lock(name);
  if (!lock.Take("DeleteOutput", rec)) return false;
  std::string dir;
  BuildTotalOutputDirSpec(name, dir);
  OSError os;
  TStrings files;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), "", files, os)) {
    return FailWithOSError(os, "DeleteOutput", TAV_ERR_DELETE_OUTPUT_DIRECTORY, dir.c_str(), rec);
  }
  for (const std::string& spec : files) {
    if (!DeleteWithRetry([&](OSError& e) { return __DeleteFile(spec.c_str(), e); }, true, os)) {
      return FailWithOSError(os, "DeleteOutput", TAV_ERR_DELETE_OUTPUT_DIRECTORY, spec.c_str(), rec);
    }
  }
  if (!DeleteWithRetry([&](OSError& e) { return __RemoveDirectory(dir.c_str(), e); }, false, os)) {
    return FailWithOSError(os, "DeleteOutput", TAV_ERR_DELETE_OUTPUT_DIRECTORY, dir.c_str(), rec);
  }
  return true;
}

// ---- Packing ----

namespace {

// The archive a pack builds beside Output.tar. Its name has none of the extensions a pack
// takes, so it never becomes a member; one that exists when a pack starts was left by a pack
// that died (the lock keeps every other process out) and is replaced.
constexpr const char* kPackPartSuffix = ".part";

bool FailPack(int code, std::string_view name, const std::string& archive, const OSError* os, TAVError& rec) {
  char info[1024];
  std::snprintf(info, sizeof info, "TarError:%d [%s, %s]", code, Str(name).c_str(), archive.c_str());
  if (os != nullptr) return FailWithOSError(*os, "PackOutput", TAV_ERR_TAR_FILES, info, rec);
  SetTAVError("PackOutput", TAV_ERR_TAR_FILES, info, rec);
  return false;
}

// fsync(2) of a file or directory by name.
bool SyncPath(const std::string& path, int flags, OSError& os) {
  UniqueFd fd(OpenFd(path.c_str(), flags));
  if (!fd.valid() || RetryOnEintr([&] { return ::fsync(fd.get()); }) != 0) {
    SetOSError(errno, path.c_str(), os);
    return false;
  }
  return true;
}

// Makes `archive` the old archive (when there is one) followed by the files of `pack`, all or
// nothing: the new archive is written as a copy beside the old one, synced, renamed over it and
// the directory synced. On failure the old archive is untouched, byte for byte, and the copy
// is gone.
bool ReplaceArchiveWithAppended(int trace, std::string_view name, const std::string& dir, const std::string& archive,
                                const std::vector<std::string>& pack, TAVError& rec) {
  ScopedFile part;
  const std::string partSpec = archive + kPackPartSuffix;
  OSError os;
  if (::unlink(partSpec.c_str()) != 0 && errno != ENOENT) {
    SetOSError(errno, partSpec.c_str(), os);
    return FailPack(TAR_OUTPUT, name, archive, &os, rec);
  }
  part.Path = partSpec;
  // Question programs write into the output: an Output.tar or a member that is a symbolic
  // link (or anything but a regular file) would make the pack read or write elsewhere.
  const auto notRegular = [&](const std::string& spec, bool mayBeAbsent) {
    struct stat st {};
    if (::lstat(spec.c_str(), &st) == 0 ? S_ISREG(st.st_mode) : mayBeAbsent && errno == ENOENT) return false;
    SetOSError(EINVAL, spec.c_str(), os);
    OverruleOSErrMess("not a regular file of the output", os);
    return true;
  };
  if (notRegular(archive, true)) return FailPack(TAR_UNSUPPORTED, name, archive, &os, rec);
  for (const std::string& spec : pack) {
    if (notRegular(spec, false)) return FailPack(TAR_UNSUPPORTED, name, archive, &os, rec);
  }
  struct stat old {};
  if (::stat(archive.c_str(), &old) == 0) {
    if (!__CopyFile(archive.c_str(), partSpec.c_str(), os) || !__ChMod(partSpec.c_str(), old.st_mode & 07777, os)) {
      return FailWithOSError(os, "PackOutput", TAV_ERR_COPY_FILE, archive.c_str(), rec);
    }
  } else if (errno != ENOENT) {
    SetOSError(errno, archive.c_str(), os);
    return FailPack(TAR_OUTPUT, name, archive, &os, rec);
  }
  std::vector<const char*> names;
  for (const auto& spec : pack) names.push_back(spec.c_str());
  names.push_back(nullptr);
  TarInit("PackOutput", nullptr, trace, nullptr);
  // Every code but 0 fails the pack, "some files skipped" (an empty document) and "a name
  // too long for the header" included: what was appended before stays in the copy only.
  const int code = TarAppend(partSpec.c_str(), names.data());
  if (code != TAR_OK) return FailPack(code, name, archive, nullptr, rec);
  if (!SyncPath(partSpec, O_WRONLY, os)) return FailPack(TAR_WRITE, name, archive, &os, rec);
  if (::rename(partSpec.c_str(), archive.c_str()) != 0) {
    SetOSError(errno, archive.c_str(), os);
    return FailPack(TAR_WRITE, name, archive, &os, rec);
  }
  part.Path.clear();  // it is the archive now
  // The rename itself must be on disk before the packed files go.
  if (!SyncPath(dir, O_RDONLY | O_DIRECTORY, os)) return FailPack(TAR_WRITE, name, archive, &os, rec);
  return true;
}

}  // namespace

bool PackOutput(int trace, std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  if (!CheckName(name, "PackOutput", rec)) return false;
  TransientLock lock(name);
  if (!lock.Take("PackOutput", rec)) return false;
  std::string dir, archive;
  BuildTotalOutputDirSpec(name, dir);
  BuildOutputFSpec(name, kOutputTarFile, archive);
  std::vector<std::string> pack, discard;
  OSError os;
  TStrings files;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), "*.xml", files, os)) {
    return FailWithOSError(os, "PackOutput", TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
  }
  for (const std::string& spec : files) pack.push_back(spec);
  for (const char* mask : {"*.eref", "*.bref"}) {
    if (!__GenerateOneLevelFileListOk(dir.c_str(), mask, files, os)) {
      return FailWithOSError(os, "PackOutput", TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
    }
    for (const std::string& spec : files) {
      struct stat st {};
      if (stat(spec.c_str(), &st) != 0) return FailWithErrno(errno, "PackOutput", TAV_ERR_GET_FILE_SIZE, spec.c_str(), rec);
      (st.st_size > 0 ? pack : discard).push_back(spec);
    }
  }
  if (!pack.empty() && !ReplaceArchiveWithAppended(trace, name, dir, archive, pack, rec)) return false;
  // Only now that the archive holding them is on disk do the packed files go.
  for (const auto* list : {&pack, &discard}) {
    for (const auto& spec : *list) {
      if (!__DeleteFile(spec.c_str(), os)) return FailWithOSError(os, "PackOutput", TAV_ERR_DELETE_FILE, spec.c_str(), rec);
    }
  }
  return true;
}

bool GetOutput(int trace, std::string_view name, std::string& path, TAVError& rec) {
  path.clear();
  if (!PackOutput(trace, name, rec)) return false;
  BuildOutputFSpec(name, kOutputTarFile, path);
  return true;
}

// ---- Sizes, status lines and lists ----

void ConvertToTAVDateTime(std::time_t time, int milliseconds, std::string& text) {
  std::tm tm {};
  localtime_r(&time, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d;%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", milliseconds);
  text = buf;
}

bool GetSizeOutput(std::string_view name, std::string& size, TAVError& rec) {
  InitTAVError(rec);
  size = "0";
  if (!CheckName(name, "GetSizeOutput", rec)) return false;
  std::string dir;
  BuildTotalOutputDirSpec(name, dir);
  OSError os;
  TStrings files;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), "*.*", files, os)) {
    return FailWithOSError(os, "GetSizeOutput", TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
  }
  unsigned long long total = 0;
  for (const std::string& spec : files) {
    struct stat st {};
    if (stat(spec.c_str(), &st) != 0) return FailWithErrno(errno, "GetSizeOutput", TAV_ERR_GET_FILE_SIZE, spec.c_str(), rec);
    total += static_cast<unsigned long long>(st.st_size);
  }
  size = std::to_string(total);
  return true;
}

namespace {

// The checked name's sorted status lines, the record reset first.
bool StatusLinesOf(std::string_view caller, std::string_view name, std::vector<std::string>& lines, TAVError& rec) {
  InitTAVError(rec);
  lines.clear();
  if (!CheckName(name, caller, rec)) return false;
  std::string dir;
  BuildTotalOutputDirSpec(name, dir);
  return BuildStatusLines(caller, dir, lines, rec);
}

}  // namespace

bool GetStatusOutput(std::string_view name, std::string& path, TAVError& rec) {
  path.clear();
  std::vector<std::string> lines;
  return StatusLinesOf("GetStatusOutput", name, lines, rec) && SaveLinesToTempFile("GetStatusOutput", lines, path, rec);
}

bool GetStatusLatestFile(std::string_view name, std::string& line, TAVError& rec) {
  line.clear();
  std::vector<std::string> lines;
  if (!StatusLinesOf("GetStatusLatestFile", name, lines, rec)) return false;
  if (!lines.empty()) line = lines.back();
  return true;
}

bool ExistingOutput(std::string& path, TAVError& rec) {
  InitTAVError(rec);
  path.clear();
  std::string dir;
  BuildOutputDir(dir);
  OSError os;
  TStrings dirs;
  if (!__GenerateOneLevelDirListOk(dir.c_str(), "*.*", dirs, os)) {
    return FailWithOSError(os, "ExistingOutput", TAV_ERR_GENERATE_DIR_LIST, dir.c_str(), rec);
  }
  std::vector<std::string> names;
  for (const std::string& spec : dirs) names.push_back(BareName(spec));
  std::sort(names.begin(), names.end());
  return SaveLinesToTempFile("ExistingOutput", names, path, rec);
}

// ---- Clean-ups ----

bool DeleteLogFiles(long age, TAVError& rec) {
  std::string dir;
  BuildLogDir(dir);
  return DeleteOldFiles("DeleteLogFiles", dir, "*.log", age, rec);
}

bool DeleteTempFiles(long age, TAVError& rec) {
  std::string dir;
  BuildTempDir(dir);
  return DeleteOldFiles("DeleteTempFiles", dir, "*.*", age, rec);
}

bool DeleteLockFiles(long age, TAVError& rec) {
  std::string dir;
  BuildLockDir(dir);
  return DeleteOldFiles("DeleteLockFiles", dir, "*.lock", age, rec);
}

// ---- The latest service document ----

bool IsLegalKWServiceName(std::string_view service) {
  static constexpr std::string_view kSuffix = ".xml";
  const std::string_view prefix = kServiceFilePrefix;
  return IsLegalFileName(service) && IsPlainFileName(service) &&
         service.size() > prefix.size() + kSuffix.size() && service.substr(0, prefix.size()) == prefix &&
         service.substr(service.size() - kSuffix.size()) == kSuffix;
}

bool GetLatestKWServiceName(std::string_view name, std::string& service, bool lock, TAVError& rec) {
  static constexpr const char* kFn = "GetLatestKWServiceName";
  InitTAVError(rec);
  service.clear();
  if (!CheckName(name, kFn, rec)) return false;
  TransientLock held(name);
  if (lock && !held.Take(kFn, rec)) return false;
  std::string spec;
  BuildOutputFSpec(name, kLatestKWServiceFile, spec);
  const auto refuse = [&](const char* problem) {
    SetTAVError(kFn, TAV_ERR_NO_LATEST_XML_SERVICE_FILE, (spec + ": " + problem).c_str(), rec);
    return false;
  };
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  if (!__LoadDataFromFile(spec.c_str(), data, size, os)) return refuse("cannot be read");
  std::string text(data.data(), size);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text.find_first_of("\r\n") != std::string::npos) return refuse("does not hold exactly one line");
  if (!IsLegalKWServiceName(text)) return refuse("does not name a service document (kw_service_*.xml)");
  // The name is one component, so the entry lies directly in the output; it must be the
  // document itself, not a link that leads elsewhere.
  std::string document;
  BuildOutputFSpec(name, text, document);
  struct stat st {};
  if (lstat(document.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return refuse("names an entry that is not a regular file");
  } else if (errno != ENOENT) {
    return refuse("names an entry that cannot be examined");
  }
  service = std::move(text);
  return true;
}

// ---- XML documents ----

namespace {

bool PutGenericXmlLocked(std::string_view name, std::string_view file, const char* source, bool current,
                         TAVError& rec) {
  std::string target, dir;
  BuildTotalOutputDirSpec(name, dir);
  OSError os;
  if (!file.empty()) {
    if (!IsLegalFileName(file) || !IsPlainFileName(file)) {
      SetTAVError("PutGenericXml", TAV_ERR_ILLEGAL_FILE_NAME, Str(file).c_str(), rec);
      return false;
    }
    std::string bare(file);
    const bool hasXml = bare.size() > 4 && bare.compare(bare.size() - 4, 4, ".xml") == 0;
    if (!hasXml) bare += ".xml";
    BuildOutputFSpec(name, bare, target);
  } else if (!__CreateUniqueFileSpec(dir.c_str(), "", ".xml", target, os)) {
    return FailWithOSError(os, "PutGenericXml", TAV_ERR_TOUCH_FILE, dir.c_str(), rec);
  }
  // An empty `file` created the target already; remove it again on every failure below.
  auto dropCreated = [&] {
    if (file.empty()) {
      OSError ignored;
      __DeleteFile(target.c_str(), ignored);
    }
  };
  if (!__FileExists(source)) {
    dropCreated();
    return true;
  }
  XMLError xml;
  if (!CheckXml(source, true, true, false, xml)) {
    dropCreated();
    CopyXMLErrorToTAVError(xml, rec);
    SetTAVError("PutGenericXml", TAV_ERR_DTD_CHECK, source, rec);
    return false;
  }
  if (!__CopyFile(source, target.c_str(), os)) {
    dropCreated();
    return FailWithOSError(os, "PutGenericXml", TAV_ERR_COPY_FILE, source, rec);
  }
  __DeleteFile(source, os);
  const std::string bare = BareName(target);
  if (current) {
    AddAdditionalXmlFile(bare);
    return true;
  }
  TAVError appendRec;
  if (!AppendAdditionalXmlFile(name, bare, appendRec)) {
    // An output without a service document keeps the file without a reference.
    if (appendRec.Number != TAV_ERR_NO_LATEST_XML_SERVICE_FILE) {
      CopyTAVError(appendRec, rec);
      return false;
    }
  }
  return true;
}

}  // namespace

bool PutGenericXml(std::string_view name, std::string_view file, const char* source, TAVError& rec) {
  InitTAVError(rec);
  if (!CheckName(name, "PutGenericXml", rec)) return false;
  std::string lockSpec;
  BuildLockFileSpec(name, lockSpec);
  bool ok = true;
  bool current = false;
  TransientLock lock(name);
  if (__FileExists(lockSpec.c_str())) {
    if (!State().opened) {
      SetTAVError("PutGenericXml", TAV_ERR_OUTPUT_DIRECTORY_NOT_OPENED, Str(name).c_str(), rec);
      ok = false;
    } else if (State().name != name) {
      SetTAVError("PutGenericXml", TAV_ERR_NAME_NOT_CURRENT_OUTPUT_NAME, Str(name).c_str(), rec);
      ok = false;
    } else {
      current = true;
    }
  } else {
    ok = lock.Take("PutGenericXml", rec);
  }
  if (ok) ok = PutGenericXmlLocked(name, file, source, current, rec);
  if (!ok) {
    if (State().opened) {
      TAVEvent event;
      TAVError ignored;
      SetTAVEvent(nullptr, -1, nullptr, nullptr, nullptr, rec, event);
      WriteXML_Event(event, ignored);
    }
    OSError ignored;
    if (source) __DeleteFile(source, ignored);
  }
  return ok;
}

bool CheckXmlData(const char* data, std::size_t length, TAVError& rec) {
  InitTAVError(rec);
  OSError os;
  std::string spec;
  if (!CreateUniqueTempFile("", ".xml", spec, os)) {
    return FailWithOSError(os, "CheckXmlData", TAV_ERR_TOUCH_FILE, spec.c_str(), rec);
  }
  bool ok = true;
  if (!__SaveDataToBCryptedFile(spec.c_str(), data, length, os)) {
    ok = FailWithOSError(os, "CheckXmlData", TAV_ERR_SAVE_FILE, spec.c_str(), rec);
  } else {
    XMLError xml;
    if (!CheckXml(spec.c_str(), true, true, true, xml)) {
      CopyXMLErrorToTAVError(xml, rec);
      SetTAVError("CheckXmlData", TAV_ERR_DTD_CHECK, spec.c_str(), rec);
      ok = false;
    }
  }
  if (!__DeleteFile(spec.c_str(), os) && ok) {
    return FailWithOSError(os, "CheckXmlData", TAV_ERR_DELETE_FILE, spec.c_str(), rec);
  }
  return ok;
}

}  // namespace tak
