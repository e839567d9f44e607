/*
 * Stores journal records in an SQLite file and reads them back as JSON arrays; one connection, two
 * prepared statements and a row count are shared under one mutex. Calls that need the database
 * take the mutex and then run open_locked(), which returns at once when a connection exists. The
 * _locked methods expect the mutex to be held already, since it is not recursive. Opening makes
 * the tables, the id and the row count ready before the first insert; each insert raises the
 * count, and passing the limit deletes the oldest rows.
 */
#include "host/history_db.h"

#include <json/value.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/logging.h"
#include "common/json_text.h"
#include "common/syspaths.h"

namespace host {

namespace {

// The columns value and caption have no declared type, so SQLite converts nothing: the text "42"
// stays text and the number 42 stays an integer.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS history("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, value, state INTEGER, caption, "
    "type INTEGER NOT NULL, timestamp INTEGER NOT NULL, description TEXT);"
    "CREATE INDEX IF NOT EXISTS history_type ON history(type);"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// A version-4 UUID from SQLite's own random source (seeded from the system's).
const char* const kMakeDbId =
    "INSERT OR IGNORE INTO meta(key, value) SELECT 'db_id', "
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || "
    "substr(lower(hex(randomblob(2))), 2) || '-' || "
    "substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || "
    "'-' || lower(hex(randomblob(6)))";

const char* const kInsert =
    "INSERT INTO history(name, value, state, caption, type, timestamp, description) "
    "VALUES(?, ?, ?, ?, ?, ?, ?)";

const char* const kTrim =
    "DELETE FROM history WHERE id IN (SELECT id FROM history ORDER BY id LIMIT ?)";

// Finalizes a statement on every path out of a scope.
struct Stmt {
  // Finalizing a null statement does nothing, so a failed prepare needs no special case.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

int bind_json(sqlite3_stmt* s, int i, const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return sqlite3_bind_null(s, i);
    case Json::booleanValue:
      return sqlite3_bind_int(s, i, v.asBool() ? 1 : 0);
    case Json::intValue:
      return sqlite3_bind_int64(s, i, v.asInt64());
    case Json::uintValue:
      // SQLite integers are signed 64-bit. A larger unsigned number is stored as a real:
      // 18446744073709551615 becomes about 1.8e19 instead of wrapping to -1.
      if (v.asUInt64() > static_cast<Json::UInt64>(std::numeric_limits<std::int64_t>::max()))
        return sqlite3_bind_double(s, i, v.asDouble());
      return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v.asUInt64()));
    case Json::realValue:
      return sqlite3_bind_double(s, i, v.asDouble());
    case Json::stringValue: {
      const char* b = nullptr;
      const char* e = nullptr;
      v.getString(&b, &e);
      // A null pointer would bind SQL NULL, so empty text is bound as "" to stay text.
      return sqlite3_bind_text(s, i, b ? b : "", static_cast<int>(e - b), SQLITE_TRANSIENT);
    }
    default: {
      jsontext::Options o;
      o.emit_utf8 = true;
      const std::string text = jsontext::write(v, o);
      // SQLITE_TRANSIENT makes SQLite copy the bytes; `text` is gone before the statement is
      // stepped.
      return sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()),
                               SQLITE_TRANSIENT);
    }
  }
}

// Goes by the type stored in the row, so what bind_json changed stays changed: true comes back as
// 1, and a list as a string of JSON.
Json::Value column_json(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
      return Json::Value(static_cast<Json::Int64>(sqlite3_column_int64(s, i)));
    case SQLITE_FLOAT:
      return Json::Value(sqlite3_column_double(s, i));
    case SQLITE_NULL:
      return Json::Value();
    default: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      // Asked for after sqlite3_column_text, so that the length is that of the UTF-8 form just
      // fetched.
      int n = sqlite3_column_bytes(s, i);
      return t ? Json::Value(t, t + n) : Json::Value("");
    }
  }
}

// lstat does not follow links, so a dangling symbolic link also counts as taken.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// "<file>.bad", else "<file>.bad.1", "<file>.bad.2", ...: the first whose database, -wal
// and -shm names are all free. A name that cannot be looked at counts as taken.
std::string free_aside_name(const std::string& file) {
  const std::string base = file + ".bad";
  for (std::uint32_t n = 0;; ++n) {
    const std::string name = n == 0 ? base : base + "." + std::to_string(n);
    if (!exists(name) && !exists(name + "-wal") && !exists(name + "-shm")) return name;
  }
}

}  // namespace

