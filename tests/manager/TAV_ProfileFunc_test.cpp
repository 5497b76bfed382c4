// Profiles: creation from templates, the data part and its checks, renaming, information
// files and updates after template changes.
#include "manager/TAV_ProfileFunc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/ExtStrings.h"
#include "formats/ExtCrypt.h"
#include "formats/ExtLibXml.h"
#include "manager/TAV_FileFunc.h"
#include "manager/TAV_Utils.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// Joins the lines with kTAVListSep between them and none at either end. {"a","b"} gives "a", the
// separator, "b", and an empty vector gives "". The tests pass this form to PutTemplate and
// PutProfile, and compare it with what GetProfile and ExistingProfiles return.
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out.push_back(kTAVListSep);
    out += l;
  }
  return out;
}

// Builds one data line of three fields, joined by kTAVFieldSep: the attribute letters, the export
// type, and the NAME=value assignment. The CheckProfileDataRules cases show which attribute
// letters lead to which check.
std::string Var(const std::string& attrs, const std::string& exportType, const std::string& assignment) {
  return attrs + kTAVFieldSep + exportType + kTAVFieldSep + assignment;
}

// Copies the first Count entries of a TText into a vector, so that a whole list can be compared
// with one EXPECT_EQ.
std::vector<std::string> Lines(const TText& text) {
  std::vector<std::string> out;
  for (int32_t i = 0; i < text->Count; ++i) out.push_back((*text)[i]);
  return out;
}

// The template every fixture profile is made from.
const std::vector<std::string> kTemplateLines = {Var("mD", "u", "INFORMIXDIR="), Var("m", "e", "INFORMIXSERVER="),
                                                 Var("m", "i", "DATABASE="), Var("mp", "i", "PASSWORD=")};

