// The environment a question runs in and the records that describe one run.
#include "server/TAK_ExecEnv.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "base/ExtStrings.h"
#include "base/Handles.h"
#include "formats/TAV_Convert.h"
#include "base/TText.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ProfileFunc.h"
#include "manager/TAV_Utils.h"
#include "os/ExtProcess.h"
#include "os/ExtUtils.h"

namespace tak {
namespace {

// Puts the entry built from its parts; the entry's text is assembled once.
bool PutEnvParts(std::string_view name, std::string_view value, TAVError& err) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  return PutEnvVar(entry, err);
}

// The manager's extra arguments as shell words: blanks and tabs separate words, double quotes
// group blanks into a word (the quotes themselves are dropped), and every word is quoted so
// that the shell passes it to the program as it stands. Nothing is expanded or executed.
void QuoteArgumentsForShell(std::string_view args, std::string& out) {
  out.clear();
  std::string word;
  bool inWord = false;
  bool quoted = false;
  auto finish = [&]() {
    if (!inWord) return;
    if (!out.empty()) out.push_back(' ');
    AppendShellWord(word, out);
    word.clear();
    inWord = false;
  };
  for (const char c : args) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;  // "" is an empty argument of its own
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      finish();
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  finish();
}

// Deletes the decrypted program copies of one run when it ends, whatever its outcome.
class DecryptedCopies {
 public:
  DecryptedCopies() = default;
  DecryptedCopies(const DecryptedCopies&) = delete;
  DecryptedCopies& operator=(const DecryptedCopies&) = delete;
  ~DecryptedCopies() {
    OSError ignored;
    for (const std::string& path : paths_) __DeleteFile(path.c_str(), ignored);
  }
  void Add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// The 0x01-separated items of a header list; an empty text is an empty list.
std::vector<std::string_view> SplitHeaderList(std::string_view text) {
  std::vector<std::string_view> items;
  ForEachField(kExecResultsSep, text, [&](std::string_view field) { items.push_back(field); });
  return items;
}

void AppendHeaderLine(std::string& out, std::string_view prefix, std::size_t n, std::string_view value) {
  out.append(prefix).append(std::to_string(n)).append("=").append(value).push_back('\n');
}

}  // namespace

// ---- Start-up and end ----

bool InitInterface(std::string_view outputName, std::string_view profileName, InterfaceInfo& iface,
                   TAVError& err) {
  static constexpr const char* kFn = "InitInterface";
  InitTAVError(err);
  ExitInterface(iface);
  iface = InterfaceInfo{};

  // 1. Who runs the questions; unknown parts stay empty.
  UserProperties user;
  OSError os;
  __GetUserProperties(user, os);

  // 2. Where the process started.
  if (!__GetCurrentDirectory(iface.StartDir, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_OUT_OF_MEMORY, "StartDir", err);
  }

  // 3. The output directory (a name of WORK/Output, never a path), the profile and its keys.
  if (!IsLegalFileName(outputName) || !IsPlainFileName(outputName)) {
    SetTAVError(kFn, TAV_ERR_ILLEGAL_OUTPUT_NAME, std::string(outputName).c_str(), err);
    return false;
  }
  BuildTotalOutputDirSpec(outputName, iface.OutputDir);
  if (!GetTemplateTypeInterfaceFromProfile(profileName, iface.Template, iface.Type, iface.InterfaceName, err))
    return false;
  TText vars;
  TText types;
  if (!GetDataFromProfile(profileName, vars, err) || !GetEnvTypeFromProfile(profileName, types, err))
    return false;
  for (int32_t i = 0; i < vars->Count; ++i) TStrings__Add(iface.ProfileVars, std::string_view((*vars)[i]));
  for (int32_t i = 0; i < types->Count; ++i) TStrings__Add(iface.EnvTypes, std::string_view((*types)[i]));
  if (!GetKeysFromTemplateAndType(iface.Template.c_str(), iface.Type.c_str(), iface.Key1, iface.Key2,
                                  iface.Key3, iface.Key4, err))
    return false;

  // 4. The profile's variables.
  if (!ExportEnvVars(iface.ProfileVars, iface.ProfileVars.Count(), iface.EnvTypes, iface.EnvTypes.Count(), err))
    return false;

  // 5. Library path: the installation's Bin in front of the profile's; program path: the
  //    shared OS scripts in front of the system path built from the profile's.
  std::string profilePath;
  std::string profileLibPath;
  GetVarContentsFromProfile(vars, vars->Count, "PATH=", profilePath);
  GetVarContentsFromProfile(vars, vars->Count, "LIBRARY_PATH=", profileLibPath);
  std::string binDir;
  std::string libOsDir;
  BuildBinDir(binDir);
  BuildGroupLibOsDir(libOsDir);
  if (!AddPathToPath(profileLibPath, binDir, iface.LibraryPath, os) ||
      !AddPathToPath(__BuildOsSystemPath(profilePath.c_str()), libOsDir, iface.Path, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_OUT_OF_MEMORY, "PATH", err);
  }

  // 6. Paths, user, start directory and the keys of the template and type.
  if (!PutEnvParts("LD_LIBRARY_PATH", iface.LibraryPath, err) || !PutEnvParts("PATH", iface.Path, err) ||
      !PutEnvParts("__OS_USER", user.UserName, err) || !PutEnvParts("__OS_HOME", user.HomeDir, err) ||
      !PutEnvParts("__SE_TOP", iface.StartDir, err))
    return false;
  const std::string* const keys[] = {&iface.Key1, &iface.Key2, &iface.Key3, &iface.Key4};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    if (keys[i]->empty()) continue;
    if (!PutEnvParts("__tc_key" + std::to_string(i + 1), *keys[i], err)) return false;
  }

