// Trace log: line format, flags, old files, rotation, switching, hex dumps, redirection.
#include "commlib/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace tak {
namespace {

namespace fs = std::filesystem;

// The trace keeps process-wide state, so it is reset before and after each test. Log files go into
// the fixture's own temporary directory.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceResetForTest();
  }
  void TearDown() override { TraceResetForTest(); }
  std::string Path(const char* name) const { return dir_.Path(name); }
  static std::string Read(const std::string& path) { return test::ReadFileBytes(path); }
  static void Write(const std::string& path, const std::string& text) {
    test::WriteFileBytes(path, text);
  }
  // getline drops the piece after the final newline, so the number of lines equals the number of
  // records written.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
  }
  // Only the first six semicolons split the line, into date, time, kind letter, program, process
  // id and line number. The rest is the message, which may contain semicolons itself, giving seven
  // fields.
  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (int i = 0; i < 6; ++i) {
      const std::size_t semi = line.find(';', start);
      if (semi == std::string::npos) break;
      fields.push_back(line.substr(start, semi - start));
      start = semi + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
  }
  const test::ScopedTempDir dir_{"trace"};
};

// TraceInit takes the path, the program name, a one-letter kind and the flags. The tenth line
// carries line number 10, the overridden process id and the whole message.
TEST_F(TraceTest, TenthLineOfProcess4711HasAllFieldsInOrder) {
  const std::string log = Path("tak_informix.log");
  TraceInit(log.c_str(), "TAK_INFORMIX", 'S', 0);
  TraceSetProcessId(4711);
  for (int i = 1; i <= 10; ++i) TraceMesg("message %d; with a semicolon", i);
  TraceClose();

  const std::vector<std::string> lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 10u);
  const std::vector<std::string> f = Fields(lines[9]);
  ASSERT_EQ(f.size(), 7u) << lines[9];
  EXPECT_TRUE(std::regex_match(f[0], std::regex(R"(\d{4}-\d{2}-\d{2})"))) << f[0];
  EXPECT_TRUE(std::regex_match(f[1], std::regex(R"(\d{2}:\d{2}:\d{2}\.\d{3})"))) << f[1];
  EXPECT_EQ(f[2], "S");
  EXPECT_EQ(f[3], "TAK_INFORMIX");
  EXPECT_EQ(f[4], "4711");
  EXPECT_EQ(f[5], "10");
  EXPECT_EQ(f[6], "message 10; with a semicolon");
  EXPECT_EQ(TraceLineCount(), 10u);
}

// A null format is written as the text NULL instead of being passed to the formatter.
TEST_F(TraceTest, NullFormatWritesNULL) {
  const std::string log = Path("n.log");
  TraceInit(log.c_str(), "P", 'X', 0);
  const char* format = nullptr;
  TraceMesg(format, 0);
  TraceClose();
  const std::vector<std::string> lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0]).back(), "NULL");
}

// When all of the top twelve bits are set, only the low twenty bits are printed, in lowercase hex:
// 0xFFF12ABC gives 12abc. 0xFFE12ABC lacks one of those bits and is printed whole in decimal,
// 4292946620.
TEST_F(TraceTest, ProcessIdWithTopTwelveBitsSetIsPrintedAsLowTwentyBitsInHex) {
  const struct {
    unsigned long pid;
    const char* printed;
  } cases[] = {{0xFFF12ABCul, "12abc"}, {0xFFE12ABCul, "4292946620"}, {1ul, "1"}};
  for (const auto& c : cases) {
    const std::string log = Path("pid.log");
    TraceInit(log.c_str(), "P", 'S', 0);
    TraceSetProcessId(c.pid);
    TraceMesg("x");
    TraceClose();
    const std::vector<std::string> lines = Lines(Read(log));
    ASSERT_EQ(lines.size(), 1u) << c.pid;
    EXPECT_EQ(Fields(lines[0])[4], c.printed) << c.pid;
  }
}

// A 5000-character message is written whole, with no cut at any fixed buffer size.
TEST_F(TraceTest, LongMessageIsNotCut) {
  const std::string log = Path("long.log");
  TraceInit(log.c_str(), "P", 'S', 0);
  const std::string big(5000, 'q');
  TraceMesg("%s", big.c_str());
  TraceClose();
  const std::vector<std::string> lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0]).back(), big);
}