// Each test gets a fresh top and work tree under its own temporary directory. It also gets a stub
// interface file and scrambled relations files, and the informix template filled with
// kTemplateLines. The relations allow the types informix and other for that template, and give the
// tak_informix interface two program types.
class TAVProfileFuncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSError os;
    // Every later path (Interfaces, Relations, Profiles, Temp) lies under these two trees, so this
    // must succeed before anything else is set up.
    ASSERT_TRUE(Init_TAV_Directories(top_.c_str(), work_.c_str(), os)) << os.Mess;
    // The interface has to exist as a file before CreateTemplate can name it.
    test::WriteFileBytes(top_ + "/Interfaces/tak_informix", "#!/bin/sh\n");
    // The shipped DTD is embedded as the internal subset so the stored file validates on its own.
    // Only the types informix and other are listed, which is why CreateProfile refuses "oracle"
    // further down.
    const std::string relations = "<?xml version=\"1.0\"?>\n<!DOCTYPE tc_relations [\n" +
                                  test::ReadFileBytes(std::string(TAK_SOURCE_DIR) + "/share/dtd/relations.dtd") +
                                  "]>\n<tc_relations><tc_relation tc_template=\"informix\">"
                                  "<tc_q_type>informix</tc_q_type><tc_q_type>other</tc_q_type>"
                                  "</tc_relation></tc_relations>\n";
    Scrambled(top_ + "/Relations/relations.xml", relations);
    // These program types are what GetProfileInfo later reports, sorted, in the fourth field of
    // each line.
    const std::string ipt = "<?xml version=\"1.0\"?>\n<!DOCTYPE ipt_relations [\n" +
                            test::ReadFileBytes(std::string(TAK_SOURCE_DIR) + "/share/dtd/ipt_relations.dtd") +
                            "]>\n<ipt_relations><ipt_relation ipt_interface=\"tak_informix\">"
                            "<ipt_p_type>informix_sql</ipt_p_type><ipt_p_type>informix_os_bin</ipt_p_type>"
                            "</ipt_relation></ipt_relations>\n";
    Scrambled(top_ + "/Relations/ipt_relations.xml", ipt);
    TAVError rec;
    // CreateTemplate comes after both relations files are written, since it needs them in place.
    ASSERT_TRUE(CreateTemplate("informix", "tak_informix", rec)) << rec.Mess;
    PutTemplateLines(kTemplateLines);
  }
  void TearDown() override {
    // Open XML documents are closed before the directories are reset, so no state carries into the
    // next test.
    CloseAllXml();
    ResetTAVDirectories();
  }
  void Scrambled(const std::string& spec, const std::string& text) {
    OSError os;
    // Writes the text in the scrambled form the library loads, with no check of its content, so
    // tests can plant stored files directly.
    ASSERT_TRUE(__SaveDataToBCryptedFile(spec.c_str(), text.data(), text.size(), os)) << os.Mess;
  }
  void PutTemplateLines(const std::vector<std::string>& lines) {
    const std::string data = Join(lines);
    TAVError rec;
    ASSERT_TRUE(PutTemplate("informix", data.data(), data.size(), rec)) << rec.Mess;
  }
  // The profile is made from the informix template with type informix. On failure, the name and
  // the whole record are shown.
  void Create(const std::string& name) {
    TAVError rec;
    ASSERT_TRUE(CreateProfile(name, "informix", "informix", rec)) << name << ": " << rec.Mess << " " << rec.Info;
  }
  // Stores data lines as they are, without the check.
  void Store(const std::string& name, const std::vector<std::string>& lines) {
    // Lines are joined with '\n' and the trailing one is dropped: {"a","b"} is stored as "a\nb",
    // and an empty list as an empty file. This lets tests store data that PutProfile would refuse.
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    if (!text.empty()) text.pop_back();
    Scrambled(top_ + "/Profiles/" + name + ".d_prof", text);
  }
  // The names of the files in TOP/Profiles, sorted.
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> files;
    // Directory order is unspecified, so the names are sorted to make listings taken before and
    // after a write comparable.
    for (const auto& e : fs::directory_iterator(top_ + "/Profiles")) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    return files;
  }
  // A failed read is reported as a test failure, but an empty string is still returned so the test
  // can go on.
  std::string Data(const std::string& name) {
    std::string data;
    TAVError rec;
    EXPECT_TRUE(GetProfile(name, data, rec)) << name << ": " << rec.Mess;
    return data;
  }

  const test::ScopedTempDir tmp_{"tavprofile"};
  const std::string top_ = tmp_.Path("top");
  const std::string work_ = tmp_.Path("work");
  // Bin is created by Init_TAV_Directories, so this path passes the directory and path checks.
  const std::string dir_ = tmp_.Path("top/Bin");  // an existing directory for the checks
  // A shared record for calls whose error details are not examined.
  TAVError rec_;
};

// ---- Life cycle ----

TEST_F(TAVProfileFuncTest, CreateProfileCopiesTheTemplate) {
  TAVError rec;
  // An unknown template and a type not allowed for the template fail with different numbers. The
  // record names CreateProfile as the function.
  EXPECT_FALSE(CreateProfile("p", "nothere", "informix", rec));
  EXPECT_EQ(rec.Number, 66);
  EXPECT_FALSE(CreateProfile("p", "informix", "oracle", rec));
  EXPECT_EQ(rec.Number, 86);
  EXPECT_EQ(rec.Function, "CreateProfile");

  // A created profile has both parts: the interface part yields template, type and interface, and
  // the data part is a copy of the template lines.
  Create("p");
  std::string templateName, type, interfaceName;
  ASSERT_TRUE(GetTemplateTypeInterfaceFromProfile("p", templateName, type, interfaceName, rec));
  EXPECT_EQ(interfaceName, "tak_informix");
  EXPECT_EQ(templateName, "informix");
  EXPECT_EQ(type, "informix");
  EXPECT_EQ(Data("p"), Join(kTemplateLines));

  // A second create under a taken name fails even with another allowed type. Info carries the
  // clashing name.
  EXPECT_FALSE(CreateProfile("p", "informix", "other", rec));
  EXPECT_EQ(rec.Number, 61);
  EXPECT_EQ(rec.Info, "p");
}

