/*
 * Tests the TAVError record and the text forms built from it. The serialized message has 14 fields
 * joined by a chosen separator: Function, the OS, DB and APP code/info/message triples, a level
 * letter, the number, Info and Mess. Parsing reads such a message back into a record by position,
 * filling defaults where fields are missing. Log writers print one timestamped line per cause that
 * is present. The NACK buffer holds the level letter and a count, followed by NUL-ended lines of
 * the form number, TAV, source, text. SplitAt and LogTexts turn these outputs into vectors the
 * tests can compare.
 */
#include "manager/TAV_Errors.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace tak {
namespace {

using test::CaptureStream;

// Keeps empty fields, so ";;" gives three empty strings, and text without a separator gives a
// single field. This makes field counts exact.
std::vector<std::string> SplitAt(const std::string& text, char sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(sep, start);
    fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// A string literal with its embedded NULs, without the terminator.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N - 1 drops the literal's terminator. A pointer-and-length constructor keeps embedded NULs
  // that a plain C-string constructor would stop at.
  return std::string(literal, N - 1);
}

// Log lines carry "YYYY-MM-DD hh:mm:ss : " in front; returns the texts after it.
std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // The timestamp takes 19 characters and " : " three more, so the text starts at offset 22.
    // Shorter lines fail the check and are skipped.
    EXPECT_GE(line.size(), 22u) << line;
    if (line.size() < 22) continue;
    EXPECT_EQ(line.substr(19, 3), " : ") << line;
    texts.push_back(line.substr(22));
  }
  return texts;
}

TEST(TAVErrorTest, CommLibErrorFillsOSPart) {
  TAVError rec;
  // Only the OS part is filled, so Number stays 0.
  SetCommLibError(19, rec);
  EXPECT_EQ(rec.OS.Code, 19);
  EXPECT_EQ(rec.OS.Info, "CommLib");
  EXPECT_EQ(rec.OS.Mess, "connection lost");
  EXPECT_EQ(rec.Number, 0);
}

TEST(TAVErrorMessTest, ExampleOfARaisedCommandError) {
  TAVError rec;
  SetTAVError("ProcessInformixCommand", 221, "CON_OPEN", rec);
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess('\x01', rec, mess);
  // Level 'c' and the message text follow from number 221; the empty DB and APP fields still take
  // their places.
  const std::vector<std::string> expected = {
      "ProcessInformixCommand", "0", "", "", "", "", "", "", "", "", "c", "221", "CON_OPEN",
      "Wrong number of arguments for command"};
  EXPECT_EQ(SplitAt(mess, '\x01'), expected);
  EXPECT_EQ(mess.back(), 'd');  // no separator after the last field
}

TEST(TAVErrorMessTest, RoundTripKeepsEveryField) {
  TAVError rec;
  rec.Function = "Fn";
  rec.OS = {-13, "/etc/x", "Permission denied"};
  rec.DB = {"0", "stmt", "db mess"};
  rec.APP = {"77", "app info", "app mess"};
  rec.Level = TAV_LEVEL_FATAL;
  rec.Number = 109;
  rec.Info = "info";
  rec.Mess = "mess";
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess('\x01', rec, mess);
  // Field 4 is DB.Code: a code of "0" is written out even though the log writers leave such a DB
  // cause out.
  EXPECT_EQ(SplitAt(mess, '\x01')[4], "0");  // a DB code of "0" still travels
  TAVError back;
  ConvertTAVErrorMessIntoTAVError(mess, back);
  EXPECT_EQ(back.Function, "Fn");
  EXPECT_EQ(back.OS.Code, -13);
  EXPECT_EQ(back.OS.Info, "/etc/x");
  EXPECT_EQ(back.OS.Mess, "Permission denied");
  EXPECT_EQ(back.DB.Code, "0");
  EXPECT_EQ(back.DB.Info, "stmt");
  EXPECT_EQ(back.DB.Mess, "db mess");
  EXPECT_EQ(back.APP.Code, "77");
  EXPECT_EQ(back.APP.Info, "app info");
  EXPECT_EQ(back.APP.Mess, "app mess");
  EXPECT_EQ(back.Level, TAV_LEVEL_FATAL);
  EXPECT_EQ(back.Number, 109);
  EXPECT_EQ(back.Info, "info");
  EXPECT_EQ(back.Mess, "mess");
}

TEST(TAVErrorMessTest, FieldsAreCutTo256AndTheWholeTo1024) {
  TAVError rec;
  rec.Info = std::string(300, 'i');
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess('\x01', rec, mess);
  // Index 12 is Info, cut from 300 characters to 256.
  EXPECT_EQ(SplitAt(mess, '\x01')[12], std::string(256, 'i'));

  rec.Function = std::string(300, 'f');
  rec.OS.Mess = std::string(300, 'p');
  rec.Mess = std::string(300, 'm');
  ConvertTAVErrorIntoTAVErrorMess('\x01', rec, mess);
  ASSERT_EQ(mess.size(), 1024u);
  // Fields 1 to 13 take 256 + 1 + 0 + 256 + 6 * 0 + 1 + 1 + 256 bytes and 13 separators: 784.
  // The cut falls inside field 14, leaving 240 of its 256 bytes.
  const auto fields = SplitAt(mess, '\x01');
  ASSERT_EQ(fields.size(), 14u);
  EXPECT_EQ(fields[13], std::string(240, 'm'));
}