// Writing trace lines leaves errno unchanged, so a caller may trace before reading errno.
TEST_F(TraceTest, TracingKeepsErrno) {
  TraceInit(Path("e.log").c_str(), "P", 'S', 0);
  errno = EPIPE;
  TraceMesg("x");
  TraceLine(nullptr, "y");
  EXPECT_EQ(errno, EPIPE);
}

// SetTraceFlag keeps the low 16 bits, clears 0x0700 and always sets 0x4000. For example, 0x12008
// becomes 0x2008 | 0x4000 = 0x6008, and 0x8000 becomes 0xC000.
TEST_F(TraceTest, SetTraceFlagDropsBitsAndForcesErrorBit) {
  const struct {
    unsigned in;
    unsigned out;
  } cases[] = {{0, 0x4000},         {0xFFFF, 0xF8FF},   {0x700, 0x4000},
               {0x12008, 0x6008},   {0x8000, 0xC000},   {0xFFFFFFFF, 0xF8FF}};
  for (const auto& c : cases) {
    SetTraceFlag(c.in);
    EXPECT_EQ(TraceCommLib(), c.out) << std::hex << c.in;
  }
  // TraceInit filters its flags the same way: 0x1010 becomes 0x5010, which has TRACE_HEXDUMP but
  // not TRACE_PROTOCOL set.
  TraceInit(nullptr, "P", 'S', 0x1010);
  EXPECT_EQ(TraceCommLib(), 0x5010u);
  EXPECT_TRUE(IsTraceOn(TRACE_HEXDUMP));
  EXPECT_FALSE(IsTraceOn(TRACE_PROTOCOL));
}

TEST_F(TraceTest, ProgramNameIsPlaceholderUntilSet) {
  // Until a name is set, ProgramName returns the placeholder "?prg?".
  EXPECT_STREQ(ProgramName(), "?prg?");
  EXPECT_FALSE(IsProgramNameSet());
  TraceInit(nullptr, "TAK_INFORMIX", 'S', 0);
  TraceInit(nullptr, nullptr, 'S', 0);  // a null name keeps the earlier one
  EXPECT_STREQ(ProgramName(), "TAK_INFORMIX");
  EXPECT_TRUE(IsProgramNameSet());
}

// Only a trailing lowercase ".log" gets an old-file name, with ".olg" in its place. For any other
// name the function returns false and clears the output string.
TEST_F(TraceTest, OldFileNaming) {
  const struct {
    const char* path;
    bool has;
    const char* old;
  } cases[] = {{"/a/b/prog.log", true, "/a/b/prog.olg"},
               {"prog.txt", false, ""},
               {".log", true, ".olg"},
               {"prog.LOG", false, ""},
               {"log", false, ""}};
  for (const auto& c : cases) {
    std::string old = "junk";
    EXPECT_EQ(TraceOldFilePath(c.path, old), c.has) << c.path;
    EXPECT_EQ(old, c.old) << c.path;
  }
}

// TraceInit moves an existing log over the old file, replacing the earlier old file's contents,
// and starts the log empty.
TEST_F(TraceTest, InitKeepsExistingLogAsOldFileAndTruncates) {
  const std::string log = Path("p.log");
  Write(log, "previous run\n");
  Write(Path("p.olg"), "run before that\n");
  TraceInit(log.c_str(), "P", 'S', 0);
  TraceMesg("fresh");
  TraceClose();
  EXPECT_EQ(Read(Path("p.olg")), "previous run\n");
  const std::vector<std::string> lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0]).back(), "fresh");
}

// With no current log to move, an existing old file is left untouched.
TEST_F(TraceTest, OldFileStaysWhenThereIsNoCurrentFile) {
  const std::string log = Path("p.log");
  Write(Path("p.olg"), "kept\n");
  TraceReuse(log.c_str(), "P", 'S', 0, 0);
  TraceMesg("new");
  TraceClose();
  EXPECT_EQ(Read(Path("p.olg")), "kept\n");
}