TEST_F(TAVProfileFuncTest, AnInterfacePartAloneIsNoProfileButBlocksTheName) {
  // Only an interface part is written, plainly and with no data part. Readers and writers then
  // report 85, while CreateProfile still sees the name as taken and ExistingProfiles lists it.
  test::WriteFileBytes(top_ + "/Profiles/half.i_prof", "tak_informix\ninformix\ninformix");
  TAVError rec;
  EXPECT_FALSE(ProfileExists("Caller", "half", rec));
  EXPECT_EQ(rec.Number, 85);
  // ProfileExists records the caller's name, not its own, in Function.
  EXPECT_EQ(rec.Function, "Caller");
  std::string s1, s2, s3;
  TText list;
  EXPECT_FALSE(GetProfile("half", s1, rec));
  EXPECT_EQ(rec.Number, 85);
  EXPECT_FALSE(GetTemplateTypeInterfaceFromProfile("half", s1, s2, s3, rec));
  EXPECT_EQ(rec.Number, 85);
  EXPECT_FALSE(GetDataFromProfile("half", list, rec));
  EXPECT_EQ(rec.Number, 85);
  EXPECT_FALSE(PutProfile("half", nullptr, 0, rec));
  EXPECT_EQ(rec.Number, 85);
  EXPECT_FALSE(CreateProfile("half", "informix", "informix", rec));
  EXPECT_EQ(rec.Number, 61);
  std::string list2;
  ASSERT_TRUE(ExistingProfiles(list2, rec));
  EXPECT_EQ(list2, "half") << "the listing goes by the interface part";
}

TEST_F(TAVProfileFuncTest, ExistingProfilesSortedAndDeleteProfile) {
  std::string list;
  TAVError rec;
  // With no profiles, the list succeeds and is empty.
  ASSERT_TRUE(ExistingProfiles(list, rec));
  EXPECT_EQ(list, "");
  Create("b");
  Create("a");
  ASSERT_TRUE(ExistingProfiles(list, rec));
  // The list comes back sorted whatever the order of creation.
  EXPECT_EQ(list, Join({"a", "b"}));
  ASSERT_TRUE(DeleteProfile("a", rec));
  EXPECT_FALSE(fs::exists(top_ + "/Profiles/a.d_prof"));
  // Deleting a profile a second time fails, and the OS error code is recorded.
  EXPECT_FALSE(DeleteProfile("a", rec));
  EXPECT_EQ(rec.Number, 67);
  EXPECT_NE(rec.OS.Code, 0);
}

TEST_F(TAVProfileFuncTest, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  Create("p");
  fs::create_directories(tmp_.Path("top/Profiles/sub"));
  // Each bad name is empty, a dot name, climbs out with "..", or contains a slash into an existing
  // subdirectory. The template functions apply the same refusal with their own numbers.
  for (const char* bad : {"../escaped", "sub/x", "", ".", ".."}) {
    TAVError rec;
    EXPECT_FALSE(CreateProfile(bad, "informix", "informix", rec)) << bad;
    EXPECT_EQ(rec.Number, 22) << bad;
    EXPECT_FALSE(ProfileExists("t", bad, rec)) << bad;
    EXPECT_EQ(rec.Number, 85) << bad;
    EXPECT_FALSE(DeleteProfile(bad, rec)) << bad;
    EXPECT_EQ(rec.Number, 22) << bad;
    EXPECT_FALSE(RenameProfile("p", bad, rec)) << bad;
    EXPECT_EQ(rec.Number, 22) << bad;
    EXPECT_FALSE(CreateTemplate(bad, "tak_informix", rec)) << bad;
    EXPECT_EQ(rec.Number, 22) << bad;
    EXPECT_FALSE(TemplateExists("t", bad, rec)) << bad;
    EXPECT_EQ(rec.Number, 66) << bad;
    // A name with a parent step is refused even when the path would lead back into Interfaces.
    EXPECT_FALSE(InterfaceExists("t", std::string("../Interfaces/") + bad, rec)) << bad;
  }
  // The refused creates must have written nothing above Profiles.
  EXPECT_FALSE(fs::exists(tmp_.Path("top/escaped.i_prof")));
  // The refused renames leave the existing profile in place.
  EXPECT_TRUE(ProfileExists("t", "p", rec_));
}

