/*
 * Runs HistoryDb against real SQLite files, each test in a temporary directory of its own. A
 * second, plain SQLite connection checks what was really stored, or changes the file behind the
 * object's back to provoke failures. The tests cover stored types, selection, trimming, the
 * database id, recovery from bad files and use from several threads. Objects under test are
 * locals, so they are closed before the fixture removes the files.
 */
#include "host/history_db.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"

namespace host {
namespace {

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  // A parse error marks the test as failed but does not stop it; the caller still gets a value.
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) ADD_FAILURE() << errs;
  return v;
}

// A second connection, as another process (the sqlite3 tool) would see the file.
class Peek {
 public:
  // Used as a temporary, as in Peek(file).exec(...), the connection closes at the end of that
  // statement and holds no lock afterwards.
  explicit Peek(const std::string& file) { sqlite3_open(file.c_str(), &db_); }
  ~Peek() { sqlite3_close(db_); }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    // After a failed prepare `s` is null: the step returns an error, the loop is skipped and an
    // empty list comes back.
    while (sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(s);
    return out;
  }
  void exec(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

class HistoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/history_db_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/history.db";
  }
  void TearDown() override {
    // Files that are absent are simply passed over. rmdir removes only empty directories, so a
    // test that makes further files has to delete them itself.
    for (const char* s : {"", "-wal", "-shm"}) std::remove((file + s).c_str());
    rmdir((dir + "/later").c_str());
    rmdir(dir.c_str());
  }
  std::string dir, file;
};

TEST_F(HistoryDbTest, ValuesAndCaptionsKeepTheirKind) {
  HistoryDb db(file);
  struct Case {
    const char* json;
    const char* sqlite_type;
    const char* read_back;  // JSON of what get_history_server gives
  } cases[] = {
      {"42", "integer", "42"},           {"-7", "integer", "-7"},
      {"21.5", "real", "21.5"},          {"\"armed\"", "text", "\"armed\""},
      {"null", "null", "null"},          {"true", "integer", "1"},
      {"false", "integer", "0"},         {"[1,\"a\"]", "text", "\"[1,\\\"a\\\"]\""},
      {"{\"k\":2}", "text", "\"{\\\"k\\\":2}\""},
  };
  // Each value is stored twice, as value and as caption, to show that both columns treat it alike.
  for (const Case& c : cases) db.add_record(1, "T", parse(c.json), 1, parse(c.json), 100);

  Peek peek(file);
  std::vector<std::string> types = peek.column("SELECT typeof(value) FROM history ORDER BY id");
  std::vector<std::string> ctypes = peek.column("SELECT typeof(caption) FROM history ORDER BY id");
  // Ids start at 1, so a last_id of -1 selects from the beginning.
  Json::Value rows = db.get_history_server(-1, {1}, 100);
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].json);
    EXPECT_EQ(types[i], cases[i].sqlite_type);
    EXPECT_EQ(ctypes[i], cases[i].sqlite_type);
    // Index 2 is the value and index 4 the caption. Booleans and containers differ from what went
    // in: true reads back as 1, and {"k":2} as a string.
    EXPECT_EQ(rows[Json::ArrayIndex(i)][2], parse(cases[i].read_back));
    EXPECT_EQ(rows[Json::ArrayIndex(i)][4], parse(cases[i].read_back));
  }
}

TEST_F(HistoryDbTest, RowsComeInColumnOrderWithDescriptionOnlyWhereGiven) {
  HistoryDb db(file);
  // The type is the first argument but the sixth column, so 10 appears at index 5 of the row. A
  // new file gives its first record the id 1.
  EXPECT_EQ(db.add_record(10, "10.0.0.7", "linkDown", 1, "-", 1700000000), 1);
  EXPECT_EQ(db.add_record(32, "confstore", "no such key", 2, "WARNING", 1700000001,
                          std::string("Traceback: KeyError")),
            2);
  Json::Value rows = db.get_history_server(-1, {10, 32}, 10);
  EXPECT_EQ(rows, parse(R"([[1, "10.0.0.7", "linkDown", 1, "-", 10, 1700000000, null],
                            [2, "confstore", "no such key", 2, "WARNING", 32, 1700000001,
                             "Traceback: KeyError"]])"));
}

