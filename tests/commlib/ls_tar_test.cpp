// Tar archives: header bytes field by field against headers built by hand, the name rule,
// end blocks, skipped files and their messages, directories, appending, listing, extraction
// (missing parents, replaced files), refused members that would leave the target directory,
// damaged archives, and exchange with GNU tar in both directions. Every test works in a fresh
// temporary directory.
#include "commlib/ls_tar.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// One tar block; every header and data area is a whole number of them.
constexpr std::size_t kBlock = 512;
// Twenty blocks, the record size the block-padding setting of LS_TAREND pads to.
constexpr std::size_t kRecord = 10240;
// File() sets this time on every file it writes, so the header's mtime is known in advance.
constexpr std::time_t kMtime = 1700000000;  // 2023-11-14

// ---- Messages caught from the callback ----

std::vector<std::string>& Messages() {
  // A static inside a plain function, because the callback Catch has no context argument to carry
  // a container; SetUp clears it.
  static std::vector<std::string> messages;
  return messages;
}

// Formats each message once and stores it; text beyond 4095 characters is cut off by vsnprintf.
void Catch(const char* format, ...) {
  char text[4096];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  Messages().push_back(text);
}

// ---- Headers built by hand from the layout ----

struct HeaderFields {
  std::string Name;
  std::string Prefix;
  // File-type bits and permissions in octal, as the header's mode field holds them.
  std::string Mode = "0100644";
  std::string Uid = "0000000";
  std::string Gid = "0000000";
  std::string Size = "00000000000";
  std::string Mtime = "00000000000";
  char Type = '0';
  std::string User = "root";
  std::string Group = "root";
  // Six bytes including the NUL; a plain literal would stop at the NUL.
  std::string Magic = std::string("ustar\0", 6);
  std::string Version = "00";
};

// Overwrites in place: a count equal to the text length keeps the header 512 bytes long while the
// field stays inside it.
void Put(std::string& h, std::size_t offset, const std::string& text) {
  h.replace(offset, text.size(), text);
}

// Zero-padded to at least the given width: Octal(5, 11) is "00000000005", Octal(384, 7) is
// "0000600".
std::string Octal(unsigned long long value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", digits, value);
  return text;
}

// A 512-byte ustar header: the fields at their offsets, octal fields NUL-terminated, the
// checksum the signed byte sum with its own field as eight blanks, written "%07o" and NUL.
std::string MakeHeader(const HeaderFields& s) {
  // Starting from 512 NULs leaves the link name, every unset field and every field terminator
  // zero.
  std::string h(kBlock, '\0');
  // A name over 100 characters is cut; a name of exactly 100 fills the field with no NUL.
  Put(h, 0, s.Name.substr(0, 100));
  Put(h, 100, s.Mode);
  Put(h, 108, s.Uid);
  Put(h, 116, s.Gid);
  Put(h, 124, s.Size);
  Put(h, 136, s.Mtime);
  h[156] = s.Type;
  Put(h, 257, s.Magic);
  Put(h, 263, s.Version);
  Put(h, 265, s.User);
  Put(h, 297, s.Group);
  // Device numbers are zeros for every member these tests build.
  Put(h, 329, "0000000");
  Put(h, 337, "0000000");
  Put(h, 345, s.Prefix);
  long sum = 0;
  // Bytes of 0x80 and above count negative through the signed char cast;
  // NamesOfHighBytesGetAChecksumEveryReaderAccepts covers where the library writes the unsigned
  // sum instead.
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(h[i]);
  // Seven octal digits; byte 155 stays NUL from the initial fill.
  Put(h, 148, Octal(static_cast<unsigned long long>(sum), 7));
  return h;
}

std::string Padded(const std::string& data) {
  std::string out = data;
  // Rounds up to whole blocks: 1 byte gives 512, 700 gives 1024, an empty string stays empty.
  out.resize((data.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return out;
}

std::string Member(const HeaderFields& fields, const std::string& data) {
  HeaderFields s = fields;
  // The size field follows the data, so any Size in fields is overridden.
  s.Size = Octal(data.size(), 11);
  return MakeHeader(s) + Padded(data);
}

// The two zero blocks that end an archive when LS_TAREND is unset.
std::string EndBlocks() { return std::string(2 * kBlock, '\0'); }

std::string UserOf(uid_t uid) {
  const passwd* p = ::getpwuid(uid);
  return p != nullptr ? p->pw_name : "???";
}

std::string GroupOf(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? g->gr_name : "???";
}

// A field of a header as text up to its first NUL.
std::string FieldText(const std::string& header, std::size_t offset, std::size_t size) {
  const std::string field = header.substr(offset, size);
  // Stops at the first NUL, or takes the whole field when it has none.
  return field.substr(0, field.find('\0'));
}

bool HaveGnuTar() { return ::access("/usr/bin/tar", X_OK) == 0; }

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  // The exit status, or -1 when the shell did not exit normally, e.g. after a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RunOutput(const std::string& command) {
  std::string out;
  // Standard output only; commands that must stay quiet redirect stderr themselves. An empty
  // string when popen fails.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Every regular file below `root` with its bytes, by relative path.
std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> files;
  // Directory symlinks are not followed and only regular files are recorded, so two trees compare
  // by relative path and bytes alone.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[entry.path().lexically_relative(root).string()] =
          test::ReadFileBytes(entry.path().string());
    }
  }
  return files;
}

class TarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Messages().clear();
    TarResetForTest();
    // The 1 turns on the verbose notices such as "a <path> 1K" that several tests expect; tests
    // that must see none call TarInit again with 0.
    TarInit(nullptr, nullptr, 1, Catch);
  }
  void TearDown() override { TarResetForTest(); }

  std::string Path(const std::string& name) const { return dir_.Path(name); }
  // Writes `bytes` to `name` (parents created) with mode 0644 and the fixed mtime.
  std::string File(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const std::string path = Path(name);
    fs::create_directories(fs::path(path).parent_path());
    test::WriteFileBytes(path, bytes);
    ::chmod(path.c_str(), mode);
    // Access and modification time both become kMtime, the mtime FieldsFor writes.
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }
  std::string Read(const std::string& name) const { return test::ReadFileBytes(Path(name)); }
  // symlink_status also counts a dangling link.
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Path(name))); }

  // The header fields of a file written by File(): its owner and group as this process has them.
  static HeaderFields FieldsFor(const std::string& name, std::size_t size,
                                const std::string& mode = "0100644") {
    HeaderFields s;
    s.Name = name;
    s.Mode = mode;
    // A file written by this process gets its uid and gid, so these header fields are known.
    s.Uid = Octal(::getuid(), 7);
    s.Gid = Octal(::getgid(), 7);
    s.Size = Octal(size, 11);
    s.Mtime = Octal(kMtime, 11);
    s.User = UserOf(::getuid());
    s.Group = GroupOf(::getgid());
    return s;
  }

  const test::ScopedTempDir dir_{"tar"};
};

// ---- Writing: sizes, headers, names ----