  // 7. The operating system's encodings, each as an entry of its own and joined for the
  //    result documents.
  TStrings encodings;
  if (!__GetOsEncoding(encodings)) {
    SetOSError(EINVAL, "__GetOsEncoding", os);
    return FailWithOSError(os, kFn, TAV_ERR_GET_ENCODING, "", err);
  }
  for (const std::string& entry : encodings) {
    if (!PutEnvVar("__" + entry, err)) return false;
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || entry.find('=', eq + 1) != std::string::npos) continue;
    const std::string_view name(entry.data(), eq);
    const std::string_view value(entry.data() + eq + 1, entry.size() - eq - 1);
    if (!iface.OsEncodings.empty()) iface.OsEncodings.push_back(kXmlListSep);
    iface.OsEncodings.append(name).push_back(kXmlNameValueSep);
    iface.OsEncodings.append(value);
    if (name == "KW_ENCODING") iface.OsEncoding.assign(value);
  }

  // 8. The computer name.
  std::string computer;
  if (!__GetCompName(computer, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_GET_COMPUTER_NAME, "", err);
  }
  if (!computer.empty() && !PutEnvParts("__COMPUTERNAME", computer, err)) return false;

  // 9. Template, type and the shared OS script directory.
  return PutEnvParts("__TEMPLATE", iface.Template, err) && PutEnvParts("__TYPE", iface.Type, err) &&
         PutEnvParts("__GROUP_LIB_OS", libOsDir, err);
}

void ExitInterface(InterfaceInfo& iface) {
  TStrings__Destroy(iface.ProfileVars);
  TStrings__Destroy(iface.EnvTypes);
}

// ---- Environment entries ----

bool PutEnvVar(std::string_view entry, TAVError& err) {
  static constexpr const char* kFn = "PutEnvVar";
  InitTAVError(err);
  const std::size_t eq = entry.find('=');
  const std::string name(entry.substr(0, eq));
  int code = 0;
  if (eq == std::string_view::npos || name.empty() || entry.find('\0') != std::string_view::npos) {
    code = EINVAL;
  } else {
    const std::string value(entry.substr(eq + 1));
    // setenv copies both texts, so the entry stays valid for the life of the process.
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) code = errno;
  }
  if (code == 0) return true;
  // Only the name goes into the record: a profile value may be a secret, and the record is
  // logged and sent to the manager.
  return FailWithErrno(code, kFn, TAV_ERR_SET_ENVIRONMENT_VARIABLE, name.c_str(), err);
}

