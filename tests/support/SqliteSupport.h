// Running SQL on a SQLite file from a test, to build the databases of a stand-in server.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tak::test {

// Opens (creating) the file and runs the statements; a failure fails the test with SQLite's text.
inline void RunSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  const std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text << " in " << sql;
}

}  // namespace tak::test
