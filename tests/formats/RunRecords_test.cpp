// The execute-results message: six fields joined by 0x01, read back exactly.
#include "formats/RunRecords.h"

#include <gtest/gtest.h>

#include <string>

namespace tak {
namespace {

// InitExecuteResults has to overwrite the preset Status and path. The message it yields is five
// empty fields and a Status of -1.
TEST(ExecuteResultsTest, MessageHasSixFieldsAndRoundTrips) {
  ExecuteResults fresh;
  fresh.Status = 7;
  fresh.OutXmlFile = "x";
  InitExecuteResults(fresh);
  TAVError err;
  std::string msg;
  ASSERT_TRUE(ConvertExecuteResultsIntoMessage(fresh, msg, err));
  EXPECT_EQ(msg, "\x01\x01\x01\x01\x01-1");

  ExecuteResults r;
  r.StartTime = "2024-01-31 12:00:00.001";
  r.EndTime = "2024-01-31 12:00:01.250";
  r.ConvCodePage = "never sent";
  r.OutXmlFile = "/w/Output/o/a_out.xml";
  r.LogXmlFile = "/w/Output/o/a_log.xml";
  r.Status = 0;
  ASSERT_TRUE(ConvertExecuteResultsIntoMessage(r, msg, err));
  // The field order is start time, end time, data document, binary reference (empty here), log
  // document, then Status as decimal text. ConvCodePage, although set above, is not among the six.
  EXPECT_EQ(msg, "2024-01-31 12:00:00.001\x01" "2024-01-31 12:00:01.250\x01/w/Output/o/a_out.xml\x01\x01"
                 "/w/Output/o/a_log.xml\x01" "0");
  ExecuteResults back;
  // The view also spans the terminating NUL, so the reader must accept a message with that byte
  // after the Status field.
  ASSERT_TRUE(ConvertMessageIntoExecuteResults(std::string_view(msg.c_str(), msg.size() + 1), back));
  EXPECT_EQ(back.StartTime, r.StartTime);
  EXPECT_EQ(back.EndTime, r.EndTime);
  EXPECT_EQ(back.OutXmlFile, r.OutXmlFile);
  EXPECT_EQ(back.BinRefFile, "");
  EXPECT_EQ(back.LogXmlFile, r.LogXmlFile);
  EXPECT_EQ(back.ConvCodePage, "");
  EXPECT_EQ(back.Status, 0);
}

TEST(ExecuteResultsTest, MessagesWithAnotherFieldCountAreRefused) {
  // Three inputs are refused: an empty one, one with five fields, and one with seven fields,
  // because the trailing 0x01 opens an empty seventh.
  for (const char* msg : {"", "a\x01" "b\x01" "c\x01" "d\x01" "1", "a\x01" "b\x01" "c\x01" "d\x01" "e\x01" "1\x01"}) {
    ExecuteResults r;
    r.Status = 9;
    EXPECT_FALSE(ConvertMessageIntoExecuteResults(msg, r)) << msg;
    // A refused message still leaves Status at -1 rather than at the preset 9.
    EXPECT_EQ(r.Status, -1) << msg;
  }
}

}  // namespace
}  // namespace tak