TEST_F(TAVProfileFuncTest, EveryWriterAppliesTheLegalNameRuleBeforeWritingAnything) {
  const struct {
    std::string name;
    bool legal;
  } cases[] = {
      {"sandbox", true},
      {"Prod 2.db_x", true},
      {std::string(256, 'p'), true},
      {"...", true},  // dots only, but neither "." nor ".."
      {"", false},
      {".", false},
      {"..", false},
      {std::string(257, 'p'), false},
      {"-x", false},                 // a leading dash reads as an option
      {"a-b", false},
      {"line\nbreak", false},
      {"tab\there", false},
      {"caf\xc3\xa9", false},        // UTF-8, but outside the rule
      {"bad\xff", false},           // not UTF-8 at all
      {std::string("nul\0x", 5), false},
      {"a/b", false},
      {"a:b", false},
  };
  // The table's rules: names of up to 256 characters pass and 257 fail. Dots alone pass except "."
  // and "..". Dashes, control bytes, non-ASCII bytes, NUL, slash and colon are refused. The NUL
  // case uses the length constructor because a C string would end at the NUL.
  Create("p");
  for (const auto& c : cases) {
    // PrintableName gives the form the record's Info is expected to hold, with no newline or tab
    // in it.
    const std::string shown = PrintableName(c.name);
    EXPECT_EQ(IsLegalProfileName(c.name), c.legal) << shown;
    if (c.legal) continue;
    // The listing is taken before any writer runs, so the final comparison shows none of them
    // created, renamed or removed a file.
    const std::vector<std::string> before = StoredFiles();
    const std::string data = Var("m", "i", "DATABASE=db");
    // The braced initializer runs the four calls in order, all against the shared rec_. Only their
    // results are checked from this array.
    const struct {
      const char* what;
      bool ok;
    } writers[] = {
        {"CreateProfile", CreateProfile(c.name, "informix", "informix", rec_)},
        {"RenameProfile", RenameProfile("p", c.name, rec_)},
        {"PutProfile", PutProfile(c.name, data.data(), data.size(), rec_)},
        {"UpdateProfile", UpdateProfile(c.name, rec_)},
    };
    for (const auto& w : writers) EXPECT_FALSE(w.ok) << w.what << " " << shown;
    // CreateProfile and RenameProfile run again with a fresh record to check exactly what the
    // refusal reports.
    TAVError rec;
    EXPECT_FALSE(CreateProfile(c.name, "informix", "informix", rec)) << shown;
    EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_FILE_NAME) << shown;
    EXPECT_EQ(rec.Function, "CreateProfile") << shown;
    EXPECT_EQ(rec.Info, shown);
    EXPECT_EQ(rec.Info.find_first_of("\n\t"), std::string::npos) << "the record shows no control byte";
    EXPECT_FALSE(RenameProfile("p", c.name, rec)) << shown;
    EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_FILE_NAME) << shown;
    EXPECT_EQ(StoredFiles(), before) << shown << ": nothing was written";
  }
  EXPECT_TRUE(ProfileExists("t", "p", rec_)) << "the refused renames left the old profile";
}

TEST_F(TAVProfileFuncTest, AProfileStoredUnderAnIllegalNameCanBeRenamedToALegalOneAndDeleted) {
  Create("p");
  for (const char* part : {".i_prof", ".d_prof"}) {
    // The copies form a complete profile under a name the legal rule refuses, as a profile already
    // on disk might be.
    fs::copy_file(top_ + "/Profiles/p" + part, top_ + "/Profiles/old-name" + part);
  }
  TAVError rec;
  // Writing to such a profile is refused. Renaming it to a legal name and deleting it are still
  // allowed, so it can be cleaned up.
  EXPECT_FALSE(PutProfile("old-name", nullptr, 0, rec));
  EXPECT_EQ(rec.Number, TAV_ERR_ILLEGAL_FILE_NAME);
  ASSERT_TRUE(RenameProfile("old-name", "new_name", rec)) << rec.Mess;
  EXPECT_TRUE(ProfileExists("t", "new_name", rec));
  // Dots are allowed inside a name, so "new_name.2" is legal.
  ASSERT_TRUE(RenameProfile("new_name", "new_name.2", rec)) << rec.Mess;
  for (const char* part : {".i_prof", ".d_prof"}) {
    fs::copy_file(top_ + "/Profiles/p" + part, top_ + "/Profiles/gone-too" + part);
  }
  EXPECT_TRUE(DeleteProfile("gone-too", rec)) << rec.Mess;
}

