// What the store's own source files share: the blob encoding of texts,
// errno translation, and the statement and write-transaction helpers of
// StoreConnection. Not for use outside src/platform/posix.
#pragma once

#include <sqlite3.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/posix/store.h"
#include "platform/posix/store_calls.h"

namespace scribon::platform::posix {

// Names and messages are stored as UTF-16LE blobs: exact units, whatever they hold.
std::string ToBlob(const std::u16string& text);
std::u16string FromBlob(const void* data, int size);

// Win32 error number for an errno, or fallback when it has none of its own.
uint32_t TranslateErrno(int err, uint32_t fallback);
[[noreturn]] void FailErrno(int err, const std::string& what);

// The next record number of a log: one past its newest entry, read from the
// (log_id, record_number) index, and never below logs.next_record, which
// keeps the count across a clear. An append thus writes no page of logs.
#define SCRIBON_NEXT_RECORD_SQL(log)                                                                     \
    "max(next_record, coalesce((SELECT max(record_number) + 1 FROM entries WHERE log_id = " log "), 1))"
inline constexpr const char* kNextRecordSql = "SELECT " SCRIBON_NEXT_RECORD_SQL("?1") " FROM logs WHERE id = ?1";

// The entries table. An id is never handed out twice in a store, whatever
// clear, remove-log or a size limit deleted: the insert takes the larger of
// the largest id kept and store.id_floor, plus one, and kEntriesIdFloorSql
// raises the floor only when the newest entry of the store is deleted (so an
// append writes no page but the entry's and its index's).
inline constexpr const char* kCreateEntriesSql =
    "CREATE TABLE entries("
    " id INTEGER PRIMARY KEY,"
    " log_id INTEGER NOT NULL REFERENCES logs(id),"
    " record_number INTEGER NOT NULL,"
    " time_us INTEGER NOT NULL,"
    " source BLOB NOT NULL,"
    " source_key BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " message BLOB NOT NULL,"
    " pid INTEGER NOT NULL,"
    " uid INTEGER NOT NULL,"
    " host TEXT NOT NULL,"
    " UNIQUE(log_id, record_number))";
// Version 5: each entry carries its log's running total of appended bytes
// through itself, so that an append counts its bytes without writing the
// log's row (log_limits.h). Entries of earlier versions have 0.
inline constexpr const char* kAddBytesThroughSql =
    "ALTER TABLE entries ADD COLUMN log_bytes_through INTEGER NOT NULL DEFAULT 0";
inline constexpr const char* kEntriesIdFloorSql =
    "CREATE TRIGGER entries_id_floor AFTER DELETE ON entries"
    " WHEN OLD.id > (SELECT id_floor FROM store) AND OLD.id > coalesce((SELECT max(id) FROM entries), 0)"
    " BEGIN UPDATE store SET id_floor = OLD.id; END";
// Binds ?1 log id, ?2 record number, ?3 time, ?4 source, ?5 source key, ?6
// type, ?7 message, ?8 pid, ?9 uid, ?10 host, ?11 the log's bytes through
// the entry (schema version 5), and ?12 the id when the caller knows what
// the store's next is (else NULL: it is read).
inline constexpr const char* kInsertEntrySql =
    "INSERT INTO entries(id, log_id, record_number, time_us, source, source_key, type, event_id, category, message,"
    " pid, uid, host, log_bytes_through)"
    " VALUES(coalesce(?12, (SELECT max(coalesce((SELECT max(id) FROM entries), 0), id_floor) + 1 FROM store)),"
    " ?1, ?2, ?3, ?4, ?5, ?6, 0, 0, ?7, ?8, ?9, ?10, ?11)";
// SQLite's own random source (seeded from the kernel's) makes the id.
inline constexpr const char* kInsertStoreIdSql =
    "INSERT INTO store(id, store_id, created_us)"
    " VALUES(1, lower(hex(randomblob(16))), CAST((julianday('now') - 2440587.5) * 86400000000 AS INTEGER))";

// A prepared statement that is reset and unbound when it goes out of scope.
class StoreConnection::Statement {
public:
    Statement(StoreConnection& connection, sqlite3_stmt* stmt) : connection_(connection), stmt_(stmt) {}
    ~Statement() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement& Bind(int index, int64_t value) {
        Check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    Statement& Bind(int index, const std::string& bytes) {
        // A non-null pointer even for an empty blob: a null one would bind SQL NULL.
        Check(sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // Binds without a copy: bytes must stay alive and unchanged until this
    // Statement is destroyed.
    Statement& BindUncopied(int index, const std::string& bytes) {
        Check(sqlite3_bind_blob(stmt_, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_STATIC));
        return *this;
    }
    Statement& BindText(int index, std::string_view text) {
        Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // Binds size bytes at data without a copy, as BindUncopied does.
    Statement& BindBytes(int index, const void* data, int size) {
        Check(sqlite3_bind_blob(stmt_, index, data, size, SQLITE_STATIC));
        return *this;
    }
    // True while a row is available.
    bool Step() {
        int rc = g_storeCalls.sqliteStep(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        connection_.FailStatement(rc, sqlite3_sql(stmt_));
    }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::u16string Text16(int column) const {
        const void* data = sqlite3_column_blob(stmt_, column);
        return FromBlob(data, sqlite3_column_bytes(stmt_, column));
    }
    std::string Blob(int column) const {
        const void* data = sqlite3_column_blob(stmt_, column);
        return data ? std::string(static_cast<const char*>(data), sqlite3_column_bytes(stmt_, column)) : std::string();
    }
    std::string Utf8(int column) const {
        const unsigned char* data = sqlite3_column_text(stmt_, column);
        return data ? std::string(reinterpret_cast<const char*>(data), sqlite3_column_bytes(stmt_, column))
                    : std::string();
    }

private:
    void Check(int rc) {
        if (rc != SQLITE_OK) connection_.FailSqlite(rc, "bind");
    }
    StoreConnection& connection_;
    sqlite3_stmt* stmt_;
};

// Writers take the store in turn: the writers' lock, held around BEGIN
// IMMEDIATE ... COMMIT, taken by the deadline. Waiting on that lock queues
// writers without SQLite's sleep-and-poll busy handler, which is left for
// foreign programs holding SQLite's lock; it too gives up at the deadline.
class StoreConnection::WriteTransaction {
public:
    explicit WriteTransaction(StoreConnection& connection, Deadline deadline = CallDeadline())
        : connection_(connection), savedDeadline_(connection.deadline_) {
        connection_.deadline_ = deadline;
        // Whatever this transaction writes, the appends' cache holds at most
        // up to its start; only an append commit keeps it past its end.
        const std::optional<unsigned> lastAppendVersion = std::exchange(connection_.cacheVersion_, std::nullopt);
        try {
            connection_.lock_->Acquire(deadline);
        } catch (...) {
            connection_.deadline_ = savedDeadline_;
            throw;
        }
        try {
            connection_.Run(connection_.begin_);
            connection_.CheckAppendCache(lastAppendVersion);
        } catch (...) {
            End();
            throw;
        }
    }
    void Commit() {
        connection_.Run(connection_.commit_);
        committed_ = true;
    }
    ~WriteTransaction() {
        if (!committed_ && !sqlite3_get_autocommit(connection_.db_)) {
            sqlite3_step(connection_.rollback_);
            sqlite3_reset(connection_.rollback_);
        }
        End();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

private:
    void End() noexcept {
        connection_.lock_->Release();
        connection_.deadline_ = savedDeadline_;
    }
    StoreConnection& connection_;
    std::optional<Deadline> savedDeadline_;
    bool committed_ = false;
};

}  // namespace scribon::platform::posix
