// Events: the fourteen texts, the error description rule, filtering and clearing.
#include "manager/TAV_Events.h"

#include <gtest/gtest.h>

#include <string>

namespace tak {
namespace {

TAVError ErrorWith(const char* os, const char* db, const char* app) {
  TAVError rec;
  InitTAVError(rec);
  SetTAVError("Op", TAV_ERR_LOCK_OUTPUT_DIRECTORY, "run", rec);
  rec.OS.Mess = os;
  if (*os) rec.OS.Code = 17;
  rec.DB.Mess = db;
  if (*db) rec.DB.Code = "-1";
  rec.APP.Mess = app;
  if (*app) rec.APP.Code = "A1";
  return rec;
}

// Each row traces the description rule: the error text comes first, then the first non-empty
// detail in the order APP, DB, OS, in square brackets. For example, OS "File exists" with DB "db
// says" gives "[db says]" because DB ranks above OS. With no detail at all there are no brackets.
TEST(TAVEventsTest, ErrorDescriptionTakesTheFirstDetailOfAppDbOs) {
  const struct {
    const char* os;
    const char* db;
    const char* app;
    const char* expected;
  } cases[] = {
      {"", "", "", "Unable to lock output directory"},
      {"File exists", "", "", "Unable to lock output directory[File exists]"},
      {"File exists", "db says", "", "Unable to lock output directory[db says]"},
      {"File exists", "db says", "app says", "Unable to lock output directory[app says]"},
      {"", "", "app says", "Unable to lock output directory[app says]"},
  };
  for (const auto& c : cases) {
    TAVEvent event;
    // The profile and question are null and the index is -1, so only the error record feeds EDesc
    // here.
    SetTAVEvent(nullptr, -1, nullptr, nullptr, nullptr, ErrorWith(c.os, c.db, c.app), event);
    // ASSERT ends this row before an absent EDesc is dereferenced, and the streamed expected text
    // names the failing row.
    ASSERT_TRUE(event.EDesc) << c.expected;
    EXPECT_EQ(*event.EDesc, c.expected);
  }
}

// Without a profile the connection texts stay absent, while the program, type, host, date, time
// and OS user are still filled in.
TEST(TAVEventsTest, EventWithoutProfileHasNoConnectionTexts) {
  TAVEvent event;
  const TAVError rec = ErrorWith("", "", "");
  SetTAVEvent(nullptr, 3, nullptr, nullptr, nullptr, rec, event);
  EXPECT_FALSE(event.ConnCode);
  EXPECT_FALSE(event.ConnProfile);
  EXPECT_FALSE(event.Quest);
  EXPECT_FALSE(event.QDesc);
  EXPECT_FALSE(event.User);
  EXPECT_FALSE(event.RefFile);
  EXPECT_EQ(event.Program, "TAV");
  EXPECT_EQ(event.EventType, "w");
  ASSERT_TRUE(event.HostName);
  EXPECT_FALSE(event.HostName->empty());
  ASSERT_TRUE(event.Date && event.Time && event.OsUser);
  // The sizes fix the formats at 10 characters for the date and 8 for the time without depending
  // on the clock.
  EXPECT_EQ(event.Date->size(), 10u);
  EXPECT_EQ(event.Time->size(), 8u);
  EXPECT_NE(event.OsUser->find(';'), std::string::npos);
  std::string mess;
  // DDesc must equal the full message that ConvertTAVErrorIntoTAVErrorMess builds with ';' as the
  // separator, so the two functions must stay in step.
  ConvertTAVErrorIntoTAVErrorMess(';', rec, mess);
  EXPECT_EQ(event.DDesc, mess);
}

// The connection code is "_" + host + "_" + the stamp stored for the index + "_" + index. With
// stamp 20240131120000 at index 2 this gives "_<host>_20240131120000_2". Index -1 gives plain
// "NA", and an index with no stored stamp puts "NA" where the stamp would be.
TEST(TAVEventsTest, ConnectionCodeNamesHostStampAndIndex) {
  // Stamps are cleared before and after the test, so other tests' stamps don't leak into this one
  // and this one's stamp doesn't leak out.
  ClearConnectionTimeStamps();
  SetConnectionTimeStamp(2, "20240131120000");
  const TAVError rec = ErrorWith("", "", "");
  TAVEvent event;
  SetTAVEvent("prof", 2, "7", nullptr, nullptr, rec, event);
  EXPECT_EQ(event.ConnProfile, "prof");
  EXPECT_EQ(event.Quest, "7");
  ASSERT_TRUE(event.ConnCode);
  EXPECT_EQ(*event.ConnCode, "_" + *event.HostName + "_20240131120000_2");
  // The same event is reused, so each SetTAVEvent call must replace the earlier ConnCode.
  SetTAVEvent("prof", -1, nullptr, nullptr, nullptr, rec, event);
  EXPECT_EQ(event.ConnCode, "NA");
  SetTAVEvent("prof", 5, nullptr, nullptr, nullptr, rec, event);
  EXPECT_EQ(*event.ConnCode, "_" + *event.HostName + "_NA_5");
  ClearConnectionTimeStamps();
}

TEST(TAVEventsTest, FilterRemovesControlCharactersAndClearEmptiesAll) {
  TAVEvent event;
  // Control characters are embedded in the profile and the question so the filter's removal shows
  // in both texts.
  SetTAVEvent("p\x01rof", 1, "q\n1", nullptr, nullptr, ErrorWith("", "", ""), event);
  FilterTAVEvent(event);
  EXPECT_EQ(event.ConnProfile, "prof");
  EXPECT_EQ(event.Quest, "q1");
  // The dereference relies on index 1 producing a ConnCode, which the filter must also cover.
  EXPECT_EQ(event.ConnCode->find('\x01'), std::string::npos);
  // After ClearEvent, the fields set by SetTAVEvent and the connection fields must all be absent.
  ClearEvent(event);
  EXPECT_FALSE(event.Program);
  EXPECT_FALSE(event.HostName);
  EXPECT_FALSE(event.EDesc);
  EXPECT_FALSE(event.ConnProfile);
}

}  // namespace
}  // namespace tak