// ---- The data part ----

TEST_F(TAVProfileFuncTest, PutProfileChecksAndSaves) {
  Create("p");
  TAVError rec;
  // A null buffer of size zero stores an empty data part.
  ASSERT_TRUE(PutProfile("p", nullptr, 0, rec));
  EXPECT_EQ(Data("p"), "");

  // The blanks around the directory value still pass the directory check, and the text is stored
  // with them.
  const std::string good = Join({Var("mD", "u", "INFORMIXDIR= " + dir_ + " "), Var("m", "e", "INFORMIXSERVER=srv")});
  ASSERT_TRUE(PutProfile("p", good.data(), good.size(), rec)) << rec.Mess;
  EXPECT_EQ(Data("p"), good) << "values are stored as given";

  // An empty mandatory value fails with 40, and the earlier data part stays as it was.
  const std::string bad = Join({Var("m", "e", "INFORMIXSERVER=")});
  EXPECT_FALSE(PutProfile("p", bad.data(), bad.size(), rec));
  EXPECT_EQ(rec.Number, 40);
  EXPECT_EQ(rec.Function, "PutProfile");
  EXPECT_EQ(Data("p"), good) << "a refused data part leaves the old one";

  // An assignment that contains a newline is reported as corrupt (97).
  const std::string broken = Var("m", "e", "X=a\nb");
  EXPECT_FALSE(PutProfile("p", broken.data(), broken.size(), rec));
  EXPECT_EQ(rec.Number, 97);
}

TEST_F(TAVProfileFuncTest, CheckProfileDataRules) {
  const std::string file = top_ + "/Interfaces/tak_informix";
  const std::string missing = tmp_.Path("nothere");
  struct Case {
    const char* what;
    std::string line;
    int number;
    std::string info;
    std::string mess;
  };
  // Number 0 means the line is accepted. A value of blanks counts as empty. An empty value skips
  // the directory, file and flag checks unless the line is mandatory. Empty path elements are
  // skipped and the first missing one is reported. Flags accept only YES, NO or empty. With p
  // among the attributes, the reported value is replaced by kSecretValueMask.
  const Case cases[] = {
      {"mandatory blanks", Var("m", "i", "DATABASE=   "), 40, "DATABASE",
       "Mandatory field has not been filled [DATABASE:]"},
      {"mandatory filled", Var("m", "i", "DATABASE= db "), 0, "", ""},
      {"no equals sign", Var("m", "i", "DATABASE"), 97, "p", "Profile contents is corrupt"},
      {"two fields", std::string("m") + kTAVFieldSep + "X=1", 97, "p", "Profile contents is corrupt"},
      {"directory missing", Var("D", "e", "DIR=" + missing), 38, missing, "Directory not found [DIR:" + missing + "]"},
      {"directory is a file", Var("D", "e", "DIR=" + file), 38, file, "Directory not found [DIR:" + file + "]"},
      {"directory present", Var("D", "e", "DIR=" + dir_), 0, "", ""},
      {"empty directory value", Var("D", "e", "DIR="), 0, "", ""},
      {"file missing", Var("F", "e", "F=" + missing), 60, missing, "File not found [F:" + missing + "]"},
      {"file present", Var("F", "e", "F=" + file), 0, "", ""},
      {"path with empty elements", Var("P", "i", "PATH=:" + dir_ + "::" + missing), 39, missing,
       "Path not found [PATH:" + missing + "]"},
      {"path of directories", Var("P", "i", "PATH=" + dir_ + ": " + dir_ + " :"), 0, "", ""},
      {"flag lower case", Var("b", "i", "B=yes"), 108, "yes", "Invalid input [B:yes]"},
      {"flag YES", Var("b", "i", "B=YES"), 0, "", ""},
      {"flag NO", Var("b", "i", "B=NO"), 0, "", ""},
      {"flag empty", Var("b", "i", "B="), 0, "", ""},
      {"flag empty mandatory", Var("mb", "i", "B="), 40, "B", "Mandatory field has not been filled [B:]"},
      {"secret directory", Var("pD", "i", "PWD=" + missing), 38, kSecretValueMask,
       std::string("Directory not found [PWD:") + kSecretValueMask + "]"},
      {"secret flag", Var("pb", "i", "PWD=hunter2"), 108, kSecretValueMask,
       std::string("Invalid input [PWD:") + kSecretValueMask + "]"},
  };
  // Each case is checked as the second line, after a valid FIRST line, so an error must come from
  // the case line. Info holds the variable name for mandatory errors, the profile name for corrupt
  // lines, and the value for the other checks.
  for (const Case& c : cases) {
    TStrings lines;
    TStrings__Add(lines, Var("m", "i", "FIRST=ok"));
    TStrings__Add(lines, c.line);
    TAVError rec;
    EXPECT_EQ(CheckProfileData("Caller", "p", lines, rec), c.number == 0) << c.what;
    EXPECT_EQ(rec.Number, c.number) << c.what;
    if (c.number == 0) continue;
    EXPECT_EQ(rec.Function, "Caller") << c.what;
    EXPECT_EQ(rec.Info, c.info) << c.what;
    EXPECT_EQ(rec.Mess, c.mess) << c.what;
  }
}