bool ExportEnvVars(const TStrings& vars, int32_t varCount, const TStrings& types, int32_t typeCount,
                   TAVError& err) {
  InitTAVError(err);
  if (varCount != typeCount || varCount < 0 || varCount > vars.Count() || typeCount > types.Count()) {
    SetTAVError("ExportEnvVars", TAV_ERR_PROFILE_CORRUPT, "", err);
    return false;
  }
  std::vector<std::string> entries;
  entries.reserve(static_cast<std::size_t>(varCount));
  for (int32_t i = 0; i < varCount; ++i) {
    const std::string& type = types[i];
    if (type == "i") continue;
    const std::string_view var = vars[i];
    const std::size_t eq = var.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = TrimWhiteSpaceView(var.substr(eq + 1));
    if (value.empty()) continue;
    std::string entry;
    if (type != "e") entry = "__";
    entry.append(var.substr(0, eq)).append("=").append(value);
    entries.push_back(std::move(entry));
  }
  for (const std::string& entry : entries)
    if (!PutEnvVar(entry, err)) return false;
  return true;
}

void SetClientServerEnv(bool remote) {
  TAVError ignored;
  PutEnvVar(remote ? "__CLIENT_SERVER=YES" : "__CLIENT_SERVER=NO", ignored);
}

void SetVersionEnv(std::string_view version) {
  TAVError ignored;
  PutEnvParts("__VERSION", version, ignored);
}

// ---- Question info and execute info ----

bool SetQuestionInfo(const TStrings& fields, QuestionInfo& q, TAVError& err) {
  InitTAVError(err);
  q = QuestionInfo{};
  const int32_t count = fields.Count();
  if (count != kQuestionInfoFields && count != kQuestionInfoFields - 1) {
    SetTAVError("SetQuestionInfo", TAV_ERR_INVALID_INPUT, std::to_string(count).c_str(), err);
    return false;
  }
  // Field order of the command: limit, number, group, question, profile, arguments.
  std::string* const order[kQuestionInfoFields] = {&q.TimeLimit, &q.QuestionNumber, &q.Group,
                                                   &q.Question,  &q.Profile,        &q.Arguments};
  for (int32_t i = 0; i < count; ++i) {
    const std::string& field = fields[i];
    order[i]->assign(field, 0, std::min(field.size(), kQuestionInfoFieldMax));
  }
  return true;
}

namespace {
// "NAME, LIST" with the 0x02-separated list shown with ";" (the record drops control bytes,
// which would run the names of the list together).
std::string NameAndList(const std::string& name, std::string_view list) {
  std::string info = name + ", ";
  info.append(list);
  std::replace(info.begin() + static_cast<std::ptrdiff_t>(name.size()), info.end(), kXmlListSep, ';');
  return info;
}
}  // namespace

bool CanProfileExecuteQuestion(const InterfaceInfo& iface, const InfoHeader& header, TAVError& err) {
  static constexpr const char* kFn = "CanProfileExecuteQuestion";
  InitTAVError(err);
  if (!TemplateMatches(iface.Template, header.Templates)) {
    SetTAVError(kFn, TAV_ERR_TEMPLATE_NOT_SUPPORTED_BY_COMPONENT,
                NameAndList(iface.Template, header.Templates).c_str(), err);
    return false;
  }
  if (!TypeMatches(iface.Type, header.Types)) {
    SetTAVError(kFn, TAV_ERR_TYPE_NOT_SUPPORTED_BY_COMPONENT, NameAndList(iface.Type, header.Types).c_str(), err);
    return false;
  }
  return IsProgTypeSupportedByInterface(iface.InterfaceName, header.QProgType, err);
}

bool CanComponentAnswerQuestion(const QuestionInfo& q, const InfoHeader& header, TAVError& err) {
  InitTAVError(err);
  if (q.QuestionNumber == header.QNr) return true;
  SetTAVError("CanComponentAnswerQuestion", TAV_ERR_COMPONENT_CANNOT_ANSWER, q.QuestionNumber.c_str(), err);
  return false;
}