TEST(TAVErrorMessTest, SemicolonSeparatorForEvents) {
  TAVError rec;
  SetTAVError("F", 60, "x", rec);
  std::string mess;
  ConvertTAVErrorIntoTAVErrorMess(';', rec, mess);
  // The same 14 fields joined by ';' instead of \x01.
  EXPECT_EQ(mess, "F;0;;;;;;;;;c;60;x;File not found");
}

TEST(TAVErrorMessTest, ParsingShortLongAndOddMessages) {
  TAVError rec;
  ConvertTAVErrorMessIntoTAVError("F\x01" "0\x01\x01\x01\x01\x01\x01\x01\x01\x01w\x01" "60\x01obj", rec);
  EXPECT_EQ(rec.Function, "F");
  EXPECT_EQ(rec.Level, TAV_LEVEL_WARNING);
  EXPECT_EQ(rec.Number, 60);
  EXPECT_EQ(rec.Info, "obj");
  EXPECT_EQ(rec.Mess, "");  // 13 fields: Mess keeps its initial value

  // Number returns to 0 and Level to critical after the earlier parse set 60 and warning. Each
  // parse resets the record, so fields missing from the message get defaults, not the previous
  // values.
  ConvertTAVErrorMessIntoTAVError("G\x01" "12\x01/path", rec);
  EXPECT_EQ(rec.Function, "G");
  EXPECT_EQ(rec.OS.Code, 12);
  EXPECT_EQ(rec.OS.Info, "/path");
  EXPECT_EQ(rec.OS.Mess, "");
  EXPECT_EQ(rec.Number, 0);
  EXPECT_EQ(rec.Level, TAV_LEVEL_CRITICAL);

  // More than 14 fields: the surplus is ignored. Non-numbers read as 0, level 'x' as 2.
  ConvertTAVErrorMessIntoTAVError(
      "F\x01zz\x01\x01\x01\x01\x01\x01\x01\x01\x01x\x01" "abc\x01i\x01m\x01surplus\x01more", rec);
  EXPECT_EQ(rec.OS.Code, 0);
  EXPECT_EQ(rec.Level, TAV_LEVEL_CRITICAL);
  EXPECT_EQ(rec.Number, 0);
  EXPECT_EQ(rec.Mess, "m");

  // An empty message leaves a cleared record.
  ConvertTAVErrorMessIntoTAVError("", rec);
  EXPECT_EQ(rec.Function, "");
  EXPECT_EQ(rec.Number, 0);

  // The message is taken by its length, not up to a NUL.
  const std::string withNul("F\x01" "1\x01" "a\0b", 7);
  ConvertTAVErrorMessIntoTAVError(withNul, rec);
  EXPECT_EQ(rec.OS.Info, std::string("a\0b", 3));
}

TEST(TAVErrorLogTest, LinesInOrderAndOnlyForPresentCauses) {
  TAVError rec;
  SetTAVError("Op", 52, "/x/y", rec);
  rec.OS = {2, "/x/y", "No such file or directory"};
  rec.DB = {"0", "ignored", "ignored"};
  rec.APP = {"5", "obj", "app"};
  const std::string log = CaptureStream([&](FILE* s) { WriteTAVError(s, rec); });
  // Order is Function, OS, DB, APP, then TAV. The DB line is left out while its code is "0", and
  // the TAV line ends with its Info in brackets.
  const std::vector<std::string> expected = {
      "Function: Op", "OS Error: 2 -> No such file or directory [/x/y]", "APP Error: 5 -> app [obj]",
      "TAV Error: 52 -> Unable to open file [/x/y]"};
  EXPECT_EQ(LogTexts(log), expected);

  TAVError empty;
  // An empty record prints only the Function line.
  EXPECT_EQ(LogTexts(CaptureStream([&](FILE* s) { WriteTAVError(s, empty); })),
            std::vector<std::string>{"Function: "});

  rec.DB.Code = "-201";
  rec.DB.Info = "select";
  rec.DB.Mess = "syntax error";
  // Once DB.Code is "-201", the DB line appears at index 2, between the OS and APP lines.
  EXPECT_EQ(LogTexts(CaptureStream([&](FILE* s) { WriteTAVError(s, rec); }))[2],
            "DB Error: -201 -> syntax error [select]");
}