TEST_F(TAVProfileFuncTest, CheckProfileLoadsTheStoredData) {
  Create("p");
  TAVError rec;
  // The new profile still has the template's empty mandatory values, and the first in order,
  // INFORMIXDIR, is the one reported.
  EXPECT_FALSE(CheckProfile("Caller", "p", rec));
  EXPECT_EQ(rec.Number, 40) << "the template's mandatory variables are still empty";
  EXPECT_EQ(rec.Info, "INFORMIXDIR");
  // CheckProfile checks the stored data part as it is, so stored lines that pass make it succeed.
  Store("p", {Var("m", "i", "DATABASE=db"), Var("pm", "i", "PASSWORD=secret")});
  EXPECT_TRUE(CheckProfile("Caller", "p", rec)) << rec.Mess;
  EXPECT_FALSE(CheckProfile("Caller", "none", rec));
  EXPECT_EQ(rec.Number, 85);
}

// ---- Reading a profile ----

TEST_F(TAVProfileFuncTest, FieldReadersAndCorruptParts) {
  Create("p");
  // An assignment with several '=' is kept whole, and empty attributes give an empty entry. Each
  // reader returns one field per stored line, in order.
  Store("p", {Var("mD", "u", "INFORMIXDIR=/opt/ifx"), Var("", "e", "X=1=2")});
  TText list;
  TAVError rec;
  ASSERT_TRUE(GetDataFromProfile("p", list, rec));
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"INFORMIXDIR=/opt/ifx", "X=1=2"}));
  ASSERT_TRUE(GetAttrFromProfile("p", list, rec));
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"mD", ""}));
  ASSERT_TRUE(GetEnvTypeFromProfile("p", list, rec));
  EXPECT_EQ(Lines(list), (std::vector<std::string>{"u", "e"}));

  // The second line is built by hand, not with Var, and the read is expected to report it as
  // corrupt (97).
  Store("p", {Var("m", "i", "A=1"), "m\x02i"});
  EXPECT_FALSE(GetDataFromProfile("p", list, rec));
  EXPECT_EQ(rec.Number, 97);

  // An interface part of two lines instead of three fails with 90. All three outputs are cleared
  // rather than left at "x".
  Scrambled(top_ + "/Profiles/p.i_prof", "tak_informix\ninformix");
  std::string a = "x", b = "x", c = "x";
  EXPECT_FALSE(GetTemplateTypeInterfaceFromProfile("p", a, b, c, rec));
  EXPECT_EQ(rec.Number, 90);
  EXPECT_EQ(a + b + c, "") << "outputs are emptied";
}