TEST_F(HistoryDbTest, HistoryServerSelectsByIdTypeAndLimit) {
  HistoryDb db(file);
  // ids 1..8 with types 1, 2, 1, 2, ...
  for (int i = 1; i <= 8; ++i) db.add_record(i % 2 ? 1 : 2, "s", i, 1, "c", i);
  auto ids = [](const Json::Value& rows) {
    std::vector<int> out;
    for (const Json::Value& r : rows) out.push_back(r[0].asInt());
    return out;
  };
  // Odd ids have type 1 and even ids type 2, so asking for type 2 gives every second row.
  EXPECT_EQ(ids(db.get_history_server(-1, {2}, 100)), (std::vector<int>{2, 4, 6, 8}));
  // last_id is exclusive: 4 gives rows from 5 on.
  EXPECT_EQ(ids(db.get_history_server(4, {1, 2}, 100)), (std::vector<int>{5, 6, 7, 8}));
  // The limit keeps the lowest ids, so a reader can go on with the last id it got, here 3.
  EXPECT_EQ(ids(db.get_history_server(0, {1, 2}, 3)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ids(db.get_history_server(8, {1, 2}, 3)), std::vector<int>{});
  EXPECT_EQ(ids(db.get_history_server(0, {1, 2}, 0)), std::vector<int>{});
  // Passed on to SQLite, -1 would mean no limit and give all eight rows; the early return gives
  // none.
  EXPECT_EQ(ids(db.get_history_server(0, {1, 2}, -1)), std::vector<int>{});
  EXPECT_EQ(ids(db.get_history_server(0, {}, 10)), std::vector<int>{});
  EXPECT_EQ(ids(db.get_history_server(0, {138}, 10)), std::vector<int>{});
}

TEST_F(HistoryDbTest, OutsideTextIsStoredVerbatim) {
  HistoryDb db(file);
  // The quotes would end a literal if the text were pasted into the SQL; as a bound parameter it
  // is only data.
  const std::string evil = "x\"'); DROP TABLE history; --";
  db.add_record(10, evil, evil, 1, evil, 5, evil);
  Json::Value rows = db.get_history_server(-1, {10}, 10);
  ASSERT_EQ(rows.size(), 1u);
  // These are name, value, caption and description, the four columns the text went into.
  for (int c : {1, 2, 4, 7}) EXPECT_EQ(rows[0][c], evil);
}

TEST_F(HistoryDbTest, OldestRowsAreTrimmedInBatchesAndIdsAreNeverReused) {
  HistoryDb::Options o;
  o.max_rows = 10;
  o.trim_batch = 4;
  {
    HistoryDb db(file, o);
    // The count reaches 11 with the last record, and the trim deletes 11 - 10 + 4 - 1 = 4 rows:
    // ids 1 to 4 go and 5 to 11 stay.
    for (int i = 1; i <= 11; ++i) db.add_record(1, "s", i, 1, "c", i);
    // The 11th row went past 10: the four oldest went.
    Json::Value rows = db.get_history_server(-1, {1}, 100);
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0][0], 5);
    EXPECT_EQ(rows[6][0], 11);
  }
  // Even with every row gone, a reopened file goes on after the highest id it gave.
  Peek(file).exec("DELETE FROM history");
  HistoryDb db(file, o);
  // SQLite keeps the highest id of an AUTOINCREMENT table apart from its rows, so the number after
  // 11 is given although the table is empty.
  EXPECT_EQ(db.add_record(1, "s", 1, 1, "c", 1), 12);
  // Starting from one row, the count reaches 11 after 10, 14 and 18 of these records and falls to
  // 7 each time; the last two bring it to 9.
  for (int i = 0; i < 20; ++i) db.add_record(1, "s", i, 1, "c", i);
  EXPECT_LE(db.get_history_server(-1, {1}, 100).size(), 10u);
}

