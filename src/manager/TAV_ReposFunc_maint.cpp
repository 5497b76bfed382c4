// Maintenance of the installed files: groups, questions, programs, DTD and relations files,
// and the installation of questions from tar archives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "base/TStrings.h"
#include "commlib/ls_tar.h"
#include "commlib/trace.h"
#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "formats/ExtLibXml.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Output.h"
#include "manager/TAV_ReposFunc.h"
#include "manager/TAV_ReposFunc_internal.h"

namespace tak {
namespace {

using repos_detail::NamePart;
using repos_detail::WriteTempListFile;

constexpr const char* kGroupMask = "*.*";
constexpr const char* kQuestionMask = "*.xml";
constexpr const char* kProgramMask = "*.*";
constexpr const char* kDtdMask = "*.dtd";

// The DTD files that also give the first content of new documents, and those documents' types.
constexpr const char* kQuestionDtd = "question.dtd";
constexpr const char* kRelationsDtd = "relations.dtd";
constexpr const char* kIptRelationsDtd = "ipt_relations.dtd";
constexpr const char* kQuestionRoot = "question";
constexpr const char* kRelationsRoot = "tc_relations";
constexpr const char* kIptRelationsRoot = "ipt_relations";

// Prefix of the new file that a put writes beside the old one. '~' and '-' are not legal in
// names, so no listing shows such a file while it exists.
constexpr const char* kNewFilePrefix = "~new-";

constexpr unsigned kScriptMode = 0770;

// Process-wide state of the maintenance operations.
struct MaintState {
  unsigned long NewFiles = 0;  // new files written by puts so far: numbers their names
};

MaintState& State() {
  static MaintState state;
  return state;
}

std::string Str(std::string_view text) { return std::string(text); }

// Raises the error a called operation left in `rec` again in the name of `function`, causes
// and info kept.
bool Reraise(const char* function, TAVError& rec) {
  const std::string info = rec.Info;
  SetTAVError(function, rec.Number, info.c_str(), rec);
  return false;
}

// `name` with "." + `ext` appended unless its extension already is `ext` (compared exactly).
std::string WithExtension(std::string_view name, const char* ext) {
  std::string current;
  GetExtension(name, current);
  std::string out(name);
  if (current != ext) out.append(".").append(ext);
  return out;
}

bool IsLegalDtdName(std::string_view name) {
  if (!IsLegalFileName(name) || !IsPlainFileName(name)) return false;
  std::string ext;
  GetExtension(name, ext);
  return ext == "dtd";
}

bool CheckName(const char* function, bool legal, std::string_view name, TAVError& rec) {
  if (legal) return true;
  SetTAVError(function, TAV_ERR_ILLEGAL_FILE_NAME, Str(name).c_str(), rec);
  return false;
}

bool CheckProgramNames(const char* function, std::string_view group, std::string_view program,
                       TAVError& rec) {
  return CheckGroupName(function, group, rec) &&
         CheckName(function, IsLegalProgramName(program), program, rec);
}

// The names of the entries of `dir` matching `mask` (directories or files) that `legal`
// accepts, sorted, one a line, into a new temporary file.
bool WriteNameList(const char* function, const std::string& dir, const char* mask, bool dirs,
                   bool (*legal)(std::string_view), std::string& path, TAVError& rec) {
  path.clear();
  TStrings entries;
  OSError os;
  const bool listed = dirs ? __GenerateOneLevelDirListOk(dir.c_str(), mask, entries, os)
                           : __GenerateOneLevelFileListOk(dir.c_str(), mask, entries, os);
  if (!listed) return FailWithOSError(os, function, TAV_ERR_GENERATE_DIR_LIST, dir.c_str(), rec);
  std::vector<std::string> names;
  for (const std::string& entry : entries) {
    const std::string_view name = NamePart(entry);
    if (legal(name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::string content;
  for (const std::string& name : names) content.append(name).push_back('\n');
  return WriteTempListFile(function, content, dir, path, rec);
}

// The forms in which the installed files are stored.
enum class StoredForm {
  Scrambled,  // B-scrambled under the file's own name; data scrambled already stays as it is
  Runnable,   // plain (scrambled data is unscrambled) with kRunnableProgramMode
};

// Stores `data` in `form` as `target` (under the target's own name) by way of a new file in
// the same directory: with `replace` it is renamed over the old file (whose permissions a
// scrambled file takes over), else linked to the target name, which fails with EEXIST when
// that exists. On failure the target is as it was and the new file is gone.
bool WriteStoredFile(const std::string& target, const char* data, std::size_t length, bool replace,
                     OSError& err, StoredForm form = StoredForm::Scrambled) {
  InitOSError(err);
  std::vector<char> scrambled;
  std::size_t size = 0;
  const bool converted = form == StoredForm::Scrambled
                             ? BEncryptData(target.c_str(), data, length, scrambled, size, err)
                             : BDecryptData(target.c_str(), data, length, scrambled, size, err);
  if (!converted) return false;
  std::string dir;
  ExtractFilePath(target, dir);
  // The new file's name only has to be free in this directory for a moment: process id and a
  // count, taken exclusively (a name left by a crashed process of the same id is skipped).
  std::string fresh;
  UniqueFd fd;
  for (int attempt = 0; !fd.valid(); ++attempt) {
    fresh = dir + "/" + kNewFilePrefix + std::to_string(::getpid()) + "-" +
            std::to_string(++State().NewFiles);
    fd.reset(OpenFd(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (!fd.valid() && (errno != EEXIST || attempt >= 100)) {
      SetOSError(errno, fresh.c_str(), err);
      return false;
    }
  }
  struct stat old {};
  bool ok = WriteAll(fd.get(), scrambled.data(), size);
  if (ok && form == StoredForm::Runnable) {
    ok = ::fchmod(fd.get(), kRunnableProgramMode) == 0;
  } else if (ok && replace && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    ok = ::fchmod(fd.get(), old.st_mode & 07777) == 0;
  }
  if (ok) ok = ::close(fd.release()) == 0;
  if (!ok) SetOSError(errno != 0 ? errno : EIO, fresh.c_str(), err);
  if (ok) {
    const int rc =
        replace ? ::rename(fresh.c_str(), target.c_str()) : ::link(fresh.c_str(), target.c_str());
    if (rc != 0) {
      SetOSError(errno, target.c_str(), err);
      ok = false;
    }
  }
  if (!ok || !replace) ::unlink(fresh.c_str());
  return ok;
}

// Creates `target` as the first document of type `root`: the smallest document that the DTD
// file TOP/Dtd/`dtdName` accepts (see BuildSmallestXmlDocument; a DTD that allows none still
// gives a well-formed document). 64 when the DTD cannot be loaded, 65 when the target cannot
// be written, 61 when it exists.
bool CreateFromDtd(const char* function, const char* dtdName, const char* root,
                   const std::string& target, TAVError& rec) {
  std::string dtdSpec;
  BuildDtdFSpec(dtdName, dtdSpec);
  std::vector<char> dtd;
  std::size_t size = 0;
  OSError os;
  if (!__LoadDataFromBCryptedFile(dtdSpec.c_str(), dtd, size, os)) {
    return FailWithOSError(os, function, TAV_ERR_LOAD_FILE, dtdSpec.c_str(), rec);
  }
  ReplaceCRLFbyLF(dtd.data(), size);
  std::string document;
  XMLError xerr;
  if (!BuildSmallestXmlDocument(std::string_view(dtd.data(), size), root, document, xerr)) {
    TraceIf(0x2000, "%s: %s accepts no document of its own; %s starts as an empty %s", function,
            dtdSpec.c_str(), target.c_str(), root);
  }
  if (!WriteStoredFile(target, document.data(), document.size(), false, os)) {
    return FailWithOSError(os, function,
                           os.Code == EEXIST ? TAV_ERR_FILE_ALREADY_EXISTS : TAV_ERR_SAVE_FILE,
                           target.c_str(), rec);
  }
  return true;
}

bool PutStoredFile(const char* function, const std::string& spec, const char* data,
                   std::size_t length, TAVError& rec, StoredForm form = StoredForm::Scrambled) {
  OSError os;
  if (!WriteStoredFile(spec, data, length, true, os, form)) {
    return FailWithOSError(os, function, TAV_ERR_SAVE_FILE, spec.c_str(), rec);
  }
  return true;
}

// A put of XML content: the DTD check first, so that a refused document never replaces the
// stored one. The check's scratch file is gone by then: the error names the file refused.
bool PutCheckedXml(const char* function, const std::string& spec, const char* data,
                   std::size_t length, TAVError& rec) {
  if (!CheckXmlData(data, length, rec)) {
    SetTAVError(function, rec.Number, spec.c_str(), rec);
    return false;
  }
  return PutStoredFile(function, spec, data, length, rec);
}

// The three kinds of single files the maintenance operations keep.
enum class StoredKind { Question, Program, Dtd };

// The full name of a stored file once its names pass the checks of its kind (23 an illegal
// group, 22 an illegal file name). DTD files belong to no group.
bool StoredFileSpec(const char* function, StoredKind kind, std::string_view group,
                    std::string_view name, std::string& spec, TAVError& rec) {
  switch (kind) {
    case StoredKind::Question:
      if (!CheckQuestionNames(function, group, name, rec)) return false;
      break;
    case StoredKind::Program:
      if (!CheckProgramNames(function, group, name, rec)) return false;
      break;
    case StoredKind::Dtd:
      if (!CheckName(function, IsLegalDtdName(name), name, rec)) return false;
      BuildDtdFSpec(name, spec);
      return true;
  }
  BuildQuestionFSpec(group, name, spec);
  return true;
}

bool DeleteStored(const char* function, StoredKind kind, std::string_view group,
                  std::string_view name, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  if (!StoredFileSpec(function, kind, group, name, spec, rec)) return false;
  OSError os;
  if (!__DeleteFile(spec.c_str(), os)) {
    return FailWithOSError(os, function, TAV_ERR_DELETE_FILE, spec.c_str(), rec);
  }
  return true;
}

bool GetStored(const char* function, StoredKind kind, std::string_view group, std::string_view name,
               std::string& path, TAVError& rec) {
  InitTAVError(rec);
  path.clear();
  std::string spec;
  if (!StoredFileSpec(function, kind, group, name, spec, rec)) return false;
  if (!__FileExists(spec.c_str())) {
    return FailWithErrno(ENOENT, function, TAV_ERR_FILE_NOT_FOUND, spec.c_str(), rec);
  }
  path = spec;
  return true;
}

// Question files pass their DTD check first (unless `checked`: a definition that was read
// back already); programs and DTD files are stored as they come.
bool PutStored(const char* function, StoredKind kind, std::string_view group, std::string_view name,
               const char* data, std::size_t length, TAVError& rec,
               StoredForm form = StoredForm::Scrambled, bool checked = false) {
  InitTAVError(rec);
  std::string spec;
  if (!StoredFileSpec(function, kind, group, name, spec, rec)) return false;
  if (kind == StoredKind::Question && !checked) return PutCheckedXml(function, spec, data, length, rec);
  return PutStoredFile(function, spec, data, length, rec, form);
}

bool RefuseExisting(const char* function, const std::string& spec, TAVError& rec) {
  return FailWithErrno(EEXIST, function, TAV_ERR_FILE_ALREADY_EXISTS, spec.c_str(), rec);
}

// A relations file, created from its DTD on first use.
bool GetRelationsFile(const char* function, const std::string& spec, const char* dtdName,
                      const char* root, std::string& path, TAVError& rec) {
  path.clear();
  // Two callers may both find the file missing: the second creation meets the first one's
  // file (61), which is what it wanted.
  if (!__FileExists(spec.c_str()) && !CreateFromDtd(function, dtdName, root, spec, rec) &&
      rec.Number != TAV_ERR_FILE_ALREADY_EXISTS) {
    return false;
  }
  InitTAVError(rec);
  path = spec;
  return true;
}

// ---- Installing from archives ----

// A scratch directory of WORK/Temp, removed with everything in it when the holder goes.
class ScratchDir {
 public:
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  bool Create(OSError& err) {
    std::string temp;
    BuildTempDir(temp);
    return __CreateUniqueDirSpec(temp.c_str(), "install_", "", path_, err);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One member of an extracted archive.
struct ArchiveMember {
  std::string Name;
  std::string Spec;  // in the scratch directory
  bool IsQuestion = false;
};

bool InstallFail(int number, int tarCode, std::string_view group, std::string_view question,
                 const char* archive, TAVError& rec) {
  char info[1024];
  std::snprintf(info, sizeof info, "TarError:%d [%.*s, %.*s, %s]", tarCode,
                static_cast<int>(group.size()), group.data(), static_cast<int>(question.size()),
                question.data(), archive);
  SetTAVError("Install", number, info, rec);
  return false;
}

// The members of the extracted archive in `dir`, sorted by name: plain files of one level
// with legal names. False (with the error set) for anything else.
bool CollectMembers(const std::string& dir, std::string_view group, std::string_view question,
                    const char* archive, std::vector<ArchiveMember>& members, TAVError& rec) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) {
      TraceIf(0x2000, "Install: member %s of %s is not a plain file of the group", name.c_str(),
              archive);
      return InstallFail(TAV_ERR_EXTRACT_TAR_FILE, TAR_UNSUPPORTED, group, question, archive, rec);
    }
    ArchiveMember member;
    member.Name = name;
    member.Spec = entry.path().string();
    member.IsQuestion = IsLegalQuestionName(name);
    if (!member.IsQuestion && !IsLegalProgramName(name)) {
      SetTAVError("Install", TAV_ERR_ILLEGAL_FILE_NAME, name.c_str(), rec);
      return false;
    }
    members.push_back(std::move(member));
  }
  if (ec) {
    OSError os;
    SetOSError(ec.value(), dir.c_str(), os);
    return FailWithOSError(os, "Install", TAV_ERR_GENERATE_FILE_LIST, dir.c_str(), rec);
  }
  std::sort(members.begin(), members.end(),
            [](const ArchiveMember& a, const ArchiveMember& b) { return a.Name < b.Name; });
  return true;
}

}  // namespace

// ---- Installation ----

std::vector<std::string> RunnableProgramsOf(const InfoHeader& header) {
  std::vector<std::string> programs;
  if (header.QProgType != kProgTypeOsBin) return programs;
  const auto add = [&](std::string_view name) {
    name = TrimWhiteSpaceView(name);
    if (!name.empty()) programs.emplace_back(name);
  };
  add(header.ProgName);
  ForEachField('\n', header.SubProgNames, add);
  return programs;
}

bool Install(std::string_view group, std::string_view question, const char* archive,
             TAVError& rec) {
  static constexpr const char* kFn = "Install";
  if (!CheckQuestionNames(kFn, group, question, rec)) return false;
  const char* archiveName = archive != nullptr ? archive : "";

  // The archive is unpacked and checked whole before anything reaches the group.
  ScratchDir scratch;
  OSError os;
  if (!scratch.Create(os))
    return FailWithOSError(os, kFn, TAV_ERR_CREATE_DIRECTORY, os.Info.c_str(), rec);
  TarInit(kFn, nullptr, 0, TraceMesg);
  const int code = TarExtract(archiveName, TAR_EXTRACT, scratch.Path().c_str());
  if (code != TAR_OK)
    return InstallFail(TAV_ERR_EXTRACT_TAR_FILE, code, group, question, archiveName, rec);

  std::vector<ArchiveMember> members;
  if (!CollectMembers(scratch.Path(), group, question, archiveName, members, rec)) return false;
  if (std::none_of(members.begin(), members.end(),
                   [&](const ArchiveMember& m) { return m.Name == question; })) {
    return FailWithErrno(ENOENT, kFn, TAV_ERR_FILE_NOT_FOUND, Str(question).c_str(), rec);
  }
  TAVError step;
  // Each definition is read back under its own name, the name it is stored under, so a
  // scrambled one is checked the way the component server will read it.
  std::set<std::string> runnable;
  for (const ArchiveMember& member : members) {
    InfoHeader header;
    if (!member.IsQuestion) continue;
    if (!GetComponentInfo(member.Spec.c_str(), header, step)) {
      CopyTAVError(step, rec);
      return Reraise(kFn, rec);
    }
    for (std::string& program : RunnableProgramsOf(header)) runnable.insert(std::move(program));
  }

  std::string groupDir;
  BuildGroupDirSpec(group, groupDir);
  if (!__DirExists(groupDir.c_str()) && !__ForceDirectories(groupDir.c_str(), os)) {
    return FailWithOSError(os, kFn, TAV_ERR_CREATE_DIRECTORY, groupDir.c_str(), rec);
  }
  // Programs first: a question never stands in the group without the program it runs.
  std::stable_partition(members.begin(), members.end(),
                        [](const ArchiveMember& m) { return !m.IsQuestion; });
  for (const ArchiveMember& member : members) {
    std::vector<char> data;
    std::size_t size = 0;
    if (!__LoadDataFromFile(member.Spec.c_str(), data, size, os)) {
      return FailWithOSError(os, kFn, TAV_ERR_LOAD_FILE, member.Spec.c_str(), rec);
    }
    bool put = false;
    if (member.IsQuestion) {
      // A scrambled definition passed its check above and keeps its bytes; a plain one is
      // checked and scrambled on the way in.
      put = IsBScrambled(data.data(), size)
                ? PutStored(kFn, StoredKind::Question, group, member.Name, data.data(), size, step,
                            StoredForm::Scrambled, true)
                : PutQuestion(group, member.Name, data.data(), size, step);
    } else if (runnable.count(member.Name) != 0) {
      put = PutRunnableProgram(group, member.Name, data.data(), size, step);
    } else {
      put = PutProgram(group, member.Name, data.data(), size, step);
    }
    if (!put) {
      CopyTAVError(step, rec);
      return Reraise(kFn, rec);
    }
  }
  return true;
}

// ---- Groups ----

bool ExistingGroups(std::string& path, TAVError& rec) {
  InitTAVError(rec);
  std::string dir;
  BuildGroupDir(dir);
  return WriteNameList("ExistingGroups", dir, kGroupMask, true, IsLegalGroupName, path, rec);
}

bool CreateGroup(std::string_view group, TAVError& rec) {
  static constexpr const char* kFn = "CreateGroup";
  InitTAVError(rec);
  if (!CheckGroupName(kFn, group, rec)) return false;
  std::string dir;
  BuildGroupDirSpec(group, dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0)
    return FailWithErrno(EEXIST, kFn, TAV_ERR_CREATE_DIRECTORY, dir.c_str(), rec);
  OSError os;
  if (!__ForceDirectories(dir.c_str(), os))
    return FailWithOSError(os, kFn, TAV_ERR_CREATE_DIRECTORY, dir.c_str(), rec);
  return true;
}

bool DeleteGroup(std::string_view group, TAVError& rec) {
  static constexpr const char* kFn = "DeleteGroup";
  InitTAVError(rec);
  if (!CheckGroupName(kFn, group, rec)) return false;
  std::string dir;
  BuildGroupDirSpec(group, dir);
  TStrings files;
  OSError os;
  if (!__GenerateOneLevelFileListOk(dir.c_str(), kGroupMask, files, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_DELETE_DIRECTORY, dir.c_str(), rec);
  }
  for (const std::string& file : files) {
    if (!__DeleteFile(file.c_str(), os))
      return FailWithOSError(os, kFn, TAV_ERR_DELETE_DIRECTORY, dir.c_str(), rec);
  }
  if (!__RemoveDirectory(dir.c_str(), os))
    return FailWithOSError(os, kFn, TAV_ERR_DELETE_DIRECTORY, dir.c_str(), rec);
  return true;
}

// ---- Questions ----

bool ExistingQuestions(std::string_view group, std::string& path, TAVError& rec) {
  static constexpr const char* kFn = "ExistingQuestions";
  InitTAVError(rec);
  path.clear();
  if (!CheckGroupName(kFn, group, rec)) return false;
  std::string dir;
  BuildGroupDirSpec(group, dir);
  return WriteNameList(kFn, dir, kQuestionMask, false, IsLegalQuestionName, path, rec);
}

bool CreateQuestion(std::string_view group, std::string_view question, TAVError& rec) {
  static constexpr const char* kFn = "CreateQuestion";
  InitTAVError(rec);
  const std::string name = WithExtension(question, "xml");
  if (!CheckQuestionNames(kFn, group, name, rec)) return false;
  std::string spec;
  BuildQuestionFSpec(group, name, spec);
  if (__FileExists(spec.c_str())) return RefuseExisting(kFn, spec, rec);
  return CreateFromDtd(kFn, kQuestionDtd, kQuestionRoot, spec, rec);
}

bool DeleteQuestion(std::string_view group, std::string_view question, TAVError& rec) {
  return DeleteStored("DeleteQuestion", StoredKind::Question, group, question, rec);
}

bool GetQuestion(std::string_view group, std::string_view question, std::string& path,
                 TAVError& rec) {
  return GetStored("GetQuestion", StoredKind::Question, group, question, path, rec);
}

bool PutQuestion(std::string_view group, std::string_view question, const char* data,
                 std::size_t length, TAVError& rec) {
  return PutStored("PutQuestion", StoredKind::Question, group, question, data, length, rec);
}

// ---- Programs ----

bool ExistingPrograms(std::string_view group, std::string& path, TAVError& rec) {
  static constexpr const char* kFn = "ExistingPrograms";
  InitTAVError(rec);
  path.clear();
  if (!CheckGroupName(kFn, group, rec)) return false;
  std::string dir;
  BuildGroupDirSpec(group, dir);
  return WriteNameList(kFn, dir, kProgramMask, false, IsLegalProgramName, path, rec);
}

bool CreateProgram(std::string_view group, std::string_view program, std::string_view progtype,
                   TAVError& rec) {
  static constexpr const char* kFn = "CreateProgram";
  InitTAVError(rec);
  if (!CheckProgramNames(kFn, group, program, rec)) return false;
  if (progtype != "1" && progtype != "2" && progtype != "3") {
    SetTAVError(kFn, TAV_ERR_UNEXPECTED_PROGRAM_TYPE, Str(progtype).c_str(), rec);
    return false;
  }
  const bool script = progtype == "1";
  const std::string name = script ? WithExtension(program, "sh") : Str(program);
  if (!CheckName(kFn, IsLegalProgramName(name), name, rec)) return false;
  std::string spec;
  BuildQuestionFSpec(group, name, spec);
  if (__FileExists(spec.c_str())) return RefuseExisting(kFn, spec, rec);
  OSError os;
  const bool made =
      progtype == "3" ? __CreateCP819File(spec.c_str(), os) : __TouchFile(spec.c_str(), os);
  if (!made) return FailWithOSError(os, kFn, TAV_ERR_TOUCH_FILE, spec.c_str(), rec);
  if (script && !__ChMod(spec.c_str(), kScriptMode, os)) {
    OSError ignored;
    __DeleteFile(spec.c_str(), ignored);  // a script without its permissions is not made at all
    return FailWithOSError(os, kFn, TAV_ERR_SET_FILE_PERMISSIONS, spec.c_str(), rec);
  }
  return true;
}

bool DeleteProgram(std::string_view group, std::string_view program, TAVError& rec) {
  return DeleteStored("DeleteProgram", StoredKind::Program, group, program, rec);
}

bool GetProgram(std::string_view group, std::string_view program, std::string& path,
                TAVError& rec) {
  return GetStored("GetProgram", StoredKind::Program, group, program, path, rec);
}

bool PutProgram(std::string_view group, std::string_view program, const char* data,
                std::size_t length, TAVError& rec) {
  return PutStored("PutProgram", StoredKind::Program, group, program, data, length, rec);
}

bool PutRunnableProgram(std::string_view group, std::string_view program, const char* data,
                        std::size_t length, TAVError& rec) {
  return PutStored("PutRunnableProgram", StoredKind::Program, group, program, data, length, rec,
                   StoredForm::Runnable);
}

// ---- DTD files ----

bool ExistingDtds(std::string& path, TAVError& rec) {
  InitTAVError(rec);
  std::string dir;
  BuildDtdDir(dir);
  return WriteNameList("ExistingDtds", dir, kDtdMask, false, IsLegalDtdName, path, rec);
}

bool CreateDtd(std::string_view name, TAVError& rec) {
  static constexpr const char* kFn = "CreateDtd";
  InitTAVError(rec);
  const std::string file = WithExtension(name, "dtd");
  if (!CheckName(kFn, IsLegalDtdName(file), file, rec)) return false;
  std::string spec;
  BuildDtdFSpec(file, spec);
  if (__FileExists(spec.c_str())) return RefuseExisting(kFn, spec, rec);
  OSError os;
  if (!__TouchFile(spec.c_str(), os))
    return FailWithOSError(os, kFn, TAV_ERR_TOUCH_FILE, spec.c_str(), rec);
  return true;
}

bool DeleteDtd(std::string_view name, TAVError& rec) {
  return DeleteStored("DeleteDtd", StoredKind::Dtd, {}, name, rec);
}

bool GetDtd(std::string_view name, std::string& path, TAVError& rec) {
  return GetStored("GetDtd", StoredKind::Dtd, {}, name, path, rec);
}

bool PutDtd(std::string_view name, const char* data, std::size_t length, TAVError& rec) {
  return PutStored("PutDtd", StoredKind::Dtd, {}, name, data, length, rec);
}

// ---- Relations files ----

bool GetRelations(std::string& path, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  BuildRelationsFSpec(spec);
  return GetRelationsFile("GetRelations", spec, kRelationsDtd, kRelationsRoot, path, rec);
}

bool GetIptRelations(std::string& path, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  BuildIptRelationsFSpec(spec);
  return GetRelationsFile("GetIptRelations", spec, kIptRelationsDtd, kIptRelationsRoot, path, rec);
}

bool PutRelations(const char* data, std::size_t length, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  BuildRelationsFSpec(spec);
  return PutCheckedXml("PutRelations", spec, data, length, rec);
}

bool PutIptRelations(const char* data, std::size_t length, TAVError& rec) {
  InitTAVError(rec);
  std::string spec;
  BuildIptRelationsFSpec(spec);
  return PutCheckedXml("PutIptRelations", spec, data, length, rec);
}

}  // namespace tak
