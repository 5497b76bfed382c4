// The maintenance subcommands of `tav`: groups, questions, programs, DTD and relations files.
#include "tav/TavMaint.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ExtStrings.h"
#include "base/TStrings.h"
#include "formats/ExtCrypt.h"
#include "formats/ExtFiles.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_ReposFunc.h"
#include "tav/TavCli.h"

namespace tak {
namespace {

// Added to every subcommand's options by RunAction, so that OpenTrees can read --top and --work.
const CliSpec kTreeOptions = {{"top", "work"}, {}};

// Prints the usage and gives the usage exit status, so callers can return its result directly.
int Usage(const char* usage) {
  PrintFailure(std::string("usage: ") + usage);
  return kExitUsage;
}

// Prints the whole error record and gives the failure status.
int Failed(std::string_view what, const TAVError& rec) {
  PrintTAVError(stderr, what, rec);
  return kExitFailed;
}

// Parses a subcommand whose first word is one of `actions`, opens the trees and runs `body`
// with the arguments while they are open.
template <class Body>
int RunAction(int argc, char** argv, int first, CliSpec spec,
              std::initializer_list<const char*> actions, const char* usage, Body&& body) {
  // `spec` is taken by value, so adding the tree options leaves the caller's spec unchanged.
  spec.ValueOptions.insert(kTreeOptions.ValueOptions.begin(), kTreeOptions.ValueOptions.end());
  CliArgs args;
  if (!ParseOrComplain(argc, argv, first, spec, args)) return kExitUsage;
  // Without any positional word, the action is "", which matches no action and leads to the usage
  // message. Because of this check, `body` can always read Positional[0].
  const std::string action = args.Positional.empty() ? "" : args.Positional[0];
  if (std::none_of(actions.begin(), actions.end(), [&](const char* a) { return action == a; })) {
    return Usage(usage);
  }
  // OpenTrees prints its own reason on failure. The guard is created only after a successful open,
  // so CloseTrees runs only on trees that were opened.
  if (!OpenTrees(args)) return kExitFailed;
  // Destroyed after `body` returns, so the library is closed on every exit path of the body.
  TreesGuard guard;
  return body(args);
}

// Reads a name list that an operation left in a temporary file, and removes the file.
std::vector<std::string> TakeNameList(const std::string& path) {
  // Blank lines are skipped. A file that cannot be read gives an empty list with no message. The
  // file is deleted in either case.
  std::vector<std::string> names;
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  if (__LoadDataFromFile(path.c_str(), data, size, os)) {
    ForEachField('\n', std::string_view(data.data(), size), [&](std::string_view name) {
      if (!name.empty()) names.emplace_back(name);
    });
  }
  __DeleteFile(path.c_str(), os);
  return names;
}

// With `json`, the names are printed as one JSON array on a single line; otherwise one name per
// line.
void PrintNames(const std::vector<std::string>& names, bool json) {
  if (json) {
    std::printf("%s\n", JsonArray(names).c_str());
    return;
  }
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
}

// Runs a list operation and prints its names.
template <class List>
int ListNames(std::string_view what, bool json, List&& list) {
  // `list` writes the names to a temporary file and sets `path` to it; TakeNameList then reads and
  // removes that file.
  std::string path;
  TAVError rec;
  if (!list(path, rec)) return Failed("cannot list " + std::string(what), rec);
  PrintNames(TakeNameList(path), json);
  return kExitOk;
}

bool ReadPlainFile(const std::string& file, std::vector<char>& data, std::size_t& size) {
  OSError os;
  // The OS error is printed here, so callers only need to return a failure status.
  if (__LoadDataFromFile(file.c_str(), data, size, os)) return true;
  PrintOSError(stderr, "cannot read " + file, os);
  return false;
}

// Prints a stored (scrambled) file as plain text.
int ShowStoredFile(const std::string& path) {
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  // Stored files are scrambled, so they are read back through the descrambling loader.
  if (!__LoadDataFromBCryptedFile(path.c_str(), data, size, os)) {
    PrintOSError(stderr, "cannot read " + path, os);
    return kExitFailed;
  }
  // The plain bytes are written as they are. A trailing newline is added only when the content
  // lacks one, and empty content prints nothing.
  std::fwrite(data.data(), 1, size, stdout);
  if (size > 0 && data[size - 1] != '\n') std::fputc('\n', stdout);
  return kExitOk;
}

// The name a file is stored under: --name, else the file's own name.
std::string StoredName(const CliArgs& args, const std::string& file) {
  // For example, "defs/q1.xml" without --name is stored as "q1.xml".
  std::string name;
  ExtractFileName(file, name);
  return args.Value("name", name);
}

// "list GROUP": the names one of the group's list operations gives.
template <class List>
int ListGroupFiles(const CliArgs& args, const char* usage, const char* what, List&& list) {
  // Exactly "list GROUP" is accepted.
  if (args.Positional.size() != 2) return Usage(usage);
  const std::string& group = args.Positional[1];
  return ListNames(std::string(what) + " of " + group, args.Flag("json"),
                   [&](std::string& path, TAVError& rec) { return list(group, path, rec); });
}

// "put ... FILE": FILE's content handed to `put` under `name`.
template <class Put>
int PutFromFile(const std::string& file, const std::string& shown, Put&& put) {
  // Reads the whole plain file, hands it to `put`, and reports the number of bytes stored.
  std::vector<char> data;
  std::size_t size = 0;
  if (!ReadPlainFile(file, data, size)) return kExitFailed;
  TAVError rec;
  if (!put(data.data(), size, rec)) return Failed(shown + " is refused", rec);
  std::printf("%s stored (%zu bytes)\n", shown.c_str(), size);
  return kExitOk;
}

// "delete ...": `remove` run, and its outcome told.
template <class Remove>
int DeleteNamed(const std::string& shown, Remove&& remove) {
  // Runs the delete and reports either the error record or the deletion.
  TAVError rec;
  if (!remove(rec)) return Failed("cannot delete " + shown, rec);
  std::printf("%s deleted\n", shown.c_str());
  return kExitOk;
}

// ---- Groups ----

struct GroupFile {
  // The name the file is stored under.
  std::string Name;        // file name
  // The path it was read from; used in messages.
  std::string Source;      // plain-text source
  std::vector<char> Data;  // its content
  // Set by IsLegalQuestionName. A file that is not a question must have a legal program name.
  bool IsQuestion = false;
  // Filled by CheckDefinition, and only for questions. GroupInstall later uses it to find the
  // runnable programs and for its messages.
  InfoHeader Header;  // questions: the definition as read back
};

// Reads back a definition the way the component server will: scrambled under its own name
// and validated against its document type, in a scratch directory of WORK/Temp.
bool CheckDefinition(GroupFile& file, const std::string& scratchDir) {
  // The scratch copy keeps the stored file name, so the reader sees the same name the component
  // server will.
  const std::string scratch = scratchDir + "/" + file.Name;
  OSError os;
  if (!__SaveDataToBCryptedFile(scratch.c_str(), file.Data.data(), file.Data.size(), os)) {
    PrintOSError(stderr, "cannot write " + scratch, os);
    return false;
  }
  TAVError rec;
  // The result is kept before the scratch copy is deleted, so the copy is removed whether or not
  // the definition passes.
  const bool ok = GetComponentInfo(scratch.c_str(), file.Header, rec);
  OSError ignored;
  __DeleteFile(scratch.c_str(), ignored);
  if (!ok) PrintTAVError(stderr, "question definition " + file.Source + " is refused", rec);
  return ok;
}

// The files of a plain-text group directory, sorted by name; false (after saying why) when one
// cannot be read or has a name that is neither a question's nor a program's.
bool ReadGroupDir(const std::string& sourceDir, std::vector<GroupFile>& files) {
  // Lists only the top level of the directory, with every name matched by "*".
  TStrings listing;
  OSError os;
  if (!__GenerateOneLevelFileListOk(sourceDir.c_str(), "*", listing, os)) {
    PrintOSError(stderr, "cannot list the group directory", os);
    return false;
  }
  for (const std::string& source : listing) {
    GroupFile file;
    file.Source = source;
    ExtractFileName(source, file.Name);
    file.IsQuestion = IsLegalQuestionName(file.Name);
    // One illegal name stops the whole read, before anything is installed.
    if (!file.IsQuestion && !IsLegalProgramName(file.Name)) {
      PrintFailure("'" + file.Name + "' is not a legal question or program file name");
      return false;
    }
    std::size_t size = 0;
    if (!ReadPlainFile(source, file.Data, size)) return false;
    // Trims the buffer to the content read, because Data.size() is later used as the stored
    // length.
    file.Data.resize(size);
    files.push_back(std::move(file));
  }
  // Sorted by name. The stable partition in GroupInstall keeps this order within programs and
  // within questions.
  std::sort(files.begin(), files.end(),
            [](const GroupFile& a, const GroupFile& b) { return a.Name < b.Name; });
  // A group must hold at least one question definition.
  if (std::none_of(files.begin(), files.end(), [](const GroupFile& f) { return f.IsQuestion; })) {
    PrintFailure(sourceDir + " holds no question definition (NAME.xml)");
    return false;
  }
  return true;
}

// Every definition is read back, and an SQL question's program must be in the group.
bool CheckGroupFiles(std::vector<GroupFile>& files) {
  std::string tempDir, scratchDir;
  BuildTempDir(tempDir);
  OSError os;
  // A directory with a unique name under WORK/Temp, starting with "group_", is used for this run's
  // checks.
  if (!__CreateUniqueDirSpec(tempDir.c_str(), "group_", "", scratchDir, os)) {
    PrintOSError(stderr, "cannot make a scratch directory", os);
    return false;
  }
  bool valid = true;
  // Checking goes on after a failure, so every faulty definition is reported in a single run.
  for (GroupFile& file : files) {
    if (!file.IsQuestion) continue;
    if (!CheckDefinition(file, scratchDir)) {
      valid = false;
      continue;
    }
    // The program a question names must be one of the group's non-question files.
    const bool hasProgram = std::any_of(files.begin(), files.end(), [&](const GroupFile& f) {
      return !f.IsQuestion && f.Name == file.Header.ProgName;
    });
    // Only informix_sql questions need their program to be in the group.
    if (file.Header.QProgType == "informix_sql" && !hasProgram) {
      PrintFailure("question " + file.Name + " runs the SQL file '" + file.Header.ProgName +
                   "', which is not in the group");
      valid = false;
    }
  }
  // Removed after all checks, whatever their outcome.
  __RemoveDirectory(scratchDir.c_str(), os);
  return valid;
}

int GroupInstall(const CliArgs& args) {
  static constexpr const char* kUsage = "tav group install DIR [--name GROUP] [--replace]";
  if (args.Positional.size() != 2) return Usage(kUsage);
  std::string sourceDir = args.Positional[1];
  // The group name defaults to the last component of DIR; for example, "tests/orders" gives
  // "orders" unless --name is given.
  RepairDirSpec(sourceDir);
  std::string group;
  ExtractFileName(sourceDir, group);
  group = args.Value("name", group);
  if (!IsLegalGroupName(group)) {
    PrintFailure("'" + group +
                 "' is not a legal group name (letters, digits, '_', '.', blank; or give --name)");
    return kExitFailed;
  }
  std::vector<GroupFile> files;
  // Every file is read and checked before the tree is touched, so a refused group leaves an
  // installed one as it was.
  if (!ReadGroupDir(sourceDir, files) || !CheckGroupFiles(files)) return kExitFailed;

  std::string groupDir;
  BuildGroupDirSpec(group, groupDir);
  TAVError rec;
  // With --replace, the whole installed group is deleted before the new one is created.
  if (__DirExists(groupDir.c_str())) {
    if (!args.Flag("replace")) {
      PrintFailure("group " + group + " is already installed (give --replace to install it again)");
      return kExitFailed;
    }
    if (!DeleteGroup(group, rec)) return Failed("cannot remove the installed group " + group, rec);
  }
  if (!CreateGroup(group, rec)) return Failed("cannot create group " + group, rec);
  // The programs an OS binary question runs from the group are stored in that form.
  std::set<std::string> runnable;
  // Uses the headers that CheckGroupFiles filled, so this must run after that check.
  for (const GroupFile& file : files) {
    if (!file.IsQuestion) continue;
    for (std::string& program : RunnableProgramsOf(file.Header)) runnable.insert(std::move(program));
  }
  // Programs first: a question never stands in the group without the program it runs.
  std::stable_partition(files.begin(), files.end(),
                        [](const GroupFile& f) { return !f.IsQuestion; });
  for (const GroupFile& file : files) {
    const char* data = file.Data.data();
    const std::size_t size = file.Data.size();
    // Questions are stored with PutQuestion. Programs that some question runs as an OS binary use
    // PutRunnableProgram; every other program uses PutProgram.
    const bool put = file.IsQuestion                   ? PutQuestion(group, file.Name, data, size, rec)
                     : runnable.count(file.Name) != 0 ? PutRunnableProgram(group, file.Name, data, size, rec)
                                                       : PutProgram(group, file.Name, data, size, rec);
    // Stops at the first file that cannot be stored.
    if (!put) return Failed("cannot install " + file.Source, rec);
    if (file.IsQuestion) {
      std::printf("installed %s/%s  (question %s, %s)\n", group.c_str(), file.Name.c_str(),
                  file.Header.QNr.c_str(), file.Header.QProgType.c_str());
    } else {
      std::printf("installed %s/%s  (program)\n", group.c_str(), file.Name.c_str());
    }
  }
  return kExitOk;
}

// ---- Questions ----

int QuestionInstall(const CliArgs& args) {
  static constexpr const char* kUsage =
      "tav question install ARCHIVE --group GROUP [--question QUESTION]";
  // Exactly one archive, and --group is required.
  if (args.Positional.size() != 2 || !args.Has("group")) return Usage(kUsage);
  const std::string& archive = args.Positional[1];
  std::string base, bare;
  ExtractFileName(archive, base);
  RemoveExtension(base, bare);
  const std::string group = args.Value("group");
  // The question name defaults to the archive's base name with its extension replaced by ".xml";
  // for example, "pkg/q12.tar" gives "q12.xml".
  const std::string question = args.Value("question", bare + ".xml");
  if (!__FileExists(archive.c_str())) {
    PrintFailure("no archive " + archive);
    return kExitFailed;
  }
  TAVError rec;
  if (!Install(group, question, archive.c_str(), rec)) {
    return Failed("cannot install " + question + " from " + archive + " into group " + group, rec);
  }
  std::string path;
  InfoHeader header;
  // The header is read back only for the message. If reading fails, a shorter message is printed
  // and the install still counts as done.
  if (GetQuestion(group, question, path, rec) && GetComponentInfo(path.c_str(), header, rec)) {
    std::printf("installed %s/%s  (question %s, %s) from %s\n", group.c_str(), question.c_str(),
                header.QNr.c_str(), header.QProgType.c_str(), archive.c_str());
  } else {
    std::printf("installed %s/%s from %s\n", group.c_str(), question.c_str(), archive.c_str());
  }
  return kExitOk;
}

// ---- Programs ----

int ProgramPut(const CliArgs& args) {
  static constexpr const char* kUsage =
      "tav program put GROUP FILE [--name PROGRAM] [--type 1|2|3]";
  if (args.Positional.size() != 3) return Usage(kUsage);
  const std::string& group = args.Positional[1];
  const std::string& file = args.Positional[2];
  // The program type defaults to "2".
  const std::string type = args.Value("type", "2");
  const std::string given = StoredName(args, file);
  std::string name = given;
  std::string ext;
  GetExtension(name, ext);
  // For type 1, "run" becomes "run.sh", while "run.sh" stays as it is. CreateProgram is given the
  // name without the added suffix, and everything else uses `name`.
  if (type == "1" && ext != "sh") name += ".sh";  // the name a script is created under
  return PutFromFile(
      file, "program " + group + "/" + name,
      [&](const char* data, std::size_t size, TAVError& rec) {
        std::string path;
        // An existing program is overwritten. Only "file not found" leads to creating the program;
        // any other error, or a failed create, ends the put.
        if (!GetProgram(group, name, path, rec) &&
            (rec.Number != TAV_ERR_FILE_NOT_FOUND || !CreateProgram(group, given, type, rec))) {
          return false;
        }
        return PutProgram(group, name, data, size, rec);
      });
}

}  // namespace

// ---- Subcommands ----

int TavGroup(int argc, char** argv, int first) {
  static constexpr const char* kUsage =
      "tav group list [--json] | create GROUP | delete GROUP | install DIR [--name GROUP] "
      "[--replace]";
  // --name, --replace and --json are accepted with every action, though only list and install read
  // them.
  return RunAction(argc, argv, first, {{"name"}, {"replace", "json"}},
                   {"list", "create", "delete", "install"}, kUsage, [](const CliArgs& args) {
                     const std::string& action = args.Positional[0];
                     if (action == "list") {
                       if (args.Positional.size() != 1) return Usage(kUsage);
                       // Here ExistingGroups is itself the list operation, with the signature
                       // ListNames expects.
                       return ListNames("the groups", args.Flag("json"), ExistingGroups);
                     }
                     if (action == "install") return GroupInstall(args);
                     // Both delete and create take exactly one group name.
                     if (args.Positional.size() != 2) return Usage(kUsage);
                     const std::string& group = args.Positional[1];
                     if (action == "delete") {
                       return DeleteNamed("group " + group,
                                          [&](TAVError& rec) { return DeleteGroup(group, rec); });
                     }
                     // Any action left at this point is create.
                     TAVError rec;
                     if (!CreateGroup(group, rec))
                       return Failed("cannot create group " + group, rec);
                     std::printf("group %s created\n", group.c_str());
                     return kExitOk;
                   });
}

int TavQuestion(int argc, char** argv, int first) {
  static constexpr const char* kUsage =
      "tav question list GROUP [--json] | show GROUP QUESTION | put GROUP FILE [--name QUESTION]\n"
      "       | delete GROUP QUESTION | install ARCHIVE --group GROUP [--question QUESTION]";
  return RunAction(argc, argv, first, {{"name", "group", "question"}, {"json"}},
                   {"list", "show", "put", "delete", "install"}, kUsage, [](const CliArgs& args) {
                     const std::string& action = args.Positional[0];
                     // install checks its own positional count, since it takes --group rather than
                     // a positional group.
                     if (action == "install") return QuestionInstall(args);
                     if (action == "list")
                       return ListGroupFiles(args, kUsage, "the questions", ExistingQuestions);
                     // show, put and delete all take exactly GROUP and one more word.
                     if (args.Positional.size() != 3) return Usage(kUsage);
                     const std::string& group = args.Positional[1];
                     if (action == "show") {
                       std::string path;
                       TAVError rec;
                       if (!GetQuestion(group, args.Positional[2], path, rec)) {
                         return Failed("cannot show " + args.Positional[2], rec);
                       }
                       return ShowStoredFile(path);
                     }
                     // delete takes the stored name as given, while put derives it from the file
                     // or from --name.
                     const std::string name = action == "delete"
                                                  ? args.Positional[2]
                                                  : StoredName(args, args.Positional[2]);
                     const std::string shown = "question " + group + "/" + name;
                     if (action == "delete") {
                       return DeleteNamed(
                           shown, [&](TAVError& rec) { return DeleteQuestion(group, name, rec); });
                     }
                     return PutFromFile(args.Positional[2], shown,
                                        [&](const char* data, std::size_t size, TAVError& rec) {
                                          return PutQuestion(group, name, data, size, rec);
                                        });
                   });
}

int TavProgram(int argc, char** argv, int first) {
  static constexpr const char* kUsage =
      "tav program list GROUP [--json] | put GROUP FILE [--name PROGRAM] [--type 1|2|3]\n"
      "       | delete GROUP PROGRAM";
  return RunAction(argc, argv, first, {{"name", "type"}, {"json"}}, {"list", "put", "delete"},
                   kUsage, [](const CliArgs& args) {
                     const std::string& action = args.Positional[0];
                     // put and list check their own positional counts; only delete remains below.
                     if (action == "put") return ProgramPut(args);
                     if (action == "list") {
                       return ListGroupFiles(args, kUsage, "the programs", ExistingPrograms);
                     }
                     if (args.Positional.size() != 3) return Usage(kUsage);
                     const std::string& group = args.Positional[1];
                     const std::string& name = args.Positional[2];
                     return DeleteNamed("program " + group + "/" + name, [&](TAVError& rec) {
                       return DeleteProgram(group, name, rec);
                     });
                   });
}

int TavDtd(int argc, char** argv, int first) {
  static constexpr const char* kUsage =
      "tav dtd list [--json] | put FILE [--name NAME] | delete NAME";
  return RunAction(argc, argv, first, {{"name"}, {"json"}}, {"list", "put", "delete"}, kUsage,
                   [](const CliArgs& args) {
                     const std::string& action = args.Positional[0];
                     if (action == "list") {
                       if (args.Positional.size() != 1) return Usage(kUsage);
                       return ListNames("the DTD files", args.Flag("json"), ExistingDtds);
                     }
                     // put and delete both take exactly one more word.
                     if (args.Positional.size() != 2) return Usage(kUsage);
                     if (action == "delete") {
                       const std::string& name = args.Positional[1];
                       return DeleteNamed("DTD " + name,
                                          [&](TAVError& rec) { return DeleteDtd(name, rec); });
                     }
                     // Any action left at this point is put; the name comes from --name or from
                     // the file.
                     const std::string name = StoredName(args, args.Positional[1]);
                     return PutFromFile(args.Positional[1], "DTD " + name,
                                        [&](const char* data, std::size_t size, TAVError& rec) {
                                          return PutDtd(name, data, size, rec);
                                        });
                   });
}

int TavRelations(int argc, char** argv, int first) {
  static constexpr const char* kUsage = "tav relations show [--ipt] | put FILE [--ipt]";
  return RunAction(
      argc, argv, first, {{}, {"ipt"}}, {"show", "put"}, kUsage, [](const CliArgs& args) {
        // --ipt selects the ipt relations file for both show and put.
        const bool ipt = args.Flag("ipt");
        const std::string what = ipt ? "ipt_relations.xml" : "relations.xml";
        // show takes no further word, while put takes exactly one file.
        if (args.Positional[0] == "show") {
          if (args.Positional.size() != 1) return Usage(kUsage);
          std::string path;
          TAVError rec;
          if (!(ipt ? GetIptRelations(path, rec) : GetRelations(path, rec))) {
            return Failed("cannot read " + what, rec);
          }
          return ShowStoredFile(path);
        }
        if (args.Positional.size() != 2) return Usage(kUsage);
        return PutFromFile(
            args.Positional[1], what, [&](const char* data, std::size_t size, TAVError& rec) {
              return ipt ? PutIptRelations(data, size, rec) : PutRelations(data, size, rec);
            });
      });
}

}  // namespace tak
