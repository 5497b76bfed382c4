// The package's version, the version ident of a program's -V and the installed layout.
#include "commlib/package.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <regex>
#include <string>

#include "commlib/showsccs.h"
#include "support/TestSupport.h"

namespace tak {
namespace {

using test::CaptureStream;

// The version must equal the build-time TAK_PROJECT_VERSION and consist of exactly three
// dot-separated numbers, such as 1.2.3. regex_match needs the whole string to match, so a suffix
// such as 1.2.3-rc would fail.
TEST(PackageVersion, IsTheProjectVersion) {
  EXPECT_STREQ(PackageVersion(), TAK_PROJECT_VERSION);
  EXPECT_TRUE(std::regex_match(PackageVersion(), std::regex(R"(\d+\.\d+\.\d+)"))) << PackageVersion();
}

// ProgramIdents returns a null-terminated array. Slot 0 holds the program's own ident, "@(#)NAME",
// a tab, the version, a blank and a YYYY-MM-DD date. The registered idents follow in their own
// order.
TEST(ProgramIdents, PutsTheProgramVersionFirstThenEveryRegisteredIdent) {
  const char* const* idents = ProgramIdents("TAK_INFORMIX");
  ASSERT_NE(idents[0], nullptr);
  EXPECT_TRUE(std::regex_match(idents[0], std::regex(std::string("@\\(#\\)TAK_INFORMIX\t") + TAK_PROJECT_VERSION +
                                                     R"( \d{4}-\d{2}-\d{2})")))
      << idents[0];
  const char* const* registered = RegisteredIdents();
  std::size_t n = 0;
  // Each registered ident sits one slot later in the program list, so after n entries idents[n +
  // 1] must be the terminating null.
  for (; registered[n] != nullptr; ++n) EXPECT_STREQ(idents[n + 1], registered[n]) << n;
  EXPECT_GT(n, 0u);
  EXPECT_EQ(idents[n + 1], nullptr);
}

TEST(ProgramIdents, PrintInTheFormOfEveryOtherIdent) {
  const std::string text =
      CaptureStream([](FILE* f) { PrintIdents(f, "tak_listener", ProgramIdents("tak_listener")); });
  // The module name is padded to 30 columns: "tak_listener" has 12 characters, so 18 blanks follow
  // it before the tab.
  const std::string name30 = "tak_listener" + std::string(18, ' ');
  EXPECT_EQ(text.find("Version information program tak_listener:\n\t" + name30 + "\t"), 0u) << text;
  EXPECT_THAT(text, ::testing::HasSubstr(std::string("\t") + TAK_PROJECT_VERSION + "\n"));
  // The package source registers its own ident, so its file name shows up among the printed
  // modules.
  EXPECT_THAT(text, ::testing::HasSubstr("\tpackage.cpp"));
  EXPECT_THAT(text, ::testing::EndsWith("End of version information.\n"));
}

TEST(Installed, DirectoriesAreAbsoluteAndTheConfigurationLivesInTheConfigDirectory) {
  const InstalledLayout& l = Installed();
  // Each directory starts with a slash and has no trailing one, so joining with "/", as the config
  // file path below is built, never doubles the separator.
  for (const std::string* dir : {&l.BinDir, &l.SbinDir, &l.ProgramDir, &l.DataDir, &l.ConfigDir, &l.StateDir}) {
    EXPECT_EQ(dir->front(), '/') << *dir;
    EXPECT_NE(dir->back(), '/') << *dir;
  }
  EXPECT_EQ(InstalledConfigFile(), l.ConfigDir + "/config.txt");
  EXPECT_THAT(l.ProgramDir, ::testing::EndsWith("/lib/tak-informix"));
}

// A symlink to the running executable counts as the installed program, while a missing path,
// another program or a directory do not.
TEST(RunsInstalledAs, ComparesTheResolvedProgramPath) {
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte is held back and the null is written at
  // self[n].
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  test::ScopedTempDir dir("package");
  const std::string link = dir.Path("linked");
  ASSERT_EQ(::symlink(self, link.c_str()), 0);
  const struct {
    std::string path;
    bool installed;
  } cases[] = {
      {self, true},                       // this very program
      {link, true},                       // a link to it
      {dir.Path("missing"), false},       // nothing there
      {"/bin/sh", false},                 // another program
      {dir.path(), false},                // a directory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunsInstalledAs(c.path), c.installed) << c.path;
    // DefaultConfigFileFor gives the installed configuration path only for an installed program,
    // and the relative "config.txt" otherwise.
    EXPECT_EQ(DefaultConfigFileFor(c.path), c.installed ? InstalledConfigFile() : "config.txt") << c.path;
  }
}

}  // namespace
}  // namespace tak