HistoryDb::HistoryDb(std::string file) : HistoryDb(std::move(file), Options()) {}

HistoryDb::HistoryDb(std::string file, Options options)
    : file_(std::move(file)), options_(options), config_(Json::objectValue) {}

HistoryDb::~HistoryDb() {
  std::lock_guard<std::mutex> lock(mu_);
  close_locked();
}

std::string HistoryDb::default_file() { return syspaths::path(kPath); }

// Takes SQLite's message from db_, so it must run before the connection is closed. With db_ null
// the error has only the given text and the file name.
void HistoryDb::fail(const std::string& what) const {
  std::string text = what;
  if (db_) text += ": " + std::string(sqlite3_errmsg(db_));
  throw HistoryDbError(text + " (" + file_ + ")");
}

void HistoryDb::open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_locked();
}

void HistoryDb::close_locked() {
  // Statements go first: sqlite3_close refuses to close a connection that still has some. The
  // pointers are nulled so that closing twice is harmless and a later open starts clean.
  sqlite3_finalize(insert_);
  sqlite3_finalize(trim_);
  insert_ = trim_ = nullptr;
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
}

void HistoryDb::open_locked() {
  if (db_) return;
  int code = SQLITE_OK;
  try {
    open_file_locked(&code);
    return;
  } catch (const HistoryDbError& e) {
    // Other failures, such as a missing directory, go to the caller and leave db_ null, so the
    // next call tries again.
    if (code != SQLITE_NOTADB && code != SQLITE_CORRUPT) throw;
    // A planted or damaged file: keep it for inspection, start afresh. A file set aside
    // before is kept too, so the next name is one that none of the three files has yet.
    const std::string aside = free_aside_name(file_);
    for (const char* side : {"", "-wal", "-shm"}) {
      // The side files move too, or SQLite could take an old -wal for part of the new database.
      // Only a failure to move the main file, other than its absence, ends the attempt.
      const std::string from = file_ + side, to = aside + side;
      if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT && *side == '\0')
        throw HistoryDbError(std::string(e.what()) + "; cannot set it aside: " + std::strerror(errno));
    }
    log::get_logger("historydb")
        .error(std::string(e.what()) + "; set aside as " + aside + ", a new database is made");
  }
  // The second attempt is outside the try block: if it fails as well, the caller gets the error
  // and nothing more is set aside.
  open_file_locked(&code);
}

void HistoryDb::open_file_locked(int* code) {
  // SQLITE_OPEN_NOMUTEX drops SQLite's own locking of the connection, which makes holding mu_
  // around each use mandatory.
  int rc = sqlite3_open_v2(file_.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  try {
    // Success here does not mean the file is a database: SQLite reads its content only when a
    // later statement needs it.
    if (rc != SQLITE_OK) fail("cannot open the history database");
    // Waits up to two seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(db_, 2000);
    // journal_mode answers with a row; exec ignores it.
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      fail("cannot set the journal mode");
    // SQLite's page cache grows with the database up to 2 MB by default, which the board's
    // monitor cannot spare for a journal written mostly at its end. The cache evicts only
    // once full, so it keeps every page the growing table and index ever touched until
    // then: 64 kB (16 pages) holds the insert and trim paths, and readers of many rows
    // read the rest through the system's file cache (no slower in bench/history and
    // bench/uplink than with 256 kB, which took thousands of sensor changes to fill).
    if (sqlite3_exec(db_, "PRAGMA cache_size=-64;", nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("cannot set the cache size");
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("cannot create the history tables");
    // Runs on each open, but OR IGNORE keeps an existing db_id row, so the id is made once per
    // file.
    if (sqlite3_exec(db_, kMakeDbId, nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("cannot make the database id");
    {
      Stmt q;
      if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'db_id'", -1, &q.s,
                             nullptr) != SQLITE_OK ||
          sqlite3_step(q.s) != SQLITE_ROW)
        fail("cannot read the database id");
      // Copied into db_id_, because the column's memory ends with the statement at the end of this
      // block.
      db_id_ = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
    }
    {
      Stmt q;
      if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM history", -1, &q.s, nullptr) !=
              SQLITE_OK ||
          sqlite3_step(q.s) != SQLITE_ROW)
        fail("cannot count the history rows");
      // Counted once per open; from here on add_record and trim_locked keep rows_ up to date
      // without another scan.
      rows_ = sqlite3_column_int64(q.s, 0);
    }
    // Preparing resolves table and column names, so this has to follow the schema.
    if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, kTrim, -1, &trim_, nullptr) != SQLITE_OK)
      fail("cannot prepare the history statements");
  } catch (...) {
    // Read before closing, which frees the handle. The mask leaves the primary code: 267, an
    // extended form of SQLITE_CORRUPT, becomes 11.
    if (db_) *code = sqlite3_errcode(db_) & 0xff;
    close_locked();
    throw;
  }
}