// A last TraceReuse argument of 1 appends to the existing log and creates no old file.
TEST_F(TraceTest, ReuseWithKeepAppends) {
  const std::string log = Path("p.log");
  Write(log, "earlier line\n");
  TraceReuse(log.c_str(), "P", 'S', 0, 1);
  TraceMesg("appended");
  TraceClose();
  const std::vector<std::string> lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(Fields(lines[1]).back(), "appended");
  EXPECT_FALSE(fs::exists(Path("p.olg")));
}

// With 0, an existing log is moved to the old file, as TraceInit does.
TEST_F(TraceTest, ReuseWithoutKeepMovesLogToOldFile) {
  const std::string log = Path("p.log");
  Write(log, "earlier line\n");
  TraceReuse(log.c_str(), "P", 'S', 0, 0);
  TraceMesg("new");
  TraceClose();
  EXPECT_EQ(Read(Path("p.olg")), "earlier line\n");
  EXPECT_EQ(Lines(Read(log)).size(), 1u);
}

// A ".txt" name has no old-file name, so without keep the earlier content is discarded and no
// other file appears.
TEST_F(TraceTest, ReuseWithoutKeepDeletesTxtFileThatHasNoOldFile) {
  const std::string txt = Path("trace.txt");
  Write(txt, "earlier line\n");
  TraceReuse(txt.c_str(), "P", 'S', 0, 0);
  TraceMesg("new");
  TraceClose();
  const std::vector<std::string> lines = Lines(Read(txt));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0]).back(), "new");
  // Nothing but the trace itself in the directory: no old file of any name.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

// Each TraceReuse starts a new trace, so numbering restarts at 1 even when lines are appended.
TEST_F(TraceTest, LineNumbersStartAgainForEachNewTrace) {
  const std::string log = Path("p.log");
  TraceInit(log.c_str(), "P", 'S', 0);
  TraceMesg("one");
  TraceMesg("two");
  TraceReuse(log.c_str(), "P", 'S', 0, 1);
  TraceMesg("again");
  TraceClose();
  const std::vector<std::string> lines = Lines(Read(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Fields(lines[2])[5], "1");
}

// The third TraceControl argument sets a 524800-byte size limit. The line that takes the file past
// the limit is still written into it. The file then becomes the old file and an empty log is
// opened, while line numbers go on counting.
TEST_F(TraceTest, RotationBySizeEndsFullFileWithCrossingLine) {
  const std::string log = Path("rot.log");
  TraceInit(log.c_str(), "P", 'S', 0);
  TraceControl(0, 0, 524800, 0);
  const std::string payload(97, 'x');
  unsigned long written = 0;
  // The bound of 20000 lines is far above what the limit needs: each line carries a 97-character
  // payload plus its prefix.
  while (!fs::exists(Path("rot.olg")) && written < 20000) {
    TraceMesg("%s", payload.c_str());
    ++written;
  }
  ASSERT_TRUE(fs::exists(Path("rot.olg"))) << "no rotation after " << written << " lines";
  // Right after the rotation the new file is empty and the next line starts it.
  EXPECT_EQ(fs::file_size(log), 0u);
  TraceMesg("first of the new file");
  TraceClose();

  const std::string full = Read(Path("rot.olg"));
  const std::vector<std::string> oldLines = Lines(full);
  ASSERT_FALSE(oldLines.empty());
  // The extra 1 is the newline that Lines removed.
  const std::size_t lastLen = oldLines.back().size() + 1;
  EXPECT_GE(full.size(), 524800u);
  // Without its last line the file was still under the limit, so exactly the crossing line ended
  // it.
  EXPECT_LT(full.size() - lastLen, 524800u);
  // The crossing line is the last message written before the old file appeared.
  EXPECT_EQ(std::stoul(Fields(oldLines.back())[5]), written);

  const std::vector<std::string> newLines = Lines(Read(log));
  ASSERT_EQ(newLines.size(), 1u);
  EXPECT_EQ(std::stoul(Fields(newLines[0])[5]), written + 1);
  EXPECT_EQ(Fields(newLines[0]).back(), "first of the new file");
}

// After the second TraceControl call, the earlier 200-byte limit no longer rotates the file: ten
// lines of more than 50 characters each stay in one file.
TEST_F(TraceTest, NoRotationWhenSwitchedOff) {
  const std::string log = Path("rot.log");
  TraceInit(log.c_str(), "P", 'S', 0);
  TraceControl(0, 0, 200, 0);
  TraceControl(7, 0, 0, 0);
  for (int i = 0; i < 10; ++i) TraceMesg("%050d", i);
  TraceClose();
  EXPECT_FALSE(fs::exists(Path("rot.olg")));
  EXPECT_EQ(Lines(Read(log)).size(), 10u);
}

// If the log cannot be opened, the program name and path are reported on stderr. Trace lines then
// go there in the usual format, numbered from 1.
TEST_F(TraceTest, UnopenableFileFallsBackToStandardError) {
  const std::string bad = Path("missing/dir/p.log");
  ::testing::internal::CaptureStderr();
  TraceInit(bad.c_str(), "PRG", 'S', 0);
  TraceMesg("still written");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("PRG: failed to open log file " + bad + "\n"));
  EXPECT_THAT(err, ::testing::HasSubstr(";S;PRG;"));
  EXPECT_THAT(err, ::testing::HasSubstr(";1;still written\n"));
}