TEST(TAVErrorLogTest, AppendWritesTheSameLinesToAFile) {
  test::ScopedTempDir dir("tav_errors");
  const std::string path = dir.Path("component.log");
  TAVError rec;
  SetTAVError("Op", 101, "", rec);
  AppendTAVError(path.c_str(), rec);
  OSError os;
  // An OSError with code 0 writes nothing, so only the second append adds a line.
  AppendOSError(path.c_str(), os);  // Code 0: nothing
  SetOSError(ENOENT, "/nowhere", os);
  AppendOSError(path.c_str(), os);
  const std::vector<std::string> expected = {
      "Function: Op", "TAV Error: 101 -> A break signal has been received []",
      std::string("OS Error: 2 -> ") + std::strerror(ENOENT) + " [/nowhere]"};
  EXPECT_EQ(LogTexts(test::ReadFileBytes(path)), expected);
}

TEST(OSErrorTest, SetOverruleAndDetails) {
  OSError rec;
  SetOSError(EACCES, "/etc/shadow", rec);
  EXPECT_EQ(rec.Code, EACCES);
  EXPECT_EQ(rec.Info, "/etc/shadow");
  EXPECT_EQ(rec.Mess, std::strerror(EACCES));
  std::string details;
  GetOSErrorDetails(rec, details);
  EXPECT_EQ(details, "OS Error: " + std::to_string(EACCES) + " -> " + std::strerror(EACCES) +
                         " [/etc/shadow]");

  // The tab is dropped from the overruling message.
  OverruleOSErrMess("custom\ttext", rec);
  EXPECT_EQ(rec.Mess, "customtext");

  SetOSError(EIO, std::string(1000, 'p').c_str(), rec);
  GetOSErrorDetails(rec, details);
  // An Info of 1000 characters limits the details to 512 bytes.
  EXPECT_EQ(details.size(), 512u);

  InitOSError(rec);
  GetOSErrorDetails(rec, details);
  EXPECT_EQ(details, "");
  EXPECT_EQ(CaptureStream([&](FILE* s) { WriteOSError(s, rec); }), "");
}

TEST(VimraNackTest, BufferLayout) {
  TAVError rec;
  std::string buf;
  // A default record gives three bytes: the first marker byte, level letter 'c' and a NUL.
  EXPECT_EQ(ConvertTAVErrorToVimraNackMess(rec, buf), 3u);
  EXPECT_EQ(buf, std::string("\xED" "c\0", 3));

  SetTAVError("Op", 60, "f", rec);
  rec.Level = TAV_LEVEL_WARNING;
  rec.DB = {"0", "x", "not carried"};
  rec.APP = {"9", "x", "app"};
  rec.OS = {2, "x", "nofile"};
  const std::size_t len = ConvertTAVErrorToVimraNackMess(rec, buf);
  // The first byte, letter 'w', and a count of 3, then the TAV, APP and OS lines in that order.
  // The DB cause with code "0" is not carried, and the returned length equals the buffer size.
  const std::string expected = Bytes("\xED" "w\x03") + Bytes("60\x01TAV\x01TAV\x01" "File not found\0") +
                               Bytes("9\x01TAV\x01" "APP\x01" "app\0") + Bytes("2\x01TAV\x01OS\x01nofile\0");
  EXPECT_EQ(buf, expected);
  EXPECT_EQ(len, expected.size());
}

TEST(VimraNackTest, WritingReadableAndCorruptBuffers) {
  TAVError rec;
  SetTAVError("Op", 60, "f", rec);
  rec.DB = {"-201", "x", "syntax"};
  std::string buf;
  const std::size_t len = ConvertTAVErrorToVimraNackMess(rec, buf);
  // The writer prints the level letter on its own line, then each line with its fields joined by
  // ", ". This time the DB cause with code -201 is carried.
  EXPECT_EQ(CaptureStream([&](FILE* s) { WriteVimraNackMess(s, buf.data(), len); }),
            "c\n60, TAV, TAV, File not found\n-201, TAV, DB, syntax\n");

  const struct {
    std::string buf;
    const char* printed;
  } cases[] = {
      {std::string("\xED" "f\x01" "a\x01" "b\0", 7), "f\nNack message corrupted\n"},
      // The count claims three lines, the buffer holds one without its NUL.
      {std::string("\xED" "i\x03" "1\x01" "2\x01" "3\x01" "4", 10), "i\n1, 2, 3, 4\n"},
      {std::string("\xED" "w", 2), "w\n"},
      {std::string("\xED", 1), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureStream([&](FILE* s) { WriteVimraNackMess(s, c.buf.data(), c.buf.size()); }),
              c.printed)
        << c.buf;
  }
}

TEST(VimraNackTest, InternalErrorLines) {
  std::string line;
  // BuildVimraIntErrLine takes a numeric code; the Str variant takes the code as text. Both give
  // code, TAV, source and text joined by \x01, with no NUL at the end.
  BuildVimraIntErrLine("COM", 19, "connection lost", line);
  EXPECT_EQ(line, "19\x01TAV\x01" "COM\x01" "connection lost");
  BuildVimraIntErrLineStr("DB", "S1000", "general", line);
  EXPECT_EQ(line, "S1000\x01TAV\x01" "DB\x01general");
}

}  // namespace
}  // namespace tak