std::int64_t HistoryDb::add_record(int type, const Json::Value& name, const Json::Value& value,
                                   int state, const Json::Value& caption, std::int64_t timestamp,
                                   const std::optional<std::string>& description) {
  std::lock_guard<std::mutex> lock(mu_);
  open_locked();
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  // Each bind runs only if the ones before it succeeded, so rc holds the first error when it is
  // checked.
  int rc = bind_json(insert_, 1, name);
  if (rc == SQLITE_OK) rc = bind_json(insert_, 2, value);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(insert_, 3, state);
  if (rc == SQLITE_OK) rc = bind_json(insert_, 4, caption);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int(insert_, 5, type);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 6, timestamp);
  if (rc == SQLITE_OK)
    rc = description ? sqlite3_bind_text(insert_, 7, description->data(),
                                         static_cast<int>(description->size()), SQLITE_TRANSIENT)
                     : sqlite3_bind_null(insert_, 7);
  if (rc != SQLITE_OK) fail("cannot bind the history record");
  rc = sqlite3_step(insert_);
  // Reset before the check, so that a failed insert does not leave the statement active; rc still
  // holds the result of the step.
  sqlite3_reset(insert_);
  if (rc != SQLITE_DONE) fail("cannot store the history record");
  // Belongs to this record because the mutex keeps other inserts off the connection.
  std::int64_t id = sqlite3_last_insert_rowid(db_);
  if (++rows_ > options_.max_rows) trim_locked();
  return id;
}

void HistoryDb::trim_locked() {
  sqlite3_reset(trim_);
  // With the default limits and rows_ at 200001 this is 200001 - 200000 + 1000 - 1 = 1000 rows,
  // leaving 199001. The next trim comes 1000 records later. After a failed trim the larger rows_
  // makes the number grow to catch up.
  sqlite3_bind_int64(trim_, 1, rows_ - options_.max_rows + options_.trim_batch - 1);
  int rc = sqlite3_step(trim_);
  sqlite3_reset(trim_);
  // A failed trim leaves the rows for the next record's attempt; the record itself is stored.
  if (rc == SQLITE_DONE) rows_ -= sqlite3_changes(db_);
}

void HistoryDb::update_config(const Json::Value& config) {
  std::lock_guard<std::mutex> lock(mu_);
  // Held in memory only; the database is neither opened nor written.
  config_ = config;
}

Json::Value HistoryDb::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

Json::Value HistoryDb::get_db_settings() {
  std::lock_guard<std::mutex> lock(mu_);
  open_locked();
  Json::Value out(Json::objectValue);
  out["db_id"] = db_id_;
  return out;
}

Json::Value HistoryDb::get_history_server(std::int64_t last_id,
                                          const std::vector<int>& record_types,
                                          std::int64_t limit) {
  Json::Value rows(Json::arrayValue);
  // Both cases must stop here: the query text has a placeholder for at least one type, and SQLite
  // reads a negative LIMIT as no limit.
  if (record_types.empty() || limit <= 0) return rows;
  std::string sql =
      "SELECT id, name, value, state, caption, type, timestamp, description FROM history "
      "WHERE id > ? AND type IN (?";
  // One placeholder per type: three types give "IN (?, ?, ?)".
  for (size_t i = 1; i < record_types.size(); ++i) sql += ", ?";
  sql += ") ORDER BY id LIMIT ?";

  std::lock_guard<std::mutex> lock(mu_);
  open_locked();
  Stmt q;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &q.s, nullptr) != SQLITE_OK)
    fail("cannot prepare the history query");
  // Parameters are numbered in text order: last_id is 1, the types follow, the limit is last. With
  // two types the limit is number 4.
  int i = 1;
  sqlite3_bind_int64(q.s, i++, last_id);
  for (int t : record_types) sqlite3_bind_int(q.s, i++, t);
  sqlite3_bind_int64(q.s, i, limit);
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
    Json::Value row(Json::arrayValue);
    for (int c = 0; c < 8; ++c) row.append(column_json(q.s, c));
    rows.append(std::move(row));
  }
  // The loop also ends on an error; throwing then keeps a partial list from passing for a complete
  // one.
  if (rc != SQLITE_DONE) fail("cannot read the history rows");
  return rows;
}

}  // namespace host