// After TraceClose, lines go to stderr and the closed file stays empty.
TEST_F(TraceTest, AfterCloseLinesGoToStandardError) {
  const std::string log = Path("p.log");
  TraceInit(log.c_str(), "P", 'S', 0);
  TraceClose();
  ::testing::internal::CaptureStderr();
  TraceMesg("after close");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("after close"));
  EXPECT_EQ(Read(log), "");
}

// TraceCloseRemoveEmpty closes the given stream, or the trace when the stream is null, and deletes
// the named file only if it is empty.
TEST_F(TraceTest, CloseRemoveEmptyDeletesOnlyEmptyFiles) {
  const std::string empty = Path("empty.log");
  TraceInit(empty.c_str(), "P", 'S', 0);
  TraceCloseRemoveEmpty(nullptr, empty.c_str());
  EXPECT_FALSE(fs::exists(empty));

  const std::string full = Path("full.log");
  TraceInit(full.c_str(), "P", 'S', 0);
  TraceMesg("content");
  TraceCloseRemoveEmpty(nullptr, full.c_str());
  EXPECT_TRUE(fs::exists(full));

  const std::string other = Path("other.txt");
  FILE* f = std::fopen(other.c_str(), "w");
  ASSERT_NE(f, nullptr);
  TraceCloseRemoveEmpty(f, other.c_str());
  EXPECT_FALSE(fs::exists(other));
}

// TraceSwitch renames the current trace to the new name and keeps the file already there as its
// old file. Numbering continues, so the line after the switch is 2.
TEST_F(TraceTest, SwitchMovesTraceToNewNameAndKeepsEarlierFile) {
  const std::string cur = Path("a.log");
  const std::string next = Path("b.log");
  Write(next, "earlier b\n");
  TraceInit(cur.c_str(), "P", 'S', 0);
  TraceMesg("before switch");
  TraceSwitch(cur.c_str(), next.c_str());
  TraceMesg("after switch");
  TraceClose();
  EXPECT_FALSE(fs::exists(cur));
  EXPECT_EQ(Read(Path("b.olg")), "earlier b\n");
  const std::vector<std::string> lines = Lines(Read(next));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Fields(lines[0]).back(), "before switch");
  EXPECT_EQ(Fields(lines[1]).back(), "after switch");
  EXPECT_EQ(Fields(lines[1])[5], "2");
}

// An empty current file is dropped, and the earlier content of the new name does not stay in the
// new file.
TEST_F(TraceTest, SwitchDropsEmptyCurrentFile) {
  const std::string cur = Path("a.txt");
  const std::string next = Path("b.txt");
  Write(next, "earlier b\n");
  TraceInit(cur.c_str(), "P", 'S', 0);
  TraceSwitch(cur.c_str(), next.c_str());
  TraceMesg("only line");
  TraceClose();
  EXPECT_FALSE(fs::exists(cur));
  const std::vector<std::string> lines = Lines(Read(next));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0]).back(), "only line");
}