TEST_F(HistoryDbTest, TheDatabaseIdIsAUuidMadeWithTheFile) {
  std::string first;
  {
    HistoryDb db(file);
    first = db.get_db_settings()["db_id"].asString();
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    EXPECT_EQ(db.get_db_settings().getMemberNames(), std::vector<std::string>{"db_id"});
  }
  // A new object on the same file reads the stored id instead of making another.
  EXPECT_EQ(HistoryDb(file).get_db_settings()["db_id"].asString(), first);
  // With the side files gone as well, nothing of the old database is left for the next open to
  // find.
  for (const char* s : {"", "-wal", "-shm"}) std::remove((file + s).c_str());
  EXPECT_NE(HistoryDb(file).get_db_settings()["db_id"].asString(), first);
}

TEST_F(HistoryDbTest, TheFileIsInWalModeWithTheDeclaredSchema) {
  HistoryDb db(file);
  // Creates the file and its tables without storing a record.
  db.open();
  Peek peek(file);
  // WAL mode is recorded in the file itself, which is why another connection sees it.
  EXPECT_EQ(peek.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(peek.column("SELECT name FROM pragma_table_info('history') ORDER BY cid"),
            (std::vector<std::string>{"id", "name", "value", "state", "caption", "type",
                                      "timestamp", "description"}));
}

TEST_F(HistoryDbTest, AFileThatCannotBeOpenedFailsEachCallUntilItCan) {
  // SQLite creates a missing file but not a missing directory. That error is not one of the two
  // that set a file aside, so each call just throws.
  HistoryDb db(dir + "/later/history.db");
  EXPECT_THROW(db.add_record(1, "s", 1, 1, "c", 1), HistoryDbError);
  EXPECT_THROW(db.get_db_settings(), HistoryDbError);
  EXPECT_THROW(db.get_history_server(-1, {1}, 1), HistoryDbError);
  ASSERT_EQ(mkdir((dir + "/later").c_str(), 0700), 0);
  // The same object recovers by itself, since each call tries to open again while there is no
  // connection.
  EXPECT_EQ(db.add_record(1, "s", 1, 1, "c", 1), 1);
  for (const char* s : {"", "-wal", "-shm"})
    std::remove((dir + "/later/history.db" + s).c_str());
}

TEST_F(HistoryDbTest, AStoreThatFailsThrowsAndTheNextOneWorksAgain) {
  HistoryDb db(file);
  db.add_record(1, "s", 1, 1, "c", 1);
  // The insert was prepared before the rename. SQLite notices the changed schema when it runs,
  // compiles it again and finds no such table.
  Peek(file).exec("ALTER TABLE history RENAME TO history_away");
  EXPECT_THROW(db.add_record(1, "s", 2, 1, "c", 2), HistoryDbError);
  Peek(file).exec("ALTER TABLE history_away RENAME TO history");
  // The id is 2, not 3: the failed insert used none up.
  EXPECT_EQ(db.add_record(1, "s", 3, 1, "c", 3), 2);
}

// A file that is no database (or a damaged one) would make every record fail for good: it is
// set aside once, with one error line, and history goes on in a new database.
TEST_F(HistoryDbTest, AFileThatIsNoDatabaseIsSetAsideAndANewOneMade) {
  // These bytes lack the header of an SQLite file, so opening ends with SQLITE_NOTADB.
  const std::string junk(4096, 'j');
  std::ofstream(file) << junk;
  auto log = std::make_shared<log::MemoryHandler>();
  log::get_logger("historydb").add_handler(log);
  HistoryDb db(file);
  // The record that meets the bad file is not lost: the same call makes the new database and
  // stores it there as id 1.
  EXPECT_EQ(db.add_record(1, "s", 1, 1, "c", 1), 1);
  EXPECT_EQ(db.add_record(1, "s", 2, 1, "c", 2), 2);
  log::get_logger("historydb").remove_handler(log);
  // Two records but one line: the second finds the connection open.
  ASSERT_EQ(log->records().size(), 1u);
  EXPECT_EQ(log->records()[0].levelno, log::ERROR);
  EXPECT_NE(log->lines()[0].find("set aside as " + file + ".bad"), std::string::npos);

  std::ifstream in(file + ".bad");
  // The file was renamed, not rewritten, so its bytes are unchanged.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
  EXPECT_EQ(db.get_history_server(-1, {1}, 10).size(), 2u);
  HistoryDb again(file);  // the new file is a database
  EXPECT_EQ(again.get_history_server(-1, {1}, 10).size(), 2u);
  std::remove((file + ".bad").c_str());
}

// Each bad database is kept for inspection: a later one never replaces one set aside before,
// not even when only a side file of that name is left.
TEST_F(HistoryDbTest, BadDatabasesInARowAreAllKept) {
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string stray = file + ".bad.2-shm";  // left by hand: its name is taken
  struct Case {
    std::string junk;
    std::string aside;
  } cases[] = {
      {std::string(4096, 'a'), file + ".bad"},
      {std::string(4096, 'b'), file + ".bad.1"},
      {std::string(4096, 'c'), file + ".bad.3"},
  };
  std::vector<std::string> made = {stray};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // In the third round .bad and .bad.1 are taken by databases and .bad.2 by this side file
    // alone, so the next free name is .bad.3.
    if (i == 2) std::ofstream(stray) << "stray";
    // Overwrites the working database the round before left behind. That is possible because its
    // HistoryDb was closed at the end of the inner block.
    std::ofstream(file, std::ios::trunc) << cases[i].junk;
    auto log = std::make_shared<log::MemoryHandler>();
    log::get_logger("historydb").add_handler(log);
    {
      HistoryDb db(file);
      // Id 1 in every round shows that each bad file is followed by a new database, not a
      // continued one.
      EXPECT_EQ(db.add_record(1, "s", 1, 1, "c", 1), 1) << i;
    }
    log::get_logger("historydb").remove_handler(log);
    made.push_back(cases[i].aside);
    ASSERT_EQ(log->records().size(), 1u) << i;
    EXPECT_NE(log->lines()[0].find("set aside as " + cases[i].aside + ", a new database is made"),
              std::string::npos)
        << log->lines()[0];
  }
  // Comparing inside EXPECT_TRUE makes a failure print the path instead of two texts of 4096
  // bytes.
  for (const Case& c : cases) EXPECT_TRUE(read(c.aside) == c.junk) << c.aside;
  EXPECT_EQ(read(stray), "stray");
  HistoryDb last(file);  // the database made last is sound
  // One row: the record added in the last round.
  EXPECT_EQ(last.get_history_server(-1, {1}, 10).size(), 1u);
  for (const std::string& f : made) std::remove(f.c_str());
}

TEST_F(HistoryDbTest, SettingsMapIsKeptAsGiven) {
  HistoryDb db(file);
  // The keys are arbitrary, as the map is stored and returned whole; the database file is not even
  // opened.
  Json::Value c = parse(R"({"sensorset": "all", "other": [1]})");
  db.update_config(c);
  EXPECT_EQ(db.config(), c);
}

TEST_F(HistoryDbTest, WritersOnSeveralThreadsEachGetTheirRows) {
  HistoryDb db(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&db, t] {
      // Each thread writes under its own type, 1 to 4, so the four make 4 * 50 = 200 records.
      for (int i = 0; i < 50; ++i) db.add_record(1 + t, "s", i, 1, "c", i);
      // Reads while other threads may still be writing, so queries and inserts compete for the one
      // connection.
      db.get_history_server(-1, {1, 2, 3, 4}, 10);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(db.get_history_server(-1, {1, 2, 3, 4}, 1000).size(), 200u);
  // A highest id of 200 for 200 rows means that no id was skipped.
  EXPECT_EQ(Peek(file).column("SELECT max(id) FROM history"), std::vector<std::string>{"200"});
}

}  // namespace
}  // namespace host