TEST(TAVProfileVars, GetVarContentsFromProfile) {
  TText list;
  ASSERT_TRUE(TText__Init(list));
  // The entries include DSNX before DSN as a near miss, a padded value, a value containing '=',
  // and an empty value.
  for (const char* e : {"LIBRARY_PATH=/lib", "DSNX=wrong", "DSN=  right  ", "ODBCINI=/a=b", "EMPTY="}) {
    TText__Add(list, e);
  }
  struct Case {
    const char* key;
    int32_t count;
    bool found;
    const char* value;
  };
  // Only the first count entries are searched, and an entry whose text begins with the key wins,
  // its value trimmed. Without one, the first entry beginning with the key gives the rest of its
  // text, so "DSN" on "DSNX=wrong" gives "X=wrong". A miss sets value to "".
  const Case cases[] = {
      {"PATH=", 5, false, ""},  // only LIBRARY_PATH: an entry must begin with the key
      {"LIBRARY_PATH=", 5, true, "/lib"},
      {"DSN=", 5, true, "right"},
      {"ODBCINI=", 5, true, "/a=b"},
      {"EMPTY=", 5, true, ""},
      {"DSN", 5, true, "X=wrong"},  // no exact entry: the first that begins with the key
      {"DSN=", 2, false, ""},       // beyond the count
      {"", 5, false, ""},
  };
  for (const Case& c : cases) {
    // The value starts as "old" so each case shows whether it was overwritten or cleared.
    std::string value = "old";
    EXPECT_EQ(GetVarContentsFromProfile(list, c.count, c.key, value), c.found) << c.key;
    EXPECT_EQ(value, c.value) << c.key;
  }
  std::string value;
  // A null list is a miss.
  EXPECT_FALSE(GetVarContentsFromProfile(nullptr, 5, "DSN=", value));
}

// ---- Rename ----

TEST_F(TAVProfileFuncTest, RenameProfile) {
  Create("old");
  Store("old", {Var("m", "i", "DATABASE=db")});
  Create("taken");
  TAVError rec;
  // A missing source fails with 85. A taken target fails with 61 and its name in Info, and
  // renaming to the same name counts as taken.
  EXPECT_FALSE(RenameProfile("none", "x", rec));
  EXPECT_EQ(rec.Number, 85);
  EXPECT_FALSE(RenameProfile("old", "taken", rec));
  EXPECT_EQ(rec.Number, 61);
  EXPECT_EQ(rec.Info, "taken");
  EXPECT_FALSE(RenameProfile("old", "old", rec));
  EXPECT_EQ(rec.Number, 61);

  // Both parts move: the data part and the interface part read back under the new name.
  ASSERT_TRUE(RenameProfile("old", "new", rec)) << rec.Mess;
  EXPECT_FALSE(ProfileExists("t", "old", rec));
  EXPECT_EQ(Data("new"), Var("m", "i", "DATABASE=db"));
  std::string t, ty, i;
  ASSERT_TRUE(GetTemplateTypeInterfaceFromProfile("new", t, ty, i, rec));
  EXPECT_EQ(i, "tak_informix");
}

TEST_F(TAVProfileFuncTest, RenameFailureLeavesTheOldProfileAndNoHalfNewOne) {
  Create("old");
  // A directory in place of new.d_prof makes saving the data part fail. The expected result is 65,
  // no interface part left under the new name, and the old profile unchanged.
  fs::create_directory(top_ + "/Profiles/new.d_prof");  // the data part cannot be saved there
  TAVError rec;
  EXPECT_FALSE(RenameProfile("old", "new", rec));
  EXPECT_EQ(rec.Number, 65);
  EXPECT_EQ(rec.Info, "new");
  EXPECT_FALSE(fs::exists(top_ + "/Profiles/new.i_prof"));
  EXPECT_TRUE(ProfileExists("t", "old", rec));
  EXPECT_EQ(Data("old"), Join(kTemplateLines));
}

// ---- Information file ----

