// HistoryDb: the host's history database (`dbman` of the service manager), one SQLite file.
//
// Table history(id, name, value, state, caption, type, timestamp, description); rows are
// read in that column order. Ids come from AUTOINCREMENT: they only grow and are never
// reused, also after the oldest rows were deleted. `value` and `caption` keep the kind of
// the JSON value given (integer, real, text, null; true/false as 1/0; lists and maps as
// compact JSON text); `description` is set on error records only. Past kMaxRows rows the
// oldest kTrimBatch are deleted in one statement, so trimming is rare and cheap.
//
// The file carries its identity: a random UUID made when the file is made, kept in table
// meta and handed out by get_db_settings() as {"db_id": ...}. A new file (the old one
// deleted) is a new database with a new id; the central server tells them apart by it.
//
// Journal mode WAL with synchronous=NORMAL: a power cut may lose the last records written,
// never corrupts the file. Every value reaches SQL as a bound parameter.
//
// Threads: every operation may be called from any thread (the history service's event and
// archive threads, the server connection's threads); one connection under one mutex.
// Failures: the file is opened on first use and again on a later call after it could not be
// opened (storage not mounted yet); every operation throws HistoryDbError when SQLite fails.
// A file that SQLite finds is no database, or a corrupt one, is set aside as "<file>.bad"
// (its -wal and -shm files beside it as "<file>.bad-wal" and "<file>.bad-shm"), logged once
// as an error of the logger "historydb", and a new database is made in its place: without
// that, every later record would fail for good. A file set aside before is never replaced:
// the next one is "<file>.bad.1", then "<file>.bad.2", and so on.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class HistoryDbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HistoryDb {
 public:
  // The database file on the board (put under CTL_ROOT through syspaths).
  static constexpr const char* kPath = "/mnt/storage/history.db";
  static constexpr std::int64_t kMaxRows = 200000;
  static constexpr std::int64_t kTrimBatch = 1000;

  struct Options {
    std::int64_t max_rows = kMaxRows;
    std::int64_t trim_batch = kTrimBatch;
  };

  // `file`: the database file; nothing is opened yet.
  explicit HistoryDb(std::string file);
  HistoryDb(std::string file, Options options);
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // The real file: syspaths::path(kPath).
  static std::string default_file();

  // Opens (creating the file and its tables) unless open; throws HistoryDbError.
  void open();
  const std::string& file() const { return file_; }

  // Stores one record; returns its id.
  std::int64_t add_record(int type, const Json::Value& name, const Json::Value& value, int state,
                          const Json::Value& caption, std::int64_t timestamp,
                          const std::optional<std::string>& description = std::nullopt);

  // Keeps the ["db"] settings map; no key of it is interpreted here.
  void update_config(const Json::Value& config);
  Json::Value config() const;

  // {"db_id": the file's UUID}.
  Json::Value get_db_settings();

  // Rows [id, name, value, state, caption, type, timestamp, description] with id > last_id
  // and a type of `record_types`, ascending by id, at most `limit` (none for limit <= 0 or
  // no types): a JSON list, empty when there are none.
  Json::Value get_history_server(std::int64_t last_id, const std::vector<int>& record_types,
                                 std::int64_t limit);

 private:
  void open_locked();
  // One attempt at opening file_; on failure closes and throws, `code` the SQLite result
  // code (primary) of the failure when it came from the file.
  void open_file_locked(int* code);
  void close_locked();
  void trim_locked();
  [[noreturn]] void fail(const std::string& what) const;

  const std::string file_;
  const Options options_;
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* trim_ = nullptr;
  std::int64_t rows_ = 0;
  std::string db_id_;
  Json::Value config_;
};

}  // namespace host
