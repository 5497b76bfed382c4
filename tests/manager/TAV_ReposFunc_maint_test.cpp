// Maintenance of the installed files (groups, questions, programs, DTD and relations files)
// and installing questions from tar archives, on a fresh top and work tree per test with the
// shipped DTDs and relations files installed.
#include "manager/TAV_ReposFunc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/ExtCrypt.h"
#include "formats/ExtLibXml.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Utils.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// The shipped DTDs and relations files come from the source tree. SetUp installs them, and
// Definition embeds question.dtd.
const std::string kShare = TAK_SOURCE_DIR "/share";

// The plain content of a stored (scrambled) file.
std::string Stored(const std::string& path) {
  // The tests also use this on files stored plain, and expect the bytes back unchanged there. A
  // failed load is reported and gives an empty string.
  std::vector<char> data;
  std::size_t size = 0;
  OSError os;
  EXPECT_TRUE(__LoadDataFromBCryptedFile(path.c_str(), data, size, os)) << path << " " << os.Mess;
  return std::string(data.data(), size);
}

// The names of a list file that an operation handed back.
std::vector<std::string> ListOf(const std::string& path) {
  // Splits on '\n' with no empty entry for a final newline: "a\nb\n" gives {"a","b"}, and "a\nb"
  // gives the same, since npos takes the rest of the text.
  std::vector<std::string> names;
  const std::string text = test::ReadFileBytes(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    names.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return names;
}

// A question definition with the shipped document type in it.
std::string Definition(const std::string& nr, const std::string& prog = "q.sql") {
  // The DTD goes in as the internal subset so the definition validates alone. The question has
  // program type informix_sql, template and type informix, and runs prog.
  const std::string dtd = test::ReadFileBytes(kShare + "/dtd/question.dtd");
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE question [\n" + dtd + "]>\n<question><q_data q_nr=\"" +
         nr +
         "\" q_version=\"1\" q_prog_type=\"informix_sql\"><q_template>informix</q_template>"
         "<q_type>informix</q_type><q_prog_name>" +
         prog + "</q_prog_name></q_data></question>\n";
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type,
// so a result can be compared with a value such as 0770.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The error_code overload makes a missing directory give an empty list instead of throwing. Names
// are sorted so lists compare.
std::vector<std::string> EntriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReposMaintTest : public ::testing::Test {
 protected:
  // Every test starts with the shipped definitions installed into a new top, so DTDs and relations
  // files exist before any operation.
  void SetUp() override {
    OSError os;
    ASSERT_TRUE(Init_TAV_Directories(tmp_.Path("top").c_str(), tmp_.Path("work").c_str(), os))
        << os.Mess;
    TAVError rec;
    ASSERT_TRUE(InstallSharedDefinitions(kShare.c_str(), false, rec))
        << rec.Number << " " << rec.Info;
  }
  void TearDown() override {
    CloseAllXml();
    ResetTAVDirectories();
  }

  // Only maps a group name to its directory. Tests also use it for names CreateGroup would refuse.
  std::string Group(const std::string& group) const {
    std::string dir;
    BuildGroupDirSpec(group, dir);
    return dir;
  }
  std::string InGroup(const std::string& group, const std::string& file) const {
    return Group(group) + "/" + file;
  }
  void MakeGroup(const std::string& group) {
    TAVError rec;
    ASSERT_TRUE(CreateGroup(group, rec)) << rec.Number << " " << rec.Info;
  }

  test::ScopedTempDir tmp_{"tav_maint"};
};

// ---- Groups ----

TEST_F(ReposMaintTest, GroupsAreCreatedOnceListedSortedAndIllegalNamesSkipped) {
  MakeGroup("zeta");
  MakeGroup("alpha");
  // The directory is made on disk directly, bypassing CreateGroup's name check.
  fs::create_directories(Group("bad-name"));  // '-' is not legal in a group name
  // Group("alpha")/.. is the directory that holds all groups, so a plain file there must not be
  // listed as a group.
  test::WriteFileBytes(Group("alpha") + "/../loose.txt", "a file, not a group");
  TAVError rec;
  std::string path;
  ASSERT_TRUE(ExistingGroups(path, rec)) << rec.Number;
  // include and lib_os_unix come from the shipped definitions installed in SetUp.
  EXPECT_EQ(ListOf(path), (std::vector<std::string>{"alpha", "include", "lib_os_unix", "zeta"}));
  std::string temp;
  BuildTempDir(temp);
  // rfind at position 0 tests for a prefix: the list file lies inside the temp directory.
  EXPECT_EQ(path.rfind(temp + "/", 0), 0u) << path;

  // An existing group fails as a directory creation error, with the OS code recorded.
  EXPECT_FALSE(CreateGroup("alpha", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_CREATE_DIRECTORY);
  EXPECT_EQ(rec.OS.Code, 17);
  EXPECT_EQ(rec.Function, "CreateGroup");
  // Illegal names are refused with their own number.
  for (const char* bad : {"", "..", "a/b", "x-y"}) {
    EXPECT_FALSE(CreateGroup(bad, rec)) << bad;
    EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_DIRECTORY_NAME) << bad;
  }
}

TEST_F(ReposMaintTest, DeleteGroupRemovesFilesAndFailsWith30OnASubdirectory) {
  MakeGroup("g");
  TAVError rec;
  ASSERT_TRUE(CreateProgram("g", "run", "1", rec));
  ASSERT_TRUE(CreateProgram("g", "plain", "2", rec));
  // The subdirectory makes the delete fail after the group's files have already been removed.
  fs::create_directories(InGroup("g", "sub"));
  EXPECT_FALSE(DeleteGroup("g", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_DELETE_DIRECTORY);
  EXPECT_NE(rec.OS.Code, 0);
  EXPECT_EQ(EntriesOf(Group("g")), std::vector<std::string>{"sub"});  // the files went first

  // With sub gone, the delete succeeds; a second delete of the missing group fails.
  fs::remove(InGroup("g", "sub"));
  EXPECT_TRUE(DeleteGroup("g", rec)) << rec.Number << " " << rec.OS.Mess;
  EXPECT_FALSE(fs::exists(Group("g")));
  EXPECT_FALSE(DeleteGroup("g", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_DELETE_DIRECTORY);
}

// ---- Questions ----

TEST_F(ReposMaintTest, CreateQuestionAppendsXmlAndStartsAsADocumentThatReadsBack) {
  MakeGroup("g");
  const struct {
    const char* given;
    const char* file;
  } cases[] = {{"q1", "q1.xml"}, {"q1.XML", "q1.XML.xml"}, {"q2.xml", "q2.xml"}};
  for (const auto& c : cases) {
    TAVError rec;
    ASSERT_TRUE(CreateQuestion("g", c.given, rec))
        << c.given << " " << rec.Number << " " << rec.Info;
    const std::string spec = InGroup("g", c.file);
    ASSERT_TRUE(fs::exists(spec)) << c.given;
    // Stored scrambled, and a question definition the system reads: validated, q_data found.
    EXPECT_NE(test::ReadFileBytes(spec), Stored(spec)) << c.given;
    InfoHeader header;
    EXPECT_TRUE(GetComponentInfo(spec.c_str(), header, rec))
        << c.given << " " << rec.Number << " " << rec.DB.Info;
    // The new file is a skeleton with empty q_nr and q_version, and GetComponentInfo must still
    // accept it.
    EXPECT_NE(Stored(spec).find("<question><q_data q_nr=\"\" q_version=\"\"/></question>"),
              std::string::npos)
        << Stored(spec);
    // Creating the same question again fails because the file exists.
    EXPECT_FALSE(CreateQuestion("g", c.given, rec)) << c.given;
    EXPECT_EQ(rec.Number, TAV_ERR_FILE_ALREADY_EXISTS) << c.given;
  }
}

TEST_F(ReposMaintTest, CreateQuestionWithoutItsDtdFailsWith64AndCreatesNothing) {
  MakeGroup("g");
  TAVError rec;
  // Without question.dtd no skeleton can be built. The create fails with TAV_ERR_LOAD_FILE and the
  // group stays empty.
  ASSERT_TRUE(DeleteDtd("question.dtd", rec));
  EXPECT_FALSE(CreateQuestion("g", "q1", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_LOAD_FILE);
  EXPECT_TRUE(EntriesOf(Group("g")).empty());
}

TEST_F(ReposMaintTest, QuestionNamesAreChecked) {
  MakeGroup("g");
  const struct {
    const char* group;
    const char* question;
    int number;
  } cases[] = {{"no/group", "q.xml", TAV_ERR_ILLEGAL_DIRECTORY_NAME},
               {"g", "q.sql", TAV_ERR_ILLEGAL_FILE_NAME},
               {"g", "../q.xml", TAV_ERR_ILLEGAL_FILE_NAME},
               {"g", "q.XML", TAV_ERR_ILLEGAL_FILE_NAME}};
  // The data is valid, so each refusal comes from the name rule, applied alike by Put, Get and
  // Delete. A group with a slash is a directory name error. A question with a path, or not ending
  // in lowercase ".xml", is a file name error.
  for (const auto& c : cases) {
    TAVError rec;
    std::string path;
    const std::string data = Definition("1");
    EXPECT_FALSE(PutQuestion(c.group, c.question, data.data(), data.size(), rec)) << c.question;
    EXPECT_EQ(rec.Number, c.number) << c.question;
    EXPECT_FALSE(GetQuestion(c.group, c.question, path, rec)) << c.question;
    EXPECT_EQ(rec.Number, c.number) << c.question;
    EXPECT_FALSE(DeleteQuestion(c.group, c.question, rec)) << c.question;
    EXPECT_EQ(rec.Number, c.number) << c.question;
  }
}

TEST_F(ReposMaintTest, PutQuestionStoresScrambledAndARefusedPutLeavesTheOldFile) {
  MakeGroup("g");
  TAVError rec;
  const std::string first = Definition("1");
  ASSERT_TRUE(PutQuestion("g", "q.xml", first.data(), first.size(), rec))
      << rec.Number << " " << rec.Info;
  const std::string spec = InGroup("g", "q.xml");
  EXPECT_EQ(Stored(spec), first);
  // The mode is set to 0640 before the replacement so the test can see whether a replaced file
  // keeps it.
  ASSERT_EQ(::chmod(spec.c_str(), 0640), 0);
  // The raw stored bytes are kept to show that refused puts leave the file untouched.
  const std::string before = test::ReadFileBytes(spec);

  // The three refusals are a definition missing the required q_nr, one with no DTD, and text that
  // is not XML. 9 is the length of ` q_nr="1"`: the space, q_nr=, two quotes and the 1.
  const std::string refused[] = {
      Definition("1").replace(Definition("1").find(" q_nr=\"1\""), 9, ""),  // q_nr is required
      "<question><q_data q_nr=\"1\" q_version=\"1\"/></question>",          // no DTD at all
      "not xml",
  };
  for (const std::string& data : refused) {
    EXPECT_FALSE(PutQuestion("g", "q.xml", data.data(), data.size(), rec)) << data;
    EXPECT_EQ(rec.Number, TAV_ERR_DTD_CHECK) << data;
    EXPECT_EQ(rec.Function, "PutQuestion");
    EXPECT_EQ(rec.Info, spec);
    EXPECT_EQ(test::ReadFileBytes(spec), before) << data;
  }

  const std::string second = Definition("2");
  ASSERT_TRUE(PutQuestion("g", "q.xml", second.data(), second.size(), rec)) << rec.Number;
  InfoHeader header;
  ASSERT_TRUE(GetComponentInfo(spec.c_str(), header, rec)) << rec.Number;
  EXPECT_EQ(header.QNr, "2");
  // The replaced file keeps mode 0640, and the group holds only q.xml, so no extra file is left
  // behind.
  EXPECT_EQ(ModeOf(spec), 0640u);  // a replaced file keeps its permissions
  EXPECT_EQ(EntriesOf(Group("g")), std::vector<std::string>{"q.xml"});  // no new file left behind

  std::string path;
  ASSERT_TRUE(GetQuestion("g", "q.xml", path, rec));
  EXPECT_EQ(path, spec);
  // After the delete, Get fails with not found and clears path, and a second delete fails.
  ASSERT_TRUE(DeleteQuestion("g", "q.xml", rec));
  EXPECT_FALSE(GetQuestion("g", "q.xml", path, rec));
  EXPECT_EQ(rec.Number, TAV_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(path.empty());
  EXPECT_FALSE(DeleteQuestion("g", "q.xml", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_DELETE_FILE);
}

// ---- Programs ----

TEST_F(ReposMaintTest, CreateProgramAppliesTheProgramTypes) {
  MakeGroup("g");
  const struct {
    const char* name;
    const char* type;
    const char* file;
    unsigned mode;  // 0: whatever the creation mask gives
  } cases[] = {{"run.sh", "1", "run.sh", 0770},
               {"run2", "1", "run2.sh", 0770},
               {"plain", "2", "plain", 0},
               {"cp819.txt", "3", "cp819.txt", 0},
               {"tool.SH", "1", "tool.SH.sh", 0770}};
  for (const auto& c : cases) {
    TAVError rec;
    ASSERT_TRUE(CreateProgram("g", c.name, c.type, rec)) << c.name << " " << rec.Number;
    const std::string spec = InGroup("g", c.file);
    ASSERT_TRUE(fs::exists(spec)) << c.name;
    EXPECT_EQ(fs::file_size(spec), 0u) << c.name;
    if (c.mode != 0) {
      EXPECT_EQ(ModeOf(spec), c.mode) << c.name;
    }
    EXPECT_FALSE(CreateProgram("g", c.name, c.type, rec)) << c.name;
    EXPECT_EQ(rec.Number, TAV_ERR_FILE_ALREADY_EXISTS) << c.name;
  }
}

TEST_F(ReposMaintTest, UnknownProgramTypesAndIllegalNamesCreateNothing) {
  MakeGroup("g");
  const struct {
    const char* name;
    const char* type;
    int number;
  } cases[] = {
      {"run", "4", TAV_ERR_UNEXPECTED_PROGRAM_TYPE}, {"run", "x", TAV_ERR_UNEXPECTED_PROGRAM_TYPE},
      {"run", "", TAV_ERR_UNEXPECTED_PROGRAM_TYPE},  {"run", "0", TAV_ERR_UNEXPECTED_PROGRAM_TYPE},
      {"q.xml", "2", TAV_ERR_ILLEGAL_FILE_NAME},     {"..", "2", TAV_ERR_ILLEGAL_FILE_NAME},
      {"a/b", "2", TAV_ERR_ILLEGAL_FILE_NAME}};
  for (const auto& c : cases) {
    TAVError rec;
    EXPECT_FALSE(CreateProgram("g", c.name, c.type, rec)) << c.name << " " << c.type;
    EXPECT_EQ(rec.Number, c.number) << c.name << " " << c.type;
    if (c.number == TAV_ERR_UNEXPECTED_PROGRAM_TYPE) {
      EXPECT_EQ(rec.Info, c.type);
    }
  }
  EXPECT_TRUE(EntriesOf(Group("g")).empty());
}

TEST_F(ReposMaintTest, ListsNeverMixQuestionsAndPrograms) {
  MakeGroup("g");
  TAVError rec;
  const std::string def = Definition("1");
  ASSERT_TRUE(PutQuestion("g", "b.xml", def.data(), def.size(), rec));
  ASSERT_TRUE(PutQuestion("g", "a.xml", def.data(), def.size(), rec));
  // PutProgram takes these names, and "data.XML" counts as a program since only lowercase ".xml"
  // marks a question.
  for (const char* prog : {"z.sql", "run.sh", "data.XML", "noext"}) {
    ASSERT_TRUE(PutProgram("g", prog, "x", 1, rec)) << prog;
  }
  // A file with an illegal name and a directory named like a question are left out of both lists.
  test::WriteFileBytes(InGroup("g", "odd-name.sh"), "skipped: illegal name");
  fs::create_directories(InGroup("g", "sub.xml"));  // directories are no files of the group

  std::string path;
  ASSERT_TRUE(ExistingQuestions("g", path, rec));
  EXPECT_EQ(ListOf(path), (std::vector<std::string>{"a.xml", "b.xml"}));
  ASSERT_TRUE(ExistingPrograms("g", path, rec));
  EXPECT_EQ(ListOf(path), (std::vector<std::string>{"data.XML", "noext", "run.sh", "z.sql"}));

  // A group that does not exist cannot be listed.
  EXPECT_FALSE(ExistingPrograms("nosuch", path, rec));
  EXPECT_EQ(rec.Number, TAV_ERR_GENERATE_DIR_LIST);
  EXPECT_FALSE(ExistingQuestions("nosuch", path, rec));
  EXPECT_EQ(rec.Number, TAV_ERR_GENERATE_DIR_LIST);
}

TEST_F(ReposMaintTest, PutProgramReplacesScrambledAndKeepsTheScriptPermissions) {
  MakeGroup("g");
  TAVError rec;
  // Type 1 creates run.sh with mode 0770, and PutProgram keeps that mode while storing the content
  // scrambled.
  ASSERT_TRUE(CreateProgram("g", "run", "1", rec));
  const std::string script = "#!/bin/sh\necho hello\n";
  ASSERT_TRUE(PutProgram("g", "run.sh", script.data(), script.size(), rec)) << rec.Number;
  const std::string spec = InGroup("g", "run.sh");
  EXPECT_EQ(Stored(spec), script);
  EXPECT_NE(test::ReadFileBytes(spec), script);
  EXPECT_EQ(ModeOf(spec), 0770u);
  std::string path;
  ASSERT_TRUE(GetProgram("g", "run.sh", path, rec));
  EXPECT_EQ(path, spec);
  ASSERT_TRUE(DeleteProgram("g", "run.sh", rec));
  EXPECT_FALSE(GetProgram("g", "run.sh", path, rec));
  EXPECT_EQ(rec.Number, TAV_ERR_FILE_NOT_FOUND);
  // Putting a program into a missing group fails to save.
  EXPECT_FALSE(PutProgram("nosuch", "run.sh", script.data(), script.size(), rec));
  EXPECT_EQ(rec.Number, TAV_ERR_SAVE_FILE);
}

// ---- DTD files ----

TEST_F(ReposMaintTest, DtdFilesAreCreatedListedPutAndDeleted) {
  TAVError rec;
  std::string path;
  // All six shipped DTDs are listed, sorted.
  ASSERT_TRUE(ExistingDtds(path, rec));
  const std::vector<std::string> shipped = ListOf(path);
  EXPECT_EQ(shipped, (std::vector<std::string>{"data_log.dtd", "data_out.dtd", "ipt_relations.dtd",
                                               "kw_service.dtd", "question.dtd", "relations.dtd"}));
  // CreateDtd appends ".dtd" when it is missing, so "extra.dtd" then clashes with the file made
  // from "extra".
  ASSERT_TRUE(CreateDtd("extra", rec));
  ASSERT_TRUE(CreateDtd("more.dtd", rec));
  EXPECT_FALSE(CreateDtd("extra.dtd", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_FILE_ALREADY_EXISTS);
  ASSERT_TRUE(GetDtd("extra.dtd", path, rec));
  EXPECT_EQ(fs::file_size(path), 0u);
  const std::string dtd = "<!ELEMENT extra EMPTY>\n";
  ASSERT_TRUE(PutDtd("extra.dtd", dtd.data(), dtd.size(), rec));
  EXPECT_EQ(Stored(path), dtd);
  // After deleting more.dtd, one extra file remains beside the shipped ones.
  ASSERT_TRUE(DeleteDtd("more.dtd", rec));
  ASSERT_TRUE(ExistingDtds(path, rec));
  EXPECT_EQ(ListOf(path).size(), shipped.size() + 1);
  // A delete needs the full ".dtd" name with no path.
  for (const char* bad : {"extra", "x.txt", "../x.dtd"}) {
    EXPECT_FALSE(DeleteDtd(bad, rec)) << bad;
    EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_FILE_NAME) << bad;
  }
  EXPECT_FALSE(GetDtd("gone.dtd", path, rec));
  EXPECT_EQ(rec.Number, TAV_ERR_FILE_NOT_FOUND);
}

// ---- Relations files ----

TEST_F(ReposMaintTest, RelationsFilesAreCreatedFromTheirDtdOnceAndThenFound) {
  // A table of function pointers runs both relations files through the same steps: get, put, the
  // path builder, and the root element name.
  const struct {
    bool (*get)(std::string&, TAVError&);
    bool (*put)(const char*, std::size_t, TAVError&);
    void (*spec)(std::string&);
    const char* root;
  } cases[] = {{GetRelations, PutRelations, BuildRelationsFSpec, "tc_relations"},
               {GetIptRelations, PutIptRelations, BuildIptRelationsFSpec, "ipt_relations"}};
  for (const auto& c : cases) {
    std::string spec;
    c.spec(spec);
    // With the file removed, get creates it from its DTD with an empty root element and returns
    // its path. CheckXml must then accept it.
    fs::remove(spec);
    TAVError rec;
    std::string path;
    ASSERT_TRUE(c.get(path, rec)) << c.root << " " << rec.Number << " " << rec.Info;
    EXPECT_EQ(path, spec);
    const std::string created = Stored(spec);
    EXPECT_NE(created.find("<" + std::string(c.root) + "/>"), std::string::npos) << created;
    XMLError xerr;
    EXPECT_TRUE(CheckXml(spec.c_str(), true, false, true, xerr)) << c.root << " " << xerr.Info;

    // The second call finds the file: what was put in between stays.
    const std::string kept = created.substr(0, created.rfind("<" + std::string(c.root))) + "<" +
                             c.root + "></" + c.root + ">\n";
    // kept is everything up to the last "<" plus root, which is the document element after the
    // DTD. The empty element is replaced with an open and a close tag, so a changed file is
    // visible.
    ASSERT_TRUE(c.put(kept.data(), kept.size(), rec))
        << c.root << " " << rec.Number << " " << rec.DB.Info;
    // The second get finds the file and leaves the put content untouched.
    ASSERT_TRUE(c.get(path, rec));
    EXPECT_EQ(path, spec);
    EXPECT_EQ(Stored(spec), kept);

    // A put without a DTD is refused, and the stored file still holds kept.
    const std::string refused = "<" + std::string(c.root) + "/>";  // no DTD
    EXPECT_FALSE(c.put(refused.data(), refused.size(), rec));
    EXPECT_EQ(rec.Number, TAV_ERR_DTD_CHECK);
    EXPECT_EQ(Stored(spec), kept);
  }
}

// ---- Installing from archives ----

class ReposInstallTest : public ReposMaintTest {
 protected:
  // A ustar archive NAME.tar, written by the system's tar, of `files` (name, content); the
  // member names pass through tar's --transform expression `transform` when one is given.
  std::string Archive(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      const std::string& transform = "") {
    // Each archive gets its own source directory named after it, so calls don't mix files.
    const std::string dir = tmp_.Path("src_" + name);
    fs::create_directories(dir);
    std::string members;
    for (const auto& [file, content] : files) {
      fs::create_directories(fs::path(dir + "/" + file).parent_path());
      test::WriteFileBytes(dir + "/" + file, content);
      members += " '" + file + "'";
    }
    const std::string archive = tmp_.Path(name + ".tar");
    // -P keeps absolute and parent member names as given, so --transform can put "../x" or an
    // absolute path into the archive. tar's error output is discarded.
    std::string command = "cd '" + dir + "' && tar --format=ustar -P";
    if (!transform.empty()) command += " --transform='" + transform + "'";
    command += " -cf '" + archive + "'" + members + " 2>/dev/null";
    // A nonzero status fails the test, but the archive path is still returned.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return archive;
  }
};

TEST_F(ReposInstallTest, AnArchiveIsInstalledScrambledIntoANewGroup) {
  const std::string def = Definition("7", "q.sql");
  const std::string archive =
      Archive("q", {{"q.xml", def}, {"q.sql", "select 1"}, {"note.txt", "n"}});
  TAVError rec;
  // Install creates the group when it is missing and stores every member, including note.txt,
  // which no question names.
  ASSERT_TRUE(Install("deep", "q.xml", archive.c_str(), rec)) << rec.Number << " " << rec.Info;
  EXPECT_EQ(EntriesOf(Group("deep")), (std::vector<std::string>{"note.txt", "q.sql", "q.xml"}));
  // q.sql is stored scrambled; Stored unscrambles it back.
  EXPECT_EQ(Stored(InGroup("deep", "q.sql")), "select 1");
  EXPECT_NE(test::ReadFileBytes(InGroup("deep", "q.xml")), def);
  InfoHeader header;
  ASSERT_TRUE(GetComponentInfo(InGroup("deep", "q.xml").c_str(), header, rec));
  EXPECT_EQ(header.QNr, "7");
  std::string temp;
  BuildTempDir(temp);
  // The scratch extraction directory under temp is removed after installing.
  EXPECT_TRUE(EntriesOf(temp).empty());  // the scratch directory is gone

  // Into an existing group: its other files stay, the archive's files are replaced.
  const std::string again =
      Archive("q2", {{"q.xml", Definition("8", "q.sql")}, {"q.sql", "select 2"}});
  // Installing into an existing group replaces the archive's files and leaves the others.
  ASSERT_TRUE(Install("deep", "q.xml", again.c_str(), rec)) << rec.Number;
  EXPECT_EQ(Stored(InGroup("deep", "q.sql")), "select 2");
  EXPECT_TRUE(fs::exists(InGroup("deep", "note.txt")));
}

TEST_F(ReposInstallTest, RefusedArchivesWriteNothing) {
  // The process id makes the absolute target unique to this run.
  const std::string outside = "/etc/tak_maint_test_" + std::to_string(::getpid());
  const std::string def = Definition("7");
  const struct {
    const char* what;
    std::string archive;
    int number;
    const char* info;  // part of the record's info
  } cases[] = {
      {"parent member", Archive("up", {{"q.xml", def}, {"x", "x"}}, "s,^x$,../x,"),
       TAV_ERR_EXTRACT_TAR_FILE, "TarError:7 [g, q.xml, "},
      {"absolute member", Archive("abs", {{"q.xml", def}, {"x", "x"}}, "s,^x$," + outside + ","),
       TAV_ERR_EXTRACT_TAR_FILE, "TarError:7 [g, q.xml, "},
      {"subdirectory", Archive("sub", {{"q.xml", def}, {"lib/x.sh", "x"}}),
       TAV_ERR_EXTRACT_TAR_FILE, "TarError:7 [g, q.xml, "},
      {"no archive", tmp_.Path("none.tar"), TAV_ERR_EXTRACT_TAR_FILE, "TarError:2 [g, q.xml, "},
      {"question missing", Archive("other", {{"other.xml", def}}), TAV_ERR_FILE_NOT_FOUND, "q.xml"},
      {"illegal member name", Archive("odd", {{"q.xml", def}, {"odd-name", "x"}}),
       TAV_ERR_ILLEGAL_FILE_NAME, "odd-name"},
      {"invalid definition", Archive("bad", {{"q.xml", "<question/>"}}), TAV_ERR_LOAD_FILE,
       "q.xml"},
  };
  // After each refusal nothing is left behind: no group, an empty temp directory, no "x" beside
  // it, and nothing at the absolute target.
  for (const auto& c : cases) {
    TAVError rec;
    EXPECT_FALSE(Install("g", "q.xml", c.archive.c_str(), rec)) << c.what;
    EXPECT_EQ(rec.Number, c.number) << c.what;
    EXPECT_EQ(rec.Function, "Install") << c.what;
    EXPECT_NE(rec.Info.find(c.info), std::string::npos) << c.what << ": " << rec.Info;
    EXPECT_FALSE(fs::exists(Group("g"))) << c.what;
    std::string temp;
    BuildTempDir(temp);
    EXPECT_TRUE(EntriesOf(temp).empty()) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(temp).parent_path() / "x")) << c.what;
    EXPECT_FALSE(fs::exists(outside)) << c.what;
    // Any leftover target is removed so the next case starts clean.
    fs::remove(outside);
  }
  TAVError rec;
  // The name checks come first: "x.tar" does not exist, yet the reported errors are the name
  // errors.
  EXPECT_FALSE(Install("a/b", "q.xml", "x.tar", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_DIRECTORY_NAME);
  EXPECT_FALSE(Install("g", "q", "x.tar", rec));
  EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_FILE_NAME);
}

// A definition of an OS binary question that runs `prog` with the sub-programs `subs`.
std::string OsBinDefinition(const std::string& nr, const std::string& prog,
                            const std::vector<std::string>& subs = {}) {
  std::string def = Definition(nr, prog);
  // 12 is the length of "informix_sql", so the program type becomes informix_os_bin.
  def.replace(def.find("informix_sql"), 12, "informix_os_bin");
  std::string subElements;
  for (const std::string& sub : subs) subElements += "<q_sub_prog_name>" + sub + "</q_sub_prog_name>";
  // Adding 14, the length of "</q_prog_name>", puts the sub-program elements right after that
  // closing tag.
  def.insert(def.find("</q_prog_name>") + 14, subElements);
  return def;
}

TEST_F(ReposInstallTest, AnOsBinaryProgramIsStoredPlainAndExecutableOthersScrambled) {
  const std::string tool = "#!/bin/sh\necho tool\n";
  const std::string helper = "#!/bin/sh\necho helper\n";
  // The sub-program is named with blanks around it, and helper is still expected to be installed
  // runnable.
  const std::string archive =
      Archive("bin", {{"bin.xml", OsBinDefinition("9", "tool", {" helper "})},
                      {"tool", tool},
                      {"helper", helper},
                      {"q.xml", Definition("10", "q.sql")},
                      {"q.sql", "select 1"},
                      {"data.txt", "plain data"}});
  TAVError rec;
  ASSERT_TRUE(Install("g", "bin.xml", archive.c_str(), rec)) << rec.Number << " " << rec.Info;
  const struct {
    const char* file;
    std::string plain;
    bool runnable;  // stored as it runs: plain bytes, kRunnableProgramMode
  } cases[] = {
      {"tool", tool, true},
      {"helper", helper, true},
      {"q.sql", "select 1", false},
      {"data.txt", "plain data", false},
  };
  // Programs the OS binary question names are stored as plain bytes with kRunnableProgramMode.
  // Every other file is scrambled and has no execute bit.
  for (const auto& c : cases) {
    const std::string path = InGroup("g", c.file);
    const std::string bytes = test::ReadFileBytes(path);
    EXPECT_EQ(Stored(path), c.plain) << c.file;
    EXPECT_EQ(bytes == c.plain, c.runnable) << c.file << ": stored plain only when it runs as stored";
    EXPECT_EQ(IsBScrambled(bytes.data(), bytes.size()), !c.runnable) << c.file;
    if (c.runnable) {
      EXPECT_EQ(ModeOf(path), kRunnableProgramMode) << c.file;
    } else {
      EXPECT_EQ(ModeOf(path) & 0111, 0u) << c.file;
    }
  }
  // The installed program runs from the group directory as the component server starts it.
  const std::string out = tmp_.Path("tool.out");
  // The tool runs through a PATH holding the group directory, so the stored file itself must be
  // plain and executable.
  ASSERT_EQ(std::system(("PATH='" + Group("g") + ":/usr/bin:/bin' tool > '" + out + "'").c_str()), 0);
  EXPECT_EQ(test::ReadFileBytes(out), "tool\n");
}

TEST_F(ReposInstallTest, AnArchiveOfInstalledFilesIsInstalledAsItIs) {
  // A group installed file by file: a plain definition and program, put scrambled.
  const std::string def = Definition("11", "q.sql");
  TAVError rec;
  MakeGroup("from");
  ASSERT_TRUE(PutProgram("from", "q.sql", "select 11", 9, rec)) << rec.Info;
  ASSERT_TRUE(PutQuestion("from", "q.xml", def.data(), def.size(), rec)) << rec.Info;
  const std::string osDef = OsBinDefinition("12", "tool");
  const std::string tool = "#!/bin/sh\necho 12\n";
  // tool is stored plain and runnable, while q.sql and old_tool go in scrambled.
  ASSERT_TRUE(PutRunnableProgram("from", "tool", tool.data(), tool.size(), rec)) << rec.Info;
  ASSERT_TRUE(PutQuestion("from", "bin.xml", osDef.data(), osDef.size(), rec)) << rec.Info;
  // An OS binary program that an older installation stored scrambled.
  ASSERT_TRUE(PutProgram("from", "old_tool", tool.data(), tool.size(), rec)) << rec.Info;
  const std::string oldDef = OsBinDefinition("13", "old_tool");
  ASSERT_TRUE(PutQuestion("from", "old.xml", oldDef.data(), oldDef.size(), rec)) << rec.Info;

  std::vector<std::pair<std::string, std::string>> installed;
  // The archive holds the raw stored bytes, scrambled or plain, exactly as they lie in "from".
  for (const char* file : {"q.xml", "q.sql", "bin.xml", "tool", "old.xml", "old_tool"}) {
    installed.emplace_back(file, test::ReadFileBytes(InGroup("from", file)));
  }
  const std::string archive = Archive("installed", installed);
  // The same archive is installed once per question into "to", each run replacing the files the
  // previous one wrote.
  for (const char* question : {"q.xml", "bin.xml", "old.xml"}) {
    ASSERT_TRUE(Install("to", question, archive.c_str(), rec))
        << question << ": " << rec.Number << " " << rec.Info << " " << rec.Mess;
  }
  // Stored bytes arrive unchanged, so scrambled files are not scrambled a second time. old_tool is
  // the exception: old.xml names it as an OS binary program, so it is unscrambled and made
  // runnable.
  for (const char* file : {"q.xml", "q.sql", "bin.xml", "tool", "old.xml"}) {
    EXPECT_EQ(test::ReadFileBytes(InGroup("to", file)), test::ReadFileBytes(InGroup("from", file)))
        << file << ": stored as it came";
  }
  EXPECT_EQ(test::ReadFileBytes(InGroup("to", "old_tool")), tool) << "unscrambled to run";
  EXPECT_EQ(ModeOf(InGroup("to", "old_tool")), kRunnableProgramMode);
  EXPECT_EQ(ModeOf(InGroup("to", "tool")), kRunnableProgramMode);
  InfoHeader header;
  ASSERT_TRUE(GetComponentInfo(InGroup("to", "q.xml").c_str(), header, rec)) << rec.Info;
  EXPECT_EQ(header.QNr, "11");
  EXPECT_EQ(Stored(InGroup("to", "q.sql")), "select 11");
}

TEST_F(ReposInstallTest, AScrambledDefinitionMustUnscrambleToAValidOne) {
  const std::string def = Definition("14", "q.sql");
  const struct {
    const char* what;
    std::string stored;  // the member's bytes
  } cases[] = {
      // Scrambled under another name: it unscrambles to garbage under its own.
      {"scrambled under another name",
       [&] {
         std::vector<char> out;
         std::size_t size = 0;
         OSError os;
         EXPECT_TRUE(BEncryptData("other.xml", def.data(), def.size(), out, size, os));
         return std::string(out.data(), size);
       }()},
      // Scrambled under its own name, but not a valid definition.
      {"invalid definition",
       [&] {
         const std::string bad = "<?xml version=\"1.0\"?>\n<question/>\n";
         std::vector<char> out;
         std::size_t size = 0;
         OSError os;
         EXPECT_TRUE(BEncryptData("q.xml", bad.data(), bad.size(), out, size, os));
         return std::string(out.data(), size);
       }()},
  };
  for (const auto& c : cases) {
    TAVError rec;
    // The element's index, 0 or 1, names the archive, so the two cases don't share a source
    // directory.
    const std::string archive = Archive(std::string("scr") + std::to_string(&c - cases),
                                        {{"q.xml", c.stored}, {"q.sql", "select 1"}});
    // Both cases fail with TAV_ERR_LOAD_FILE, and no group is created.
    EXPECT_FALSE(Install("g", "q.xml", archive.c_str(), rec)) << c.what;
    EXPECT_EQ(rec.Number, TAV_ERR_LOAD_FILE) << c.what;
    EXPECT_EQ(rec.Function, "Install") << c.what;
    EXPECT_FALSE(fs::exists(Group("g"))) << c.what;
  }
}

}  // namespace
}  // namespace tak