TEST_F(TarTest, OneByteFileGivesHeaderDataAndTwoEndBlocks) {
  // LS_TAREND is unset for this scope, and TarInit runs after that, as in every test that changes
  // the variable.
  test::ScopedEnv env("LS_TAREND", nullptr);
  TarInit(nullptr, nullptr, 0, Catch);
  const std::string a = File("a", "x");
  const char* names[] = {a.c_str(), nullptr};
  ASSERT_EQ(TarCreate(Path("out.tar").c_str(), TAR_LAST_COMPONENT, names), TAR_OK);
  const std::string archive = Read("out.tar");
  // 512 of header, 512 for the one data byte, 1024 of end blocks, and no record padding.
  ASSERT_EQ(archive.size(), 2048u);
  // TAR_LAST_COMPONENT stores "a", not the temporary path.
  EXPECT_EQ(archive.substr(0, kBlock), MakeHeader(FieldsFor("a", 1)));
  EXPECT_EQ(archive.substr(kBlock), Padded("x") + EndBlocks());
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(TarTest, HeaderFieldsMatchTheLayout) {
  // Mode 0640 appears in the header as "0100640".
  const std::string path = File("dir/file.txt", "hello", 0640);
  const char* names[] = {path.c_str(), nullptr};
  ASSERT_EQ(TarCreate(Path("h.tar").c_str(), TAR_LAST_COMPONENT, names), TAR_OK);
  const std::string header = Read("h.tar").substr(0, kBlock);

  struct FieldCase {
    const char* field;
    std::size_t offset;
    std::size_t size;
    std::string bytes;
  };
  // MakeHeader builds the same header independently; the expected checksum field is taken from it.
  const HeaderFields golden = FieldsFor("file.txt", 5, "0100640");
  const std::string expected = MakeHeader(golden);
  const FieldCase fields[] = {
      {"name", 0, 100, std::string("file.txt") + std::string(92, '\0')},
      {"mode", 100, 8, std::string("0100640\0", 8)},
      {"uid", 108, 8, Octal(::getuid(), 7) + '\0'},
      {"gid", 116, 8, Octal(::getgid(), 7) + '\0'},
      {"size", 124, 12, std::string("00000000005\0", 12)},
      {"mtime", 136, 12, Octal(kMtime, 11) + '\0'},
      {"checksum", 148, 8, expected.substr(148, 8)},
      {"type flag", 156, 1, "0"},
      {"link name", 157, 100, std::string(100, '\0')},
      {"magic", 257, 6, std::string("ustar\0", 6)},
      {"version", 263, 2, "00"},
      {"user name", 265, 32, (UserOf(::getuid()) + std::string(32, '\0')).substr(0, 32)},
      {"group name", 297, 32, (GroupOf(::getgid()) + std::string(32, '\0')).substr(0, 32)},
      {"device major", 329, 8, std::string("0000000\0", 8)},
      {"device minor", 337, 8, std::string("0000000\0", 8)},
      {"prefix", 345, 155, std::string(155, '\0')},
      {"padding", 500, 12, std::string(12, '\0')},
  };
  for (const FieldCase& f : fields) {
    EXPECT_EQ(header.substr(f.offset, f.size), f.bytes) << f.field;
  }
  // The checksum: the signed byte sum with the field as blanks, "%07o" and NUL.
  long sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(header[i]);
  // Recomputed from the library's own bytes, so the checksum is checked apart from MakeHeader.
  EXPECT_EQ(header.substr(148, 8), Octal(static_cast<unsigned long long>(sum), 7) + '\0');
  EXPECT_EQ(header, expected);
}

TEST_F(TarTest, UnknownOwnerAndGroupAreWrittenAsQuestionMarks) {
  // Only root can chown a file to an id with no user or group.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file an unknown owner";
  const std::string path = File("f", "data");
  constexpr uid_t kNobodyKnows = 54321;
  // Skipped if 54321 happens to exist as a user or group here.
  if (::getpwuid(kNobodyKnows) != nullptr || ::getgrgid(kNobodyKnows) != nullptr) GTEST_SKIP();
  ASSERT_EQ(::chown(path.c_str(), kNobodyKnows, kNobodyKnows), 0);
  const char* names[] = {path.c_str(), nullptr};
  // Twice, so the second file is named from the cached look-up.
  ASSERT_EQ(TarCreate(Path("q.tar").c_str(), TAR_LAST_COMPONENT, names), TAR_OK);
  ASSERT_EQ(TarCreate(Path("q2.tar").c_str(), TAR_LAST_COMPONENT, names), TAR_OK);
  for (const char* archive : {"q.tar", "q2.tar"}) {
    const std::string header = Read(archive).substr(0, kBlock);
    EXPECT_EQ(FieldText(header, 108, 8), Octal(kNobodyKnows, 7)) << archive;
    EXPECT_EQ(FieldText(header, 265, 32), "???") << archive;
    EXPECT_EQ(FieldText(header, 297, 32), "???") << archive;
  }
}

TEST_F(TarTest, NameRule) {
  struct Case {
    const char* what;
    std::string dir;   // directory part ("" for none)
    std::size_t last;  // length of the last component
    int code;
    bool split;
  };
  // Up to 99 characters a path goes whole into the name field; from 100 on it is split at the
  // slash, the directory into the prefix field (up to 155) and the last component into the name
  // field (up to 100, then without NUL). Thus 40 + 1 + 58 = 99 fits unsplit, 40 + 1 + 59 = 100 and
  // 69 + 1 + 50 = 120 are split, while a last component of 101, a 156-character prefix or 100
  // characters with no slash give TAR_NAME_TOO_LONG.
  const Case cases[] = {
      {"99 characters fit the name field", std::string(40, 'd'), 58, TAR_OK, false},
      {"99 characters without a directory", "", 99, TAR_OK, false},
      {"100 characters are split", std::string(40, 'd'), 59, TAR_OK, true},
      {"120 characters, last component 50", std::string(69, 'p'), 50, TAR_OK, true},
      {"last component of 100 fills the name field", std::string(10, 'q'), 100, TAR_OK, true},
      {"last component of 101", std::string(10, 'r'), 101, TAR_NAME_TOO_LONG, false},
      {"100 characters without a slash", "", 100, TAR_NAME_TOO_LONG, false},
      {"prefix of 155", std::string(155, 's'), 20, TAR_OK, true},
      {"prefix of 156", std::string(156, 't'), 20, TAR_NAME_TOO_LONG, false},
  };
  // Relative names with flags 0 are stored whole, not cut to their last component.
  test::ScopedChdir cd(dir_.path());
  for (const Case& c : cases) {
    Messages().clear();
    const std::string last(c.last, 'n');
    const std::string name = c.dir.empty() ? last : c.dir + "/" + last;
    // "content" has 7 bytes, the size the expected header carries.
    File(name, "content");
    const std::string archive = Path("names.tar");
    const char* names[] = {name.c_str(), nullptr};
    ASSERT_EQ(TarCreate(archive.c_str(), 0, names), c.code) << c.what;
    if (c.code != TAR_OK) {
      // On failure the archive is deleted and two messages name the path.
      EXPECT_FALSE(fs::exists(archive)) << c.what << ": nothing written, archive deleted";
      EXPECT_THAT(Messages(), ElementsAre(name + " exceeds name length [skipped]",
                                          "file name " + name + " exceeds tar header"))
          << c.what;
      continue;
    }
    const std::string header = test::ReadFileBytes(archive).substr(0, kBlock);
    // When split, the name field holds only the last component and the prefix field the directory.
    HeaderFields fields = FieldsFor(c.split ? last : name, 7);
    if (c.split) fields.Prefix = c.dir;
    EXPECT_EQ(header, MakeHeader(fields)) << c.what;
    EXPECT_EQ(FieldText(header, 345, 155), c.split ? c.dir : "") << c.what;
    // And the name reads back whole.
    Messages().clear();
    // Listing joins prefix and name back into the full path.
    ASSERT_EQ(TarExtract(archive.c_str(), TAR_LIST, nullptr), TAR_OK) << c.what;
    ASSERT_EQ(Messages().size(), 1u) << c.what;
    EXPECT_THAT(Messages()[0], ::testing::EndsWith(" " + name)) << c.what;
  }
}

TEST_F(TarTest, BackslashesAndLeadingSlashesInNames) {
  File("sub/f", "abc");
  test::ScopedChdir cd(dir_.path());
  const std::string absolute = Path("sub/f");
  // Backslashes become slashes, and the absolute path loses its leading slash.
  const char* names[] = {"sub\\f", absolute.c_str(), nullptr};
  ASSERT_EQ(TarCreate("n.tar", 0, names), TAR_OK);
  const std::string archive = Read("n.tar");
  EXPECT_EQ(FieldText(archive.substr(0, kBlock), 0, 100), "sub/f");
  // The first member takes two blocks: its header and three data bytes padded to one block.
  const std::string second = archive.substr(2 * kBlock, kBlock);
  EXPECT_EQ(FieldText(second, 0, 100), absolute.substr(1));
}

TEST_F(TarTest, EndBlocksFollowLsTarEnd) {
  struct Case {
    const char* value;  // null: unset
    std::size_t fileSize;
    std::size_t archiveSize;
  };
  // Unset, empty, "1" or "yes" give two end blocks; "0", "n" or "No" give one (1536 = 3 × 512);
  // "2", "b" or "Block" pad to whole records. 15000 bytes: 512 + 15360 + 1024 = 16896, rounded up
  // to 20480 in record mode. A header with 9728 data bytes fills one record exactly, so the end
  // blocks open a second (20480), or one end block makes 10752.
  const Case cases[] = {
      {nullptr, 1, 2048},
      {"", 1, 2048},
      {"1", 1, 2048},
      {"yes", 1, 2048},
      {"0", 1, 1536},
      {"n", 1, 1536},
      {"No", 1, 1536},
      {"2", 1, kRecord},
      {"b", 1, kRecord},
      {"Block", 1, kRecord},
      {"2", 15000, 2 * kRecord},
      {nullptr, 15000, 512 + 15360 + 1024},
      // Exactly one record of header and data: the end blocks open a second record.
      {"b", kRecord - kBlock, 2 * kRecord},
      {"0", kRecord - kBlock, kRecord + kBlock},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env("LS_TAREND", c.value);
    TarInit(nullptr, nullptr, 0, Catch);
    const std::string data(c.fileSize, 'z');
    const std::string path = File("e", data);
    const char* names[] = {path.c_str(), nullptr};
    const std::string label =
        std::string(c.value ? c.value : "(unset)") + " size " + std::to_string(c.fileSize);
    ASSERT_EQ(TarCreate(Path("e.tar").c_str(), TAR_LAST_COMPONENT, names), TAR_OK) << label;
    const std::string archive = Read("e.tar");
    ASSERT_EQ(archive.size(), c.archiveSize) << label;
    const std::size_t end = kBlock + Padded(data).size();
    // Whatever follows the data, end blocks or record padding, is all NUL.
    EXPECT_EQ(archive.substr(end), std::string(c.archiveSize - end, '\0')) << label;
    if (HaveGnuTar()) {
      // GNU tar must list the single member under every setting; its stderr is discarded.
      EXPECT_EQ(RunOutput("/usr/bin/tar tf " + Path("e.tar") + " 2>/dev/null"), "e\n") << label;
    }
  }
}

// ---- Writing: skipped files, messages ----

TEST_F(TarTest, SkippedFilesGiveResultOneAndVerboseNotices) {
  const std::string good = File("good", "payload");
  const std::string empty = File("empty", "");
  const std::string subdir = Path("subdir");
  fs::create_directory(subdir);
  const std::string fifo = Path("fifo");
  // A FIFO is a file type the library refuses to pack.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string missing = Path("missing");
  struct Case {
    const char* what;
    std::vector<std::string> names;
    int code;
    std::vector<std::string> messages;
    bool archiveKept;
  };
  // Any skipped file makes the result TAR_SKIPPED even when others are packed; an archive with
  // nothing packed is deleted; an empty list returns TAR_OK and writes no archive. Notices name
  // the path as given, though TAR_LAST_COMPONENT shortens the stored name; 010000 is the octal
  // file-type value of a FIFO.
  const Case cases[] = {
      {"empty file alone",
       {empty},
       TAR_SKIPPED,
       {"input file " + empty + " is empty [not tar-ed]"},
       false},
      {"empty file beside a good one",
       {empty, good},
       TAR_SKIPPED,
       {"input file " + empty + " is empty [not tar-ed]", "a " + good + " 1K"},
       true},
      {"directory without flag 2",
       {subdir, good},
       TAR_SKIPPED,
       {subdir + " is a directory [skipped]", "a " + good + " 1K"},
       true},
      {"fifo",
       {fifo, good},
       TAR_SKIPPED,
       {"File type 010000 of " + fifo + " is not supported [file skipped]", "a " + good + " 1K"},
       true},
      {"missing file",
       {missing, good},
       TAR_SKIPPED,
       {"cannot stat input file " + missing + " [No such file or directory]", "a " + good + " 1K"},
       true},
      {"nothing to pack", {}, TAR_OK, {}, false},
  };
  for (const Case& c : cases) {
    Messages().clear();
    std::vector<const char*> names;
    for (const std::string& n : c.names) names.push_back(n.c_str());
    names.push_back(nullptr);
    const std::string archive = Path("s.tar");
    // Removed first, so the existence check reflects this case alone.
    fs::remove(archive);
    EXPECT_EQ(TarCreate(archive.c_str(), TAR_LAST_COMPONENT, names.data()), c.code) << c.what;
    EXPECT_EQ(Messages(), c.messages) << c.what;
    EXPECT_EQ(fs::exists(archive), c.archiveKept) << c.what;
    if (c.archiveKept) {
      // Only the 7-byte good file: header, one data block and two end blocks.
      EXPECT_EQ(fs::file_size(archive), 2048u) << c.what;
    }
  }
}

TEST_F(TarTest, MessagesGoToTheStreamWithProgramAndErrorText) {
  const std::string missing = Path("missing");
  const char* names[] = {missing.c_str(), nullptr};
  // With a program name and a stream but no callback, messages go to the stream prefixed "tak: "
  // and end in a newline.
  std::string text = test::CaptureStream([&](FILE* stream) {
    TarInit("tak", stream, 0, nullptr);
    EXPECT_EQ(TarCreate(Path("m.tar").c_str(), 0, names), TAR_SKIPPED);
    // A null conversion function is reported with the library's own text, spelling included.
    TarConversionFunction(nullptr);
  });
  EXPECT_EQ(text, "tak: cannot stat input file " + missing + " [No such file or directory]\n" +
                      "tak: TarConversionFunction: converison disabled\n");
  text = test::CaptureStream([&](FILE* stream) {
    // No program name means no prefix; with verbosity 0 the only line written is the open failure
    // of the missing archive.
    TarInit(nullptr, stream, 0, nullptr);
    const std::string empty = File("empty", "");
    const char* list[] = {empty.c_str(), nullptr};
    EXPECT_EQ(TarCreate(Path("m.tar").c_str(), 0, list), TAR_SKIPPED);  // verbose notice left out
    EXPECT_EQ(TarExtract(Path("none.tar").c_str(), TAR_EXTRACT, nullptr), TAR_INPUT);
  });
  EXPECT_EQ(text, "can't open file " + Path("none.tar") + " [No such file or directory]\n");
}

TEST_F(TarTest, WriteErrorsAreReportedWithTheirText) {
  // /dev/full accepts an open and fails every write with ENOSPC.
  if (!fs::exists("/dev/full")) GTEST_SKIP();
  const std::string path = File("big", std::string(300000, 'b'));
  const char* names[] = {path.c_str(), nullptr};
  EXPECT_EQ(TarCreate("/dev/full", 0, names), TAR_WRITE);
  // TarLastWriteError keeps the text of the failed write until a successful create clears it.
  EXPECT_STREQ(TarLastWriteError(), std::strerror(ENOSPC));
  EXPECT_THAT(Messages(), ::testing::Contains("write error on output file /dev/full [" +
                                              std::string(std::strerror(ENOSPC)) + "]"));
  ASSERT_EQ(TarCreate(Path("ok.tar").c_str(), 0, names), TAR_OK);
  EXPECT_STREQ(TarLastWriteError(), "");
  const std::string unwritable = Path("no/such/dir/x.tar");
  // A missing directory fails at open with TAR_OUTPUT, before anything is written.
  EXPECT_EQ(TarCreate(unwritable.c_str(), 0, names), TAR_OUTPUT);
  EXPECT_EQ(Messages().back(),
            "can't open output file " + unwritable + " [No such file or directory]");
}

// ---- Writing: directories, counting, the name-list callback ----

TEST_F(TarTest, DirectoryFlags) {
  File("top/a", "A");
  File("top/b", "BB");
  File("top/.hidden", "H");
  File("top/old.Z", "Z");
  File("top/inner.tar", "T");
  File("top/sub/c", "CCC");
  File("top/sub/deeper/d", "DDDD");
  struct Case {
    const char* what;
    int flags;
    int code;
    std::vector<std::string> members;
  };
  const std::string top = Path("top");
  // TAR_DESCEND alone packs only the files directly in the named directory and returns
  // TAR_SKIPPED; TAR_QUEUE_DIRS descends all the way, with or without TAR_DESCEND, a directory's
  // files before its subdirectories'. .hidden, old.Z and inner.tar are never packed, and the
  // queued cases still return TAR_OK. With no flag the directory is skipped and no archive is
  // left.
  const Case cases[] = {
      {"one level, subdirectory skipped", TAR_DESCEND, TAR_SKIPPED, {top + "/a", top + "/b"}},
      {"subdirectories queued",
       TAR_DESCEND | TAR_QUEUE_DIRS,
       TAR_OK,
       {top + "/a", top + "/b", top + "/sub/c", top + "/sub/deeper/d"}},
      {"top directory queued",
       TAR_QUEUE_DIRS,
       TAR_OK,
       {top + "/a", top + "/b", top + "/sub/c", top + "/sub/deeper/d"}},
      {"last components only",
       TAR_DESCEND | TAR_QUEUE_DIRS | TAR_LAST_COMPONENT,
       TAR_OK,
       {"a", "b", "c", "d"}},
      {"directory without flags", 0, TAR_SKIPPED, {}},
  };
  for (const Case& c : cases) {
    Messages().clear();
    const std::string archive = Path("d.tar");
    fs::remove(archive);
    const char* names[] = {top.c_str(), nullptr};
    EXPECT_EQ(TarCreate(archive.c_str(), c.flags, names), c.code) << c.what;
    std::vector<std::string> members;
    if (fs::exists(archive)) {
      Messages().clear();
      EXPECT_EQ(TarExtract(archive.c_str(), TAR_LIST, nullptr), TAR_OK) << c.what;
      // A member name is the text after the last blank of its listing line.
      for (const std::string& line : Messages())
        members.push_back(line.substr(line.rfind(' ') + 1));
    }
    // Absolute paths lose their leading "/".
    std::vector<std::string> expected;
    for (const std::string& m : c.members) expected.push_back(m.front() == '/' ? m.substr(1) : m);
    EXPECT_EQ(members, expected) << c.what;
  }
}

TEST_F(TarTest, CountingFlagReadsTheSize) {
  const std::string path = File("c", std::string(1000, 'c'));
  const char* names[] = {path.c_str(), nullptr};
  // TAR_COUNT_SIZE gives the same bytes for an ordinary file.
  ASSERT_EQ(TarCreate(Path("c.tar").c_str(), TAR_COUNT_SIZE | TAR_LAST_COMPONENT, names), TAR_OK);
  EXPECT_EQ(Read("c.tar"),
            MakeHeader(FieldsFor("c", 1000)) + Padded(std::string(1000, 'c')) + EndBlocks());
  // A file whose stat size is 0 but that has content is packed by its counted size.
  if (fs::exists("/proc/self/stat")) {
    const char* proc[] = {"/proc/self/stat", nullptr};
    // /proc/self/stat reports size 0: without counting it is skipped as empty, with counting it is
    // packed.
    EXPECT_EQ(TarCreate(Path("p.tar").c_str(), TAR_LAST_COMPONENT, proc), TAR_SKIPPED);
    EXPECT_EQ(TarCreate(Path("p.tar").c_str(), TAR_COUNT_SIZE | TAR_LAST_COMPONENT, proc), TAR_OK);
  }
}

struct ListedFile {
  std::string Path, Name, Copy, Mode;
};
// Globals because TarGetFileNames takes a plain function; NextListed hands out g_listed in order,
// from g_next on.
std::vector<ListedFile> g_listed;
std::size_t g_next = 0;

bool NextListed(TarFileName& file) {
  if (g_next >= g_listed.size()) return false;
  const ListedFile& f = g_listed[g_next++];
  // The pointers point into g_listed, so it must stay unchanged while the archive is written;
  // empty strings become null.
  file.Path = f.Path.c_str();
  file.Name = f.Name.empty() ? nullptr : f.Name.c_str();
  file.Copy = f.Copy.empty() ? nullptr : f.Copy.c_str();
  file.Mode = f.Mode.empty() ? nullptr : f.Mode.c_str();
  return true;
}

TEST_F(TarTest, NameListCallbackGivesNamesCopyAndModes) {
  const std::string one = File("one", "1111");
  const std::string two = File("two", "22");
  // Mode "384" is decimal for octal 0600, written as "0100600"; the first file is stored under the
  // given name, the second, with none, as its path without the leading slash.
  g_listed = {{one, "stored/as.xml", "", "384"}, {two, "", "copy", ""}};
  g_next = 0;
  TarGetFileNames(NextListed);
  const char* ignored[] = {"/no/such/file", nullptr};
  // While the callback is set the names array is not used: the missing "/no/such/file" is neither
  // packed nor reported.
  ASSERT_EQ(TarCreate(Path("cb.tar").c_str(), 0, ignored), TAR_OK);
  EXPECT_EQ(Read("cb.tar"), MakeHeader(FieldsFor("stored/as.xml", 4, "0100600")) + Padded("1111") +
                                MakeHeader(FieldsFor(two.substr(1), 2)) + Padded("22") +
                                EndBlocks());
  // TarInit forgets the callback.
  TarInit(nullptr, nullptr, 0, Catch);
  const char* list[] = {two.c_str(), nullptr};
  ASSERT_EQ(TarCreate(Path("cb.tar").c_str(), TAR_LAST_COMPONENT, list), TAR_OK);
  // After TarInit the list is used again: one member, 2048 bytes.
  EXPECT_EQ(Read("cb.tar").size(), 2048u);
}

// ---- Appending ----

TEST_F(TarTest, AppendWritesWhereTheFirstEndBlockWas) {
  const std::string a = File("a", "x");
  const std::string b = File("b", std::string(700, 'b'));
  const char* first[] = {a.c_str(), nullptr};
  const char* second[] = {b.c_str(), nullptr};
  const char* both[] = {a.c_str(), b.c_str(), nullptr};
  // Under each end-block setting the appended archive equals one written in a single pass, so the
  // append writes over the end blocks and any record padding.
  for (const char* tarEnd : {(const char*)nullptr, "0", "2"}) {
    test::ScopedEnv env("LS_TAREND", tarEnd);
    TarInit(nullptr, nullptr, 0, Catch);
    const std::string label = tarEnd ? tarEnd : "(unset)";
    const std::string archive = Path("app.tar");
    ASSERT_EQ(TarCreate(archive.c_str(), TAR_LAST_COMPONENT, first), TAR_OK) << label;
    ASSERT_EQ(TarAppend(archive.c_str(), second), TAR_OK) << label;
    const std::string appended = Read("app.tar");
    ASSERT_GE(appended.size(), 2 * kBlock + kBlock) << label;
    // a takes a header and one data block, so b's header starts at block 2.
    EXPECT_EQ(appended.substr(2 * kBlock, kBlock), MakeHeader(FieldsFor("b", 700))) << label;
    // The same bytes as packing both at once.
    ASSERT_EQ(TarCreate(Path("once.tar").c_str(), TAR_LAST_COMPONENT, both), TAR_OK) << label;
    EXPECT_EQ(appended, Read("once.tar")) << label;
  }
}

TEST_F(TarTest, AppendCreatesAMissingArchiveAndLeavesOneAloneWhenNothingIsAdded) {
  const std::string a = File("dir/a", "aaa");
  const std::string empty = File("empty", "");
  const char* first[] = {a.c_str(), nullptr};
  const std::string archive = Path("new.tar");
  // A missing archive is created; "dir/a" is stored as "a", so appending keeps last components
  // only.
  ASSERT_EQ(TarAppend(archive.c_str(), first), TAR_OK);
  EXPECT_EQ(Read("new.tar"), MakeHeader(FieldsFor("a", 3)) + Padded("aaa") + EndBlocks());
  const std::string before = Read("new.tar");
  const char* nothing[] = {empty.c_str(), nullptr};
  // With only an empty file to add, the result is TAR_SKIPPED and the archive keeps its bytes.
  EXPECT_EQ(TarAppend(archive.c_str(), nothing), TAR_SKIPPED);
  EXPECT_EQ(Read("new.tar"), before);
  // An empty file is an archive without members.
  File("zero.tar", "");
  // A zero-length archive takes the member as a new one would.
  ASSERT_EQ(TarAppend(Path("zero.tar").c_str(), first), TAR_OK);
  EXPECT_EQ(Read("zero.tar"), before);
}

TEST_F(TarTest, AppendRefusesDamagedArchives) {
  const std::string a = File("a", "aaa");
  const char* names[] = {a.c_str(), nullptr};
  File("garbage.tar", std::string(1024, 'g'));
  // 1024 bytes of 'g' cannot pass the header checksum.
  EXPECT_EQ(TarAppend(Path("garbage.tar").c_str(), names), TAR_CHECKSUM);
  EXPECT_EQ(Messages().back(), "checksum error on " + Path("garbage.tar"));
  HeaderFields big = FieldsFor("big", 0);
  big.Size = Octal(1000000, 11);
  // A header claiming 1000000 bytes followed by only 1024: the data ends early.
  File("short.tar", MakeHeader(big) + std::string(1024, '\0'));
  EXPECT_EQ(TarAppend(Path("short.tar").c_str(), names), TAR_READ);
  EXPECT_EQ(Messages().back(), "premature end of input file " + Path("short.tar"));
  // The damaged archive is left at its 1536 bytes.
  EXPECT_EQ(Read("short.tar").size(), 1536u);
}

// ---- Listing ----

TEST_F(TarTest, ListingLines) {
  File("list/f.txt", "12345", 0640);
  test::ScopedChdir cd(dir_.path());
  const char* names[] = {"list/f.txt", nullptr};
  ASSERT_EQ(TarCreate("l.tar", 0, names), TAR_OK);
  // Built with localtime_r, so the expected date matches in any time zone.
  std::tm tm{};
  const std::time_t when = kMtime;
  ::localtime_r(&when, &tm);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char date[64];
  std::snprintf(date, sizeof date, "%-3s %2d %02d:%02d:%02d %4d", kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  char line[256];
  // Permissions, uid/gid, size, date, a 0 and the name, at the library's field widths.
  std::snprintf(line, sizeof line, "%10s %3lu/%3ld %7ld %s %2d %s", "-rw-r-----",
                static_cast<unsigned long>(::getuid()), static_cast<long>(::getgid()), 5L, date, 0,
                "list/f.txt");
  Messages().clear();
  ASSERT_EQ(TarExtract("l.tar", TAR_LIST, nullptr), TAR_OK);
  // With a callback each listing line is prefixed "Extract: ".
  EXPECT_THAT(Messages(), ElementsAre(std::string("Extract: ") + line));
  // No stream and no callback: listing lines go to standard output without prefix.
  TarInit(nullptr, nullptr, 0, nullptr);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(TarExtract("l.tar", TAR_LIST, nullptr), TAR_OK);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(line) + "\n");
}

TEST_F(TarTest, ListingShowsTypeLetters) {
  struct Case {
    char type;
    const char* mode;
    const char* perms;
  };
  // Types 5, 2, 3, 4 and 6 list as d, l, c, b and f; for type 0 the letter follows the mode's
  // file-type bits, so 0040700 lists as a directory.
  const Case cases[] = {
      {'0', "0000644", "-rw-r--r--"}, {'5', "0000755", "drwxr-xr-x"},
      {'2', "0000777", "lrwxrwxrwx"}, {'3', "0000600", "crw-------"},
      {'4', "0000660", "brw-rw----"}, {'6', "0000640", "frw-r-----"},
      {'0', "0040700", "drwx------"}, {'0', "0100444", "-r--r--r--"},
  };
  std::string archive;
  for (const Case& c : cases) {
    HeaderFields s = FieldsFor("m", 0);
    s.Type = c.type;
    s.Mode = c.mode;
    archive += MakeHeader(s);
  }
  File("types.tar", archive + EndBlocks());
  Messages().clear();
  ASSERT_EQ(TarExtract(Path("types.tar").c_str(), TAR_LIST, nullptr), TAR_OK);
  ASSERT_EQ(Messages().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The 9 characters of "Extract: ", then the 10 of the permissions.
    EXPECT_EQ(Messages()[i].substr(0, 9 + 10), std::string("Extract: ") + cases[i].perms) << i;
  }
}

// ---- Extraction ----

TEST_F(TarTest, ExtractionCreatesMissingParentDirectories) {
  const std::string data(25000, 'q');
  File("src/d1/d2/f", data, 0600);
  File("src/top", "t");
  test::ScopedChdir cd(Path("src"));
  const char* names[] = {"d1/d2/f", "top", nullptr};
  // Run in src so the members are named relative to it; 25000 bytes are 24.4 kilobytes, rounded up
  // to 25K.
  ASSERT_EQ(TarCreate(Path("x.tar").c_str(), 0, names), TAR_OK);
  // The verbose listing notice: the path and its size in kilobytes, rounded up.
  EXPECT_THAT(Messages(), ElementsAre("a d1/d2/f 25K", "a top 1K"));
  Messages().clear();
  const std::string target = Path("out/new/target");
  // The target and its missing parents out/new are created.
  ASSERT_EQ(TarExtract(Path("x.tar").c_str(), TAR_EXTRACT, target.c_str()), TAR_OK);
  EXPECT_EQ(test::ReadFileBytes(target + "/d1/d2/f"), data);
  EXPECT_EQ(test::ReadFileBytes(target + "/top"), "t");
  struct stat st {};
  ASSERT_EQ(::stat((target + "/d1/d2/f").c_str(), &st), 0);
  // mtime and permissions come from the header.
  EXPECT_EQ(st.st_mtime, kMtime);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Extraction prints no notices even with verbosity on.
  EXPECT_THAT(Messages(), IsEmpty());
}

TEST_F(TarTest, ExtractionIntoTheWorkingDirectoryAndOverExistingFiles) {
  File("w/a", "new");
  test::ScopedChdir cd(Path("w"));
  const char* names[] = {"a", nullptr};
  ASSERT_EQ(TarCreate(Path("w.tar").c_str(), 0, names), TAR_OK);
  fs::create_directory(Path("cwd"));
  test::ScopedChdir into(Path("cwd"));
  // A read-only file with longer content: extraction replaces it and nothing of the old bytes
  // remains.
  File("cwd/a", "old and longer", 0444);
  // A null target extracts into the working directory.
  ASSERT_EQ(TarExtract(Path("w.tar").c_str(), TAR_EXTRACT, nullptr), TAR_OK);
  EXPECT_EQ(Read("cwd/a"), "new");
  // A directory member over an existing directory is fine.
  HeaderFields d = FieldsFor("dir/", 0, "0000755");
  d.Type = '5';
  // The directory member comes twice, the second time over the directory the first created.
  File("dirs.tar",
       MakeHeader(d) + MakeHeader(d) + Member(FieldsFor("dir/f", 0), "in dir") + EndBlocks());
  ASSERT_EQ(TarExtract(Path("dirs.tar").c_str(), TAR_EXTRACT, Path("cwd").c_str()), TAR_OK);
  EXPECT_EQ(Read("cwd/dir/f"), "in dir");
}

TEST_F(TarTest, RefusedMembersWriteNothingOutsideTheTarget) {
  // sandbox/target is the target; sandbox/outside must stay as it is.
  const std::string sandbox = Path("sandbox");
  const std::string target = sandbox + "/target";
  const std::string outside = sandbox + "/outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  File("sandbox/outside/victim", "original");
  // linkdir leads to outside, linkfile to the victim, relative to outside through a relative
  // target.
  fs::create_symlink(outside, target + "/linkdir");
  fs::create_symlink(outside + "/victim", target + "/linkfile");
  fs::create_symlink("../outside", target + "/relative");
  struct Case {
    std::string name;
    char type;
    const char* why;
  };
  // Recorded first, so the check asserts no change rather than absence.
  const bool etcHadX = fs::exists("/etc/x");
  // Absolute names, ".." components (also with backslashes, and in directory members), and paths
  // through or ending at a symbolic link: each returns TAR_UNSUPPORTED with one message giving the
  // reason.
  const Case cases[] = {
      {outside + "/abs", '0', "absolute name"},
      {"/etc/x", '0', "absolute name"},
      {"../x", '0', "\"..\" leads out"},
      {"a/../../x", '0', "\"..\" leads out"},
      {"./../outside/x", '0', "\"..\" leads out"},
      {"a\\..\\..\\x", '0', "\"..\" leads out"},
      {"..", '5', "\"..\" leads out"},
      {"../newdir/", '5', "\"..\" leads out"},
      {"linkdir/x", '0', "symbolic link"},
      {"linkdir/sub/x", '0', "symbolic link"},
      {"linkfile", '0', "symbolic link"},
      {"relative/x", '0', "symbolic link"},
      {"linkdir/", '5', "symbolic link"},
      {"linkdir/newdir/", '5', "symbolic link"},
  };
  for (const Case& c : cases) {
    Messages().clear();
    HeaderFields s = FieldsFor(c.name, 0);
    s.Type = c.type;
    // Directory members get a directory mode and no data.
    if (c.type == '5') s.Mode = "0000755";
    File("evil.tar", Member(s, c.type == '0' ? "evil" : "") + EndBlocks());
    EXPECT_EQ(TarExtract(Path("evil.tar").c_str(), TAR_EXTRACT, target.c_str()), TAR_UNSUPPORTED)
        << c.name;
    ASSERT_EQ(Messages().size(), 1u) << c.name;
    EXPECT_THAT(Messages()[0], HasSubstr("refused member")) << c.name;
    EXPECT_THAT(Messages()[0], HasSubstr(c.why)) << c.name;
    // Nothing new anywhere in the sandbox, the victim untouched.
    std::vector<std::string> entries;
    // The iterator does not enter symbolic links, so the listing shows the links themselves and
    // would show anything new in outside directly.
    for (const auto& e : fs::recursive_directory_iterator(sandbox))
      entries.push_back(e.path().lexically_relative(sandbox).string());
    std::sort(entries.begin(), entries.end());
    EXPECT_THAT(entries, ElementsAre("outside", "outside/victim", "target", "target/linkdir",
                                     "target/linkfile", "target/relative"))
        << c.name;
    EXPECT_EQ(Read("sandbox/outside/victim"), "original") << c.name;
    EXPECT_EQ(fs::exists("/etc/x"), etcHadX) << c.name;
  }
  // Listing shows such members without touching anything.
  Messages().clear();
  File("evil.tar", Member(FieldsFor("../x", 0), "evil") + EndBlocks());
  // Listing returns TAR_OK and shows the name as stored.
  EXPECT_EQ(TarExtract(Path("evil.tar").c_str(), TAR_LIST, target.c_str()), TAR_OK);
  EXPECT_THAT(Messages(), ElementsAre(::testing::EndsWith(" ../x")));
}

TEST_F(TarTest, HardLinkInTheTargetIsReplacedNotWrittenThrough) {
  const std::string target = Path("target");
  fs::create_directories(target);
  File("victim", "original");
  // f in the target shares the victim's inode.
  fs::create_hard_link(Path("victim"), target + "/f");
  File("h.tar", Member(FieldsFor("f", 0), "replaced") + EndBlocks());
  // Extraction replaces the name f with a new file instead of writing through the shared inode.
  ASSERT_EQ(TarExtract(Path("h.tar").c_str(), TAR_EXTRACT, target.c_str()), TAR_OK);
  EXPECT_EQ(test::ReadFileBytes(target + "/f"), "replaced");
  EXPECT_EQ(Read("victim"), "original");
}

TEST_F(TarTest, DamagedArchives) {
  const std::string good = Member(FieldsFor("ok", 0), "fine");
  HeaderFields huge = FieldsFor("huge", 0);
  // The largest 11-digit octal size, far beyond the archive.
  huge.Size = "77777777777";
  HeaderFields letters = FieldsFor("letters", 0);
  letters.Size = "0000000001x";
  HeaderFields base256 = FieldsFor("base256", 0);
  // A binary size with a leading 0x80 byte; like the other non-octal fields it is refused as a
  // checksum error.
  base256.Size = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x10", 12);
  HeaderFields noDigits = FieldsFor("nodigits", 0);
  // A uid of blanks only.
  noDigits.Uid = "       ";
  HeaderFields link = FieldsFor("link", 0);
  link.Type = '2';
  link.Mode = "0000777";
  std::string badSum = MakeHeader(FieldsFor("bad", 0));
  // Changed after the checksum was computed.
  badSum[0] = 'B';
  struct Case {
    const char* what;
    std::string archive;
    int code;
    std::string message;  // "" for no check
  };
  const std::string name = Path("damaged.tar");
  // Every mode gets the same code and last message, except the symbolic link member, which fails
  // extraction only; listing and end finding pass over it.
  const Case cases[] = {
      {"size beyond the archive", good + MakeHeader(huge) + EndBlocks(), TAR_READ,
       "premature end of input file " + name},
      {"data cut short", good + Member(FieldsFor("cut", 0), std::string(2000, 'c')).substr(0, 1536),
       TAR_READ, "premature end of input file " + name},
      {"letters in the size", good + MakeHeader(letters) + EndBlocks(), TAR_CHECKSUM,
       "checksum error on " + name},
      {"base-256 size", good + MakeHeader(base256) + EndBlocks(), TAR_CHECKSUM,
       "checksum error on " + name},
      {"blank uid", good + MakeHeader(noDigits) + EndBlocks(), TAR_CHECKSUM,
       "checksum error on " + name},
      {"bad checksum", good + badSum + EndBlocks(), TAR_CHECKSUM, "checksum error on " + name},
      {"partial header", good + std::string(300, 'x'), TAR_READ, "read error on " + name},
      {"symbolic link member", good + MakeHeader(link) + EndBlocks(), TAR_UNSUPPORTED,
       "unsupported file type link"},
  };
  for (const Case& c : cases) {
    for (int mode : {TAR_LIST, TAR_EXTRACT, TAR_FIND_END}) {
      const int code = (c.code == TAR_UNSUPPORTED && mode != TAR_EXTRACT) ? TAR_OK : c.code;
      Messages().clear();
      test::WriteFileBytes(name, c.archive);
      // A separate target per mode keeps one extraction's files apart from another's.
      const std::string target = Path("t" + std::to_string(mode));
      EXPECT_EQ(TarExtract(name.c_str(), mode, target.c_str()), code) << c.what << " mode " << mode;
      if (code != TAR_OK) {
        ASSERT_FALSE(Messages().empty()) << c.what << " mode " << mode;
        EXPECT_EQ(Messages().back(), c.message) << c.what << " mode " << mode;
      }
      if (mode == TAR_EXTRACT) {
        // The member before the damage is extracted, nothing after it.
        EXPECT_EQ(test::ReadFileBytes(target + "/ok"), "fine") << c.what;
        EXPECT_EQ(Tree(target).size(), 1u) << c.what << ": nothing after the damage";
      }
    }
  }
  // A header with only NULs in name and checksum ends the archive, whatever follows.
  test::WriteFileBytes(name, good + std::string(kBlock, '\0') + std::string(700, 'j'));
  EXPECT_EQ(TarExtract(name.c_str(), TAR_LIST, nullptr), TAR_OK);
  // An archive that stops at a block boundary without end blocks reads to its end.
  test::WriteFileBytes(name, good);
  EXPECT_EQ(TarExtract(name.c_str(), TAR_LIST, nullptr), TAR_OK);
}

TEST_F(TarTest, OpenFailuresAndModes) {
  const std::string missing = Path("missing.tar");
  struct Case {
    int mode;
    int code;
  };
  for (const Case& c :
       {Case{TAR_LIST, TAR_OUTPUT}, Case{TAR_EXTRACT, TAR_INPUT}, Case{TAR_FIND_END, TAR_OUTPUT}}) {
    Messages().clear();
    EXPECT_EQ(TarExtract(missing.c_str(), c.mode, nullptr), c.code) << c.mode;
    EXPECT_THAT(Messages(),
                ElementsAre("can't open file " + missing + " [No such file or directory]"))
        << c.mode;
  }
  File("ok.tar", Member(FieldsFor("a", 0), "a") + EndBlocks());
  EXPECT_EQ(TarExtract(Path("ok.tar").c_str(), TAR_FIND_END, nullptr), TAR_OK);
  // 7 is no mode the library accepts.
  EXPECT_EQ(TarExtract(Path("ok.tar").c_str(), 7, nullptr), TAR_INPUT);
  // A target that cannot be made.
  File("plain", "x");
  // A target below a plain file cannot be created.
  EXPECT_EQ(TarExtract(Path("ok.tar").c_str(), TAR_EXTRACT, Path("plain/sub").c_str()), TAR_MKDIR);
  EXPECT_THAT(Messages().back(), HasSubstr("failed to create directory " + Path("plain/sub")));
  // A member whose parent is a file.
  const std::string target = Path("tgt");
  File("tgt/a", "file");
  File("p.tar", Member(FieldsFor("a/b", 0), "b") + EndBlocks());
  // Member a/b needs a directory a where a file stands.
  EXPECT_EQ(TarExtract(Path("p.tar").c_str(), TAR_EXTRACT, target.c_str()), TAR_MKDIR);
  EXPECT_EQ(Messages().back(), "failed to create directory " + target + "/a [Not a directory]");
  // A regular member over an existing directory.
  fs::create_directories(target + "/d");
  File("q.tar", Member(FieldsFor("d", 0), "d") + EndBlocks());
  // A regular member cannot be opened over an existing directory.
  EXPECT_EQ(TarExtract(Path("q.tar").c_str(), TAR_EXTRACT, target.c_str()), TAR_OUTPUT);
  EXPECT_EQ(Messages().back(), "can't open output file " + target + "/d [Is a directory]");
}

// ---- GNU tar ----

class TarGnuTest : public TarTest {
 protected:
  void SetUp() override {
    TarTest::SetUp();
    // Skipping in SetUp skips the test body; the base SetUp has already run, so TearDown resets as
    // usual.
    if (!HaveGnuTar()) GTEST_SKIP() << "GNU tar is not installed";
  }
  // A small tree of regular files: sizes around block and record boundaries, a long path.
  std::vector<std::string> MakeTree(const std::string& root) {
    // 101 characters of directories plus "/" and a 50-character name make a 152-character path,
    // which must be split into prefix and name.
    const std::string longDir = std::string(60, 'L') + "/" + std::string(40, 'M');
    struct F {
      std::string name;
      std::size_t size;
    };
    // Sizes at and around block and record boundaries: 1, 512, 513 and 10240, plus larger files.
    const F files[] = {{"one", 1},
                       {"block", 512},
                       {"block1", 513},
                       {"record", 10240},
                       {"big", 100000},
                       {"sub/inner.xml", 777},
                       {longDir + "/" + std::string(50, 'n'), 3000},
                       {"bin", 4096}};
    std::vector<std::string> names;
    unsigned seed = 1;
    for (const F& f : files) {
      std::string data(f.size, '\0');
      // A fixed linear congruential sequence, so the data repeats each run; the char cast keeps
      // bits 16 to 23 and yields NULs too.
      for (char& ch : data) ch = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
      File(root + "/" + f.name, data);
      names.push_back(f.name);
    }
    return names;
  }
};

TEST_F(TarGnuTest, GnuTarReadsOurArchives) {
  const std::vector<std::string> names = MakeTree("in");
  test::ScopedChdir cd(Path("in"));
  std::vector<const char*> list;
  for (const std::string& n : names) list.push_back(n.c_str());
  list.push_back(nullptr);
  // Under each end-block setting GNU tar must list, check and extract the same tree.
  for (const char* tarEnd : {(const char*)nullptr, "0", "2"}) {
    test::ScopedEnv env("LS_TAREND", tarEnd);
    TarInit(nullptr, nullptr, 0, Catch);
    const std::string label = tarEnd ? tarEnd : "(unset)";
    const std::string archive = Path("ours.tar");
    // Flags 0 with names relative to in keep full relative paths, the long one split.
    ASSERT_EQ(TarCreate(archive.c_str(), 0, list.data()), TAR_OK) << label;
    std::string expected;
    for (const std::string& n : names) expected += n + "\n";
    EXPECT_EQ(RunOutput("/usr/bin/tar tf " + archive + " 2>/dev/null"), expected) << label;
    EXPECT_EQ(Shell("/usr/bin/tar tvf " + archive + " >/dev/null 2>&1"), 0) << label;
    const std::string out = Path("gnu_out");
    fs::remove_all(out);
    fs::create_directory(out);
    EXPECT_EQ(Shell("/usr/bin/tar xf " + archive + " -C " + out + " 2>/dev/null"), 0) << label;
    EXPECT_EQ(Tree(out), Tree(Path("in"))) << label;
  }
  // Appended archives too.
  const std::string archive = Path("appended.tar");
  // one and block first, then record and big appended; both calls store last components only.
  const char* first[] = {list[0], list[1], nullptr};
  ASSERT_EQ(TarCreate(archive.c_str(), TAR_LAST_COMPONENT, first), TAR_OK);
  const char* more[] = {list[3], list[4], nullptr};
  ASSERT_EQ(TarAppend(archive.c_str(), more), TAR_OK);
  EXPECT_EQ(RunOutput("/usr/bin/tar tf " + archive), "one\nblock\nrecord\nbig\n");
}

TEST_F(TarGnuTest, WeReadGnuTarArchives) {
  const std::vector<std::string> names = MakeTree("in");
  struct Case {
    const char* what;
    std::string options;
    bool longNames;
  };
  // GNU's own format stores names of 100 characters or more with its extension, so that case packs
  // only the shorter names; the third case archives "." with its directory members.
  const Case cases[] = {
      {"ustar format", "--format=ustar", true},
      {"GNU format, short names", "", false},
      {"ustar format with directories", "--format=ustar", true},
  };
  for (const Case& c : cases) {
    std::string members;
    for (const std::string& n : names) {
      if (c.longNames || n.size() < 100) members += " '" + n + "'";
    }
    if (std::string(c.what).find("directories") != std::string::npos) members = " .";
    const std::string archive = Path("gnu.tar");
    ASSERT_EQ(
        Shell("cd " + Path("in") + " && /usr/bin/tar " + c.options + " -cf " + archive + members),
        0)
        << c.what;
    Messages().clear();
    ASSERT_EQ(TarExtract(archive.c_str(), TAR_LIST, nullptr), TAR_OK) << c.what;
    EXPECT_FALSE(Messages().empty()) << c.what;
    const std::string out = Path("our_out");
    fs::remove_all(out);
    Messages().clear();
    ASSERT_EQ(TarExtract(archive.c_str(), TAR_EXTRACT, out.c_str()), TAR_OK)
        << c.what << ": " << ::testing::PrintToString(Messages());
    std::map<std::string, std::string> expected = Tree(Path("in"));
    if (!c.longNames)
      std::erase_if(expected, [](const auto& kv) { return kv.first.size() >= 100; });
    EXPECT_EQ(Tree(out), expected) << c.what;
    // Appending to GNU's archive keeps it readable by GNU tar.
    const std::string extra = File("extra.txt", "appended");
    const char* more[] = {extra.c_str(), nullptr};
    // Appending after GNU's end blocks keeps the archive readable by GNU tar.
    ASSERT_EQ(TarAppend(archive.c_str(), more), TAR_OK) << c.what;
    EXPECT_THAT(RunOutput("/usr/bin/tar tf " + archive), ::testing::EndsWith("extra.txt\n"))
        << c.what;
  }
}

TEST_F(TarGnuTest, NamesOfHighBytesGetAChecksumEveryReaderAccepts) {
  // 99 bytes of 0x80 make the signed sum negative: the unsigned sum is written instead.
  const std::string high(99, '\x80');
  const std::string accented = "caf\xc3\xa9-r\xc3\xa9sum\xc3\xa9.xml";
  File("in/" + high, "high");
  File("in/" + accented, "accented");
  test::ScopedChdir cd(Path("in"));
  const char* names[] = {high.c_str(), accented.c_str(), nullptr};
  // The 99 bytes of 0x80 each count -128 in a signed sum, so the library writes the unsigned sum,
  // which the loop below recomputes.
  ASSERT_EQ(TarCreate(Path("high.tar").c_str(), 0, names), TAR_OK);
  const std::string header = Read("high.tar").substr(0, kBlock);
  long unsignedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    unsignedSum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  EXPECT_EQ(FieldText(header, 148, 8), Octal(static_cast<unsigned long long>(unsignedSum), 7));
  // Literal quoting makes GNU tar print the name bytes unchanged.
  EXPECT_EQ(RunOutput("/usr/bin/tar --quoting-style=literal -tf " + Path("high.tar")),
            high + "\n" + accented + "\n");
  // GNU tar writes unsigned sums; its archive of the same names reads back here.
  ASSERT_EQ(Shell("/usr/bin/tar --format=ustar -cf " + Path("gnu.tar") + " '" + high + "' '" +
                  accented + "'"),
            0);
  const std::string out = Path("out");
  ASSERT_EQ(TarExtract(Path("gnu.tar").c_str(), TAR_EXTRACT, out.c_str()), TAR_OK);
  EXPECT_EQ(test::ReadFileBytes(out + "/" + high), "high");
  EXPECT_EQ(test::ReadFileBytes(out + "/" + accented), "accented");
}

}  // namespace
}  // namespace tak