bool CreateResultFileSpec(bool exitCodeFile, std::string_view outputDir, std::string_view setting,
                          int32_t& mode, std::string& file, std::string& var, const char* extension,
                          TAVError& err) {
  static constexpr const char* kFn = "CreateResultFileSpec";
  InitTAVError(err);
  file.clear();
  var.clear();
  const std::string dir(outputDir);
  OSError os;
  if (setting.empty()) {
    mode = kResultFileUnique;
    // Without a file the exit status of the command itself decides.
    if (exitCodeFile) return true;
  } else if (setting.front() == '$') {
    mode = kResultFileAnnounced;
    var.assign(setting.substr(1));
  } else {
    mode = kResultFileFixed;
    // The name the program writes on its own; it stays inside the output directory, because
    // the result files are removed there after the conversion.
    if (!IsPlainFileName(setting)) {
      SetTAVError(kFn, TAV_ERR_ILLEGAL_FILE_NAME, std::string(setting).c_str(), err);
      return false;
    }
    AddFNameToDir(dir.c_str(), std::string(setting).c_str(), file);
    return true;
  }
  if (!__CreateUniqueFileSpec(dir.c_str(), nullptr, extension, file, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_TOUCH_FILE, os.Info.c_str(), err);
  }
  if (mode == kResultFileAnnounced && !PutEnvParts(var, file, err)) return false;
  return true;
}

void RemoveCreatedResultFiles(const ComponentExecuteInfo& x) {
  OSError ignored;
  const auto remove = [&](const std::string& file, int32_t mode) {
    if (!file.empty() && mode != kResultFileFixed) __DeleteFile(file.c_str(), ignored);
  };
  remove(x.HdrFile, kResultFileUnique);
  remove(x.BinRefFile, kResultFileUnique);
  remove(x.OutFile, x.OutMode);
  remove(x.LogFile, x.LogMode);
  remove(x.CodFile, x.CodMode);
}

bool BuildComponentExecuteInfo(const InterfaceInfo& iface, std::string_view outputDir, const QuestionInfo& q,
                               ComponentExecuteInfo& x, TAVError& err, bool streamSqlRows) {
  static constexpr const char* kFn = "BuildComponentExecuteInfo";
  InitTAVError(err);
  x = ComponentExecuteInfo{};

  // 1. The definition; group and question come from the manager and must name a file inside
  //    the group tree.
  if (!CheckQuestionNames(kFn, q.Group, q.Question, err)) return false;
  std::string spec;
  BuildQuestionFSpec(q.Group, q.Question, spec);
  InfoHeader header;
  if (!GetComponentInfo(spec.c_str(), header, err)) return false;

  // 2., 3. The profile may run it and this component answers it.
  if (!CanProfileExecuteQuestion(iface, header, err) || !CanComponentAnswerQuestion(q, header, err)) return false;

  // 4. What the definition says.
  std::string groupDir;
  BuildGroupDirSpec(q.Group, groupDir);
  x.QuestionNumber = q.QuestionNumber;
  x.ProgName = header.ProgName;
  AddFNameToDir(groupDir.c_str(), x.ProgName.c_str(), x.ProgFile);
  x.SubProgNames = header.SubProgNames;
  x.Version = header.QVersion;
  x.ProgType = header.QProgType;
  x.OutConversion = GetUtf8ConversionMethod(header.OutUtfConv.c_str());
  x.LogConversion = GetUtf8ConversionMethod(header.LogUtfConv.c_str());
  x.ResultSet = header.ResultSet;

  // 5., 6. The header file, and the binary reference file when the program writes binary
  //    output; the program finds both names in the environment. Rows of an SQL question
  //    that go straight into the data document need neither a header nor a data file.
  const bool noDataFiles = streamSqlRows && x.ProgType == kProgTypeSql;
  const std::string dir(outputDir);
  OSError os;
  if (!noDataFiles) {
    if (!__CreateUniqueFileSpec(dir.c_str(), nullptr, ".hdr", x.HdrFile, os)) {
      return FailWithOSError(os, kFn, TAV_ERR_TOUCH_FILE, os.Info.c_str(), err);
    }
    if (!PutEnvParts("__HEADER_FSPEC", x.HdrFile, err)) return false;
  }
  if (header.BinaryOutput != 0) {
    if (!__CreateUniqueFileSpec(dir.c_str(), nullptr, ".bref", x.BinRefFile, os)) {
      return FailWithOSError(os, kFn, TAV_ERR_TOUCH_FILE, os.Info.c_str(), err);
    }
    if (!PutEnvParts("__BIN_OUT_FSPEC", x.BinRefFile, err)) return false;
  }

  // 7. Data, log and exit-code files.
  if ((!noDataFiles &&
       !CreateResultFileSpec(false, outputDir, header.OutName, x.OutMode, x.OutFile, x.OutVar, ".out", err)) ||
      !CreateResultFileSpec(false, outputDir, header.ErrName, x.LogMode, x.LogFile, x.LogVar, ".log", err) ||
      !CreateResultFileSpec(true, outputDir, header.ExitCode, x.CodMode, x.CodFile, x.CodVar, ".cod", err))
    return false;

  // 8. Arguments: the definition's own, then the manager's, quoted word by word.
  BuildProgArgs(header.ProgArg, q.Arguments, x.ProgArgs);
  x.QuestArg = header.QuestArg;
  return true;
}

