// The error record and its setters: fresh records, message texts, cleaning, the copy family
// and the one-call failure tails.
#include "base/ErrorRecord.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tak {
namespace {

// InitTAVError must reset every field filled in here. The record is dirtied first so that the
// reset is visible. Level is the exception to "empty": after the reset it is TAV_LEVEL_CRITICAL,
// not 0.
TEST(TAVErrorTest, FreshRecordIsEmptyAndCritical) {
  TAVError rec;
  rec.Function = "x";
  rec.OS.Code = 5;
  rec.DB.Code = "-201";
  rec.APP.Mess = "m";
  rec.Level = 0;
  rec.Number = 7;
  rec.Info = "i";
  InitTAVError(rec);
  EXPECT_EQ(rec.Function, "");
  EXPECT_EQ(rec.OS.Code, 0);
  EXPECT_EQ(rec.DB.Code, "");
  EXPECT_EQ(rec.APP.Mess, "");
  EXPECT_EQ(rec.Level, TAV_LEVEL_CRITICAL);
  EXPECT_EQ(rec.Number, 0);
  EXPECT_EQ(rec.Info, "");
}

// Each known number sits next to an unknown neighbour (44/45, 112/113, 500/501), and -1 is
// included, so the table shows that any number without its own text falls back to "Unknown TAV
// Error Number". Number 0 gives an empty message.
TEST(TAVErrorTest, MessagesOfNumbers) {
  const struct {
    int number;
    const char* mess;
  } cases[] = {
      {0, ""},
      {10, "Unable to create output directory"},
      {44, "Invalid option"},
      {45, "Unknown TAV Error Number"},
      {112, "Error setting encoding method"},
      {113, "Unknown TAV Error Number"},
      {221, "Wrong number of arguments for command"},
      {264, "Unable to extend library path"},
      {400, "Error in CommLib function"},
      {500, "Error getting system information"},
      {501, "Unknown TAV Error Number"},
      {-1, "Unknown TAV Error Number"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps a message from an earlier case from carrying over.
    TAVError rec;
    SetTAVError("Op", c.number, "obj", rec);
    EXPECT_EQ(rec.Mess, c.mess) << c.number;
    EXPECT_EQ(rec.Number, c.number);
    EXPECT_EQ(rec.Function, "Op");
  }
}

// Before the call, Level, the OS part and the DB part are set to non-default values. SetTAVError
// must leave all three alone, so an earlier lower-level cause survives, and a null info gives an
// empty Info.
TEST(TAVErrorTest, SetTAVErrorKeepsLowerCausesAndLevel) {
  TAVError rec;
  rec.Level = TAV_LEVEL_WARNING;
  rec.OS.Code = 13;
  rec.DB.Code = "-329";
  SetTAVError("Op", 52, nullptr, rec);
  EXPECT_EQ(rec.Level, TAV_LEVEL_WARNING);
  EXPECT_EQ(rec.OS.Code, 13);
  EXPECT_EQ(rec.DB.Code, "-329");
  EXPECT_EQ(rec.Info, "");
}

TEST(TAVErrorTest, InfoAndMessAreCutAndCleaned) {
  TAVError rec;
  // The literal is split after "\x01" because "\x01d" would otherwise be read as one hex escape.
  // Tab, newline and 0x01 are dropped rather than turned into spaces, so "a\tb\nc\x01d" gives
  // "abcd".
  SetTAVError("Op", 60, "a\tb\nc\x01" "d", rec);
  EXPECT_EQ(rec.Info, "abcd");

  const std::string longInfo(3000, 'x');
  // A 3000-byte info is cut to 2047 bytes.
  SetTAVError("Op", 60, longInfo.c_str(), rec);
  EXPECT_EQ(rec.Info.size(), 2047u);

  // The cut comes before the cleaning, so control characters in the first 2047 bytes shorten it.
  std::string withTabs = std::string(10, '\t') + std::string(3000, 'y');
  SetTAVError("Op", 60, withTabs.c_str(), rec);
  // The first 2047 bytes are 10 tabs and 2037 'y'. Dropping the tabs after the cut leaves 2037.
  EXPECT_EQ(rec.Info, std::string(2037, 'y'));

  const std::string longMess(9000, 'm');
  // OverruleTAVErrMess replaces only the message, cutting it to 8191 bytes, while the number from
  // the earlier call stays 60.
  OverruleTAVErrMess(longMess.c_str(), rec);
  EXPECT_EQ(rec.Mess.size(), 8191u);
  EXPECT_EQ(rec.Number, 60);
}

TEST(TAVErrorTest, LevelCharacters) {
  const struct {
    int level;
    char ch;
  } toChar[] = {{0, 'i'}, {1, 'w'}, {2, 'c'}, {3, 'f'}, {7, 'c'}, {-1, 'c'}};
  // Every level outside 0..3 (7 and -1 here) maps to 'c'. In the other direction, any character
  // other than 'i', 'w', 'c' or 'f' gives 2, including NUL and upper-case 'W'.
  for (const auto& c : toChar) EXPECT_EQ(ConvertErrLevelToChar(c.level), c.ch) << c.level;
  const struct {
    char ch;
    int level;
  } toLevel[] = {{'i', 0}, {'w', 1}, {'c', 2}, {'f', 3}, {'x', 2}, {'\0', 2}, {'W', 2}};
  for (const auto& c : toLevel) EXPECT_EQ(ConvertCharToErrLevel(c.ch), c.level) << c.ch;
}

// Each copy function fills only its own part. ESQL and ODBC errors go to DB, OS errors go to OS,
// and VORN errors go to APP. Numeric codes become decimal text (-206 gives "-206", 42 gives "42").
// A later DB copy overwrites an earlier one, while the other parts and Number stay as they were.
TEST(TAVErrorTest, CopyFamilyFillsOnePartOnly) {
  TAVError rec;
  SetTAVError("Op", 72, "q", rec);
  ExtError esql{-206, "systables", "table not found"};
  CopyESQLErrorToTAVError(esql, rec);
  EXPECT_EQ(rec.DB.Code, "-206");
  EXPECT_EQ(rec.DB.Info, "systables");
  EXPECT_EQ(rec.DB.Mess, "table not found");
  EXPECT_EQ(rec.Number, 72);
  EXPECT_EQ(rec.OS.Code, 0);

  OSError os{2, "/tmp/x", "No such file or directory"};
  CopyOSErrorToTAVError(os, rec);
  EXPECT_EQ(rec.OS.Code, 2);
  EXPECT_EQ(rec.OS.Info, "/tmp/x");
  EXPECT_EQ(rec.DB.Code, "-206");

  ODBCError odbc{"HY000", "dsn", "general error"};
  CopyODBCErrorToTAVError(odbc, rec);
  EXPECT_EQ(rec.DB.Code, "HY000");

  ExtError vorn{42, "obj", "app failed"};
  CopyVORNErrorToTAVError(vorn, rec);
  EXPECT_EQ(rec.APP.Code, "42");
  EXPECT_EQ(rec.DB.Code, "HY000");
}

TEST(TAVErrorTest, FailureTailsFillTheRecordAndReturnFalse) {
  OSError os;
  SetOSError(ENOSPC, "/w/out.xml", os);
  TAVError rec;
  rec.Level = TAV_LEVEL_WARNING;
  // The tail sets Function, Number, Info and the message from the number, copies the OS error into
  // the OS part, keeps the caller's Level and returns false.
  EXPECT_FALSE(FailWithOSError(os, "SaveIt", TAV_ERR_SAVE_FILE, "out.xml", rec));
  EXPECT_EQ(rec.Function, "SaveIt");
  EXPECT_EQ(rec.Number, TAV_ERR_SAVE_FILE);
  EXPECT_EQ(rec.Info, "out.xml");
  EXPECT_EQ(rec.Mess, GetTAVErrorText(TAV_ERR_SAVE_FILE));
  EXPECT_EQ(rec.OS.Code, ENOSPC);
  EXPECT_EQ(rec.OS.Info, "/w/out.xml");
  EXPECT_EQ(rec.OS.Mess, std::strerror(ENOSPC));
  EXPECT_EQ(rec.Level, TAV_LEVEL_WARNING);

  TAVError fromErrno;
  // FailWithErrno builds the OS part from the errno value itself. OS.Info takes the same info text
  // as the record's Info, and OS.Mess is strerror of that code.
  EXPECT_FALSE(FailWithErrno(ENOENT, "Find", TAV_ERR_FILE_NOT_FOUND, "/t/q.xml", fromErrno));
  EXPECT_EQ(fromErrno.Function, "Find");
  EXPECT_EQ(fromErrno.Number, TAV_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(fromErrno.Info, "/t/q.xml");
  EXPECT_EQ(fromErrno.OS.Code, ENOENT);
  EXPECT_EQ(fromErrno.OS.Info, "/t/q.xml");
  EXPECT_EQ(fromErrno.OS.Mess, std::strerror(ENOENT));
}

}  // namespace
}  // namespace tak