// Each dump line holds a four-digit decimal offset (16 appears as 0016), a colon and two blanks.
// Up to 16 bytes follow in uppercase hex, in groups of four bytes, then a tab and the bytes as
// text, with unprintable bytes shown as dots.
TEST_F(TraceTest, HexDumpFormatsFullAndPartialLines) {
  const unsigned char data[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K',
                                'L', 'M', 'N', 'O', 'P', 0x01, 'Q', 'R', 'S', 0xFF, '~'};
  const std::vector<std::string> lines = Lines(test::CaptureStream([&](FILE* f) {
    TraceHexDump(f, data, sizeof data);
    TraceHexDump(f, data, 3);
  }));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0000:  41424344 45464748 494A4B4C 4D4E4F50\tABCDEFGHIJKLMNOP");
  // Six bytes take 12 hex digits plus one group blank, and 22 blanks fill out the 35-column hex
  // area. With the 7-column offset part, that puts the tab at column 42.
  EXPECT_EQ(lines[1], "0016:  01515253 FF7E" + std::string(22, ' ') + "\t.QRS.~");
  EXPECT_EQ(lines[2], "0000:  414243" + std::string(29, ' ') + "\tABC");
  // The hex part of every line has the width of a full line.
  for (const std::string& line : lines) EXPECT_EQ(line.find('\t'), 42u) << line;
}

// TraceLine with a null stream writes to the trace, but only the formatted text, without the
// date-to-line-number prefix.
TEST_F(TraceTest, TraceLineWritesWithoutPrefix) {
  const std::string log = Path("p.log");
  TraceInit(log.c_str(), "P", 'S', 0);
  TraceLine(nullptr, "plain %d", 7);
  TraceClose();
  EXPECT_EQ(Read(log), "plain 7\n");
}

// Redirect reopens the stream on the target and returns 0. A non-empty target is first moved to
// the given old path.
TEST_F(TraceTest, RedirectKeepsNonEmptyFileAndAppends) {
  const std::string target = Path("out.log");
  const std::string old = Path("out.olg");
  Write(target, "old content\n");
  FILE* stream = std::fopen(Path("stream").c_str(), "w");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(Redirect(stream, target.c_str(), old.c_str()), 0);
  std::fputs("redirected\n", stream);
  std::fclose(stream);
  EXPECT_EQ(Read(old), "old content\n");
  EXPECT_EQ(Read(target), "redirected\n");
}

TEST_F(TraceTest, RedirectFailureLeavesStreamAndReports) {
  const std::string bad = Path("no/such/out.log");
  const std::string keep = Path("stream");
  FILE* stream = std::fopen(keep.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  ::testing::internal::CaptureStderr();
  // On failure Redirect returns 7, the "failure during open" code. It reports the path on stderr,
  // and the stream keeps writing to its original file.
  EXPECT_EQ(Redirect(stream, bad.c_str(), nullptr), 7);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("failed to reopen " + bad + " ["));
  std::fputs("still here\n", stream);
  std::fclose(stream);
  EXPECT_EQ(Read(keep), "still here\n");
}

TEST_F(TraceTest, TraceExitEndsProcessWithStatus) {
  const std::string log = Path("exit.log");
  // EXPECT_EXIT runs the block in a child process. The parent can read the log afterwards only
  // because TraceExit leaves the written lines in the file before exiting with the status.
  EXPECT_EXIT(
      {
        TraceInit(log.c_str(), "P", 'S', 0);
        TraceMesg("last words");
        TraceExit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_THAT(Read(log), ::testing::HasSubstr("last words"));
}

// TraceRemoveExit deletes a trace with no lines before the process ends with the given status.
TEST_F(TraceTest, TraceRemoveExitDeletesEmptyTrace) {
  const std::string log = Path("exit.log");
  EXPECT_EXIT(
      {
        TraceInit(log.c_str(), "P", 'S', 0);
        TraceRemoveExit(4);
      },
      ::testing::ExitedWithCode(4), "");
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace tak