void BuildProgArgs(std::string_view progArg, std::string_view arguments, std::string& out) {
  std::string words;
  QuoteArgumentsForShell(arguments, words);
  out.assign(progArg);
  if (words.empty()) return;
  if (!out.empty()) out.push_back(' ');
  out.append(words);
}

// ---- Running an OS question ----

void BuildCommandLine(const ComponentExecuteInfo& x, std::string& command) {
  command = x.ProgName;
  AddStringQuotesIfNeeded(command);
  if (!x.QuestArg.empty()) command.append(" ").append(x.QuestArg).append(" ").append(x.QuestionNumber);
  if (!x.ProgArgs.empty()) command.append(" ").append(x.ProgArgs);
}

bool CheckExitCode(const ComponentExecuteInfo& x, int& exitCode) {
  if (x.CodMode != kResultFileUnique) {
    exitCode = -1;
    TStrings lines;
    OSError os;
    if (!TStrings__LoadFromFile(lines, x.CodFile.c_str(), os)) return false;
    __DeleteFile(x.CodFile.c_str(), os);
    if (lines.Count() == 0) return false;
    exitCode = std::atoi(lines[0].c_str());
  }
  return exitCode == 0;
}

bool GenericExecuteOsQuestion(const InterfaceInfo& iface, const QuestionInfo& q, const ComponentExecuteInfo& x,
                              const char* override, int& exitCode, TAVError& err) {
  static constexpr const char* kFn = "GenericExecuteOsQuestion";
  InitTAVError(err);
  exitCode = -1;
  if (!CheckGroupName(kFn, q.Group, err)) return false;
  std::string groupDir;
  BuildGroupDirSpec(q.Group, groupDir);
  if (!PutEnvParts("__GROUP_DIRSPEC", groupDir, err)) return false;

  // The working directory first, then the group, then the interface's path.
  OSError os;
  std::string withGroup;
  std::string path;
  if (!AddPathToPath(iface.Path, groupDir, withGroup, os) || !AddPathToPath(withGroup, ".", path, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_OUT_OF_MEMORY, "PATH", err);
  }
  if (!PutEnvParts("PATH", path, err)) return false;

  DecryptedCopies copies;
  if (x.ProgType.find("os_script") != std::string::npos) {
    std::vector<std::string> names;
    ForEachField('\n', x.SubProgNames, [&](std::string_view name) {
      name = TrimWhiteSpaceView(name);
      if (!name.empty()) names.emplace_back(name);
    });
    names.push_back(x.ProgName);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string libOsDir;
    BuildGroupLibOsDir(libOsDir);
    for (const std::string& name : names) {
      // The copy lands in the working directory and is deleted afterwards: a name must not
      // reach outside it.
      if (!IsPlainFileName(name)) {
        SetTAVError(kFn, TAV_ERR_ILLEGAL_FILE_NAME, name.c_str(), err);
        return false;
      }
      std::string source;
      AddFNameToDir(groupDir.c_str(), name.c_str(), source);
      if (!__FileExists(source.c_str())) {
        AddFNameToDir(libOsDir.c_str(), name.c_str(), source);
        if (!__FileExists(source.c_str())) {
          SetOSError(ENOENT, name.c_str(), os);
          return FailWithOSError(os, kFn, TAV_ERR_FILE_NOT_FOUND, name.c_str(), err);
        }
      }
      // The copy is created exclusively: a file of that name in the output directory (a result
      // of another question, say) is never overwritten, nor deleted when the run ends.
      const std::string target = "./" + name;
      const UniqueFd reserved(OpenFd(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      if (!reserved.valid()) {
        SetOSError(errno, target.c_str(), os);
        if (os.Code == EEXIST) {
          OverruleOSErrMess("a file of the program's name exists in the output directory", os);
          return FailWithOSError(os, kFn, TAV_ERR_FILE_ALREADY_EXISTS, name.c_str(), err);
        }
        return FailWithOSError(os, kFn, TAV_ERR_OPEN_FILE, name.c_str(), err);
      }
      copies.Add(target);  // ours from here, so that a half-written copy goes too
      if (!CopyBDecryptFile(0, source.c_str(), target.c_str(), err)) return false;
      if (!__SetFullFilePermissions(target.c_str(), os)) {
        return FailWithOSError(os, kFn, TAV_ERR_SET_FILE_PERMISSIONS, name.c_str(), err);
      }
    }
  }

  std::string command;
  if (override != nullptr) {
    command = override;
    AddStringQuotesIfNeeded(command);
  } else {
    BuildCommandLine(x, command);
  }

  // In a process group of its own, so that a termination signal can end the whole command.
  if (!__ExecuteSystemCommandInGroup(command.c_str(), x.OutFile.c_str(), x.LogFile.c_str(), exitCode, os)) {
    return FailWithOSError(os, kFn, TAV_ERR_EXECUTE_SYSTEM_COMMAND, command.c_str(), err);
  }
  if (!CheckExitCode(x, exitCode)) {
    SetTAVError("CheckExitCode", TAV_ERR_EXIT_CODE_NOT_ZERO, command.c_str(), err);
    OverruleTAVErrMess((err.Mess + " (" + std::to_string(exitCode) + ")").c_str(), err);
    return false;
  }
  return true;
}

// ---- Data header file ----

void BuildTAKDataHeader(std::string_view encoding, std::string_view names, std::string_view descs,
                        std::string_view descs2, std::string_view formats, std::string_view types, std::string& out) {
  const std::vector<std::string_view> nameList = SplitHeaderList(names);
  const std::vector<std::string_view> descList = SplitHeaderList(descs);
  const std::vector<std::string_view> desc2List = SplitHeaderList(descs2);
  const std::vector<std::string_view> formatList = SplitHeaderList(formats);
  const std::vector<std::string_view> typeList = SplitHeaderList(types);

  out.clear();
  out.append("ENCODING=").append(encoding).push_back('\n');
  for (std::size_t i = 0; i < nameList.size(); ++i) {
    const std::size_t n = i + 1;
    AppendHeaderLine(out, "COL_NAME_", n, nameList[i]);
    if (i < descList.size()) AppendHeaderLine(out, "COL_DESC_", n, descList[i]);
    if (i < desc2List.size()) AppendHeaderLine(out, "COL_DESCS_", n, desc2List[i]);
    if (i < typeList.size()) AppendHeaderLine(out, "COL_FORMAT_", n, typeList[i]);
    if (i < formatList.size()) AppendHeaderLine(out, "COL_FORMAT_ORG_", n, formatList[i]);
  }
}

bool WriteTAKDataHeader(FILE* stream, std::string_view encoding, std::string_view names,
                        std::string_view descs, std::string_view descs2, std::string_view formats,
                        std::string_view types, OSError& err) {
  InitOSError(err);
  if (stream == nullptr) {
    SetOSError(EINVAL, "WriteTAKDataHeader", err);
    return false;
  }
  std::string out;
  BuildTAKDataHeader(encoding, names, descs, descs2, formats, types, out);
  errno = 0;
  if (std::fwrite(out.data(), 1, out.size(), stream) != out.size() || std::fflush(stream) != 0) {
    SetOSError(errno != 0 ? errno : EIO, "WriteTAKDataHeader", err);
    return false;
  }
  return true;
}

}  // namespace tak