TEST_F(TAVProfileFuncTest, GetProfileInfoWritesSortedLinesToATemporaryFile) {
  Create("b");
  Create("a");
  // broken has a one-line interface part. Listing all profiles skips it without failing, while
  // asking for it alone fails with 90 and empties path.
  test::WriteFileBytes(top_ + "/Profiles/broken.i_prof", "only one line");
  test::WriteFileBytes(top_ + "/Profiles/broken.d_prof", "");
  // The interface's program types come sorted and joined by kTAVFieldSep, as the fourth field of
  // each line.
  const std::string progTypes = std::string("informix_os_bin") + kTAVFieldSep + "informix_sql";
  std::string path;
  TAVError rec;
  // The file is written under work/Temp with one line per profile, sorted by name.
  ASSERT_TRUE(GetProfileInfo(kAllProfiles, path, rec)) << rec.Mess;
  EXPECT_EQ(fs::path(path).parent_path().string(), work_ + "/Temp");
  EXPECT_EQ(test::ReadFileBytes(path),
            "a\x01informix\x01informix\x01" + progTypes + "\n" + "b\x01informix\x01informix\x01" + progTypes + "\n");

  ASSERT_TRUE(GetProfileInfo("b", path, rec));
  EXPECT_EQ(test::ReadFileBytes(path), "b\x01informix\x01informix\x01" + progTypes + "\n");
  EXPECT_FALSE(GetProfileInfo("broken", path, rec));
  EXPECT_EQ(rec.Number, 90);
  EXPECT_EQ(path, "");
  EXPECT_FALSE(GetProfileInfo("none", path, rec));
  EXPECT_EQ(rec.Number, 85);
}

// ---- Updates ----

TEST_F(TAVProfileFuncTest, UpdateProfileFollowsTheTemplateAndKeepsValues) {
  Create("p");
  Store("p", {Var("mD", "u", "INFORMIXDIR=/opt/ifx"), Var("m", "e", "INFORMIXSERVER=srv"),
              Var("m", "i", "DATABASE=db=1"), Var("mp", "i", "PASSWORD=pw")});
  // The template loses DATABASE, gains ROLE, reorders, and changes an attribute and a type.
  PutTemplateLines({Var("m", "u", "INFORMIXSERVER="), Var("a", "i", "ROLE="), Var("mD", "e", "INFORMIXDIR="),
                    Var("mp", "i", "PASSWORD=")});
  TAVError rec;
  // The data part is rebuilt in the template's order, with the template's attributes and export
  // types. Stored values are kept for names still in the template, such as srv and /opt/ifx.
  // DATABASE, gone from the template, is dropped, and the new ROLE is added empty.
  ASSERT_TRUE(UpdateProfile("p", rec)) << rec.Mess;
  EXPECT_EQ(Data("p"), Join({Var("m", "u", "INFORMIXSERVER=srv"), Var("a", "i", "ROLE="),
                             Var("mD", "e", "INFORMIXDIR=/opt/ifx"), Var("mp", "i", "PASSWORD=pw")}));
}

TEST_F(TAVProfileFuncTest, UpdateAllGoesOnAfterFailuresAndReportsTheFirst) {
  TAVError rec;
  // With no profiles at all, updating all of them succeeds.
  ASSERT_TRUE(UpdateProfile(kAllProfiles, rec)) << "no profiles at all";
  Create("a");
  Create("c");
  // b has a one-line interface part, so its update fails.
  test::WriteFileBytes(top_ + "/Profiles/b.i_prof", "one line");
  test::WriteFileBytes(top_ + "/Profiles/b.d_prof", "");
  Store("c", {Var("m", "i", "DATABASE=kept")});
  PutTemplateLines({Var("m", "i", "DATABASE="), Var("a", "i", "NEW=")});
  // a and c are still updated after b fails. The result is false and reports the first failure: 90
  // with Info "b". c keeps its stored value, and both gain NEW empty.
  EXPECT_FALSE(UpdateProfile(kAllProfiles, rec));
  EXPECT_EQ(rec.Number, 90);
  EXPECT_EQ(rec.Info, "b");
  EXPECT_EQ(Data("a"), Join({Var("m", "i", "DATABASE="), Var("a", "i", "NEW=")}));
  EXPECT_EQ(Data("c"), Join({Var("m", "i", "DATABASE=kept"), Var("a", "i", "NEW=")}));
}

}  // namespace
}  // namespace tak
