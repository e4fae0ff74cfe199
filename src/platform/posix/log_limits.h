// Each log's maximum size and retention policy, kept by the store on write,
// and the whole-store guard on the file system's free space.
//
// Size accounting: an entry counts kEntryOverheadBytes plus the bytes it
// stores for its source, its source's comparison key, its message (all
// UTF-16LE) and its host name. A log's size is the sum over its entries,
// kept as a running count so that no call ever sums a log: each entry holds
// in log_bytes_through the log's total of appended bytes through itself
// (the newest entry's total plus its own count, or logs.deleted_bytes plus
// its count in an empty log), and logs.deleted_bytes grows by what each
// deletion takes. The size is then the newest entry's total less
// deleted_bytes, and 0 for an empty log; an append writes no page of logs.
// Deletions take a log's oldest entries or all of them, which keeps the
// newest entry's total right. A store migrated from version 4 starts with
// deleted_bytes at minus the count it had and its entries' totals at 0.
// The count depends only on what the entries hold, never on how SQLite lays
// out its pages; what the file takes beyond it (page headers, partly filled
// pages, the index, the -wal) is the slack.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/store.h"

namespace scribon::platform::posix {

inline constexpr int64_t kEntryOverheadBytes = 64;
// SQL for an entry's size, the same count as EntryBytes.
#define SCRIBON_ENTRY_BYTES_SQL                                                                            \
    "(64 + length(source) + length(source_key) + length(message) + length(CAST(host AS BLOB)))"
// SQL for the size of the log with the id log, whose deleted_bytes is deleted.
#define SCRIBON_USED_BYTES_SQL(log, deleted)                                                               \
    "coalesce((SELECT log_bytes_through FROM entries WHERE log_id = " log                                  \
    " ORDER BY record_number DESC LIMIT 1) - " deleted ", 0)"

// The defaults are in store.h (kDefaultLogMaxSizeBytes, 20 MiB, and
// kRetentionOverwriteAsNeeded: Windows' defaults for its own logs).
inline constexpr int64_t kMinMaxSizeBytes = 64 * 1024;   // Windows' smallest
inline constexpr int64_t kMaxMaxSizeBytes = 0xFFFFFFFF;  // MaxSize is a DWORD

// What one append may delete at most. A log over its limit by more (after
// its limit was lowered) sheds this much per append until it fits.
inline constexpr int64_t kMaxTrimEntriesPerCall = 1024;
inline constexpr int64_t kMaxTrimBytesPerCall = 4 * 1024 * 1024;
// A chunk of clear or remove-log: one short write transaction.
inline constexpr int64_t kDeleteChunkEntries = 2000;
// Pages given back to the file system per short write transaction.
inline constexpr int kVacuumChunkPages = 512;

int64_t EntryBytes(std::size_t sourceBytes, std::size_t sourceKeyBytes, std::size_t messageBytes,
                   std::size_t hostBytes);

// A full log deletes a little more than it must, so that deletions come in
// batches rather than one entry per append.
int64_t TrimHeadroomBytes(int64_t maxSize);

// Throws 87 with a message for a limit no log can have.
void CheckMaxSize(int64_t bytes);
void CheckRetention(int64_t seconds);

// "20M", "512K", "1G", "65536", "1.5M" (binary units K M G T, optional B or
// iB, any case). Throws std::invalid_argument naming the text.
int64_t ParseSize(const std::string& text);
// "overwrite" (0), "never" (0xFFFFFFFF), or a duration: "7d", "12h",
// "1h30m", "90s", "3600" (seconds; units s m h d w). Throws
// std::invalid_argument naming the text.
int64_t ParseRetention(const std::string& text);
// "20 MiB", "512 KiB", "1000 bytes".
std::string FormatSize(int64_t bytes);
// "overwrite as needed", "never overwrite", "overwrite after 7d".
std::string FormatRetention(int64_t seconds);
// "7d", "1d12h", "90s" (days at most, as retention periods are usually given).
std::string FormatDuration(int64_t seconds);

// How much free space the store leaves on its file system.
struct KeepFree {
    std::optional<int64_t> bytes;    // at least this many bytes free
    std::optional<double> fraction;  // at least this share of the file system free
};
// From SCRIBON_EVENTLOG_KEEP_FREE: a size ("2G", "0" for no guard) or a
// percentage ("5%"). Unset: 5% or 1 GiB, whichever is smaller. Throws 1501
// for a value it cannot read.
KeepFree KeepFreeFromEnvironment();
// The floor in bytes for a file system of the given size.
int64_t KeepFreeFloor(const KeepFree& keep, int64_t fileSystemBytes);

// Enforces limits inside a connection's write transactions. Holds the
// connection's prepared statements for it; Close before closing the
// connection.
class LogLimiter {
public:
    LogLimiter(sqlite3* db, std::string directory, KeepFree keepFree);
    ~LogLimiter();
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;
    void Close();

    using State = LogState;
    // Throws 1500 when the log is missing.
    State Read(int64_t logId);

    // Inside the write transaction that is about to add an entry of
    // addBytes to the log: deletes the oldest entries its policy lets go
    // when the log would exceed its limit or the file system is short of
    // space, and returns the log's state for the insert. Throws 1502 (the
    // log's limit) or 112 (the file system) having changed nothing when
    // nothing may go. known: the log's state as the caller knows it to be
    // now (then it is not read).
    State MakeRoom(int64_t logId, int64_t addBytes, int64_t nowMicros, const State* known = nullptr);

    // Inside a write transaction: deletes up to maxEntries of the log's
    // oldest entries with record numbers below beforeRecord; returns how
    // many. Record numbers keep counting.
    int64_t DeleteOldest(int64_t logId, int64_t beforeRecord, int64_t maxEntries);
    // Inside a write transaction: deletes up to one append's worth of the
    // oldest entries the policy lets go while the log is over its limit;
    // returns how many.
    int64_t Trim(int64_t logId, int64_t nowMicros);
    // Inside a write transaction: gives up to pages free pages back to the
    // file system; returns how many remain free. Stores without incremental
    // vacuum keep their free pages for later entries and return 0.
    int64_t GiveBackPages(int pages);

    // Inside a write transaction; throws 87 for impossible values.
    void Set(int64_t logId, const LogLimits& limits);

    // Test seam: the free space the guard sees, instead of statvfs.
    void SetFreeSpaceForTest(std::optional<int64_t> freeBytes, int64_t fileSystemBytes);

private:
    sqlite3_stmt* Prepare(const char* sql, sqlite3_stmt*& slot);
    [[noreturn]] void FailSqlite(int rc, const char* what);
    bool Step(sqlite3_stmt* stmt);
    bool FileSystemShort(int64_t addBytes);
    // Deletes the log's entries below cut, which count freed bytes.
    void Cut(int64_t logId, int64_t cut, int64_t freed);

    sqlite3* db_;
    std::string directory_;
    KeepFree keepFree_;
    sqlite3_stmt* readLimits_ = nullptr;
    sqlite3_stmt* oldest_ = nullptr;
    sqlite3_stmt* keepCount_ = nullptr;
    sqlite3_stmt* deleteBelow_ = nullptr;
    sqlite3_stmt* oldestBelow_ = nullptr;
    sqlite3_stmt* freePages_ = nullptr;
    sqlite3_stmt* pageSize_ = nullptr;
    // statvfs is asked again after this much time or this many bytes.
    std::chrono::steady_clock::time_point spaceCheckedAt_{};
    int64_t bytesSinceSpaceCheck_ = 0;
    int64_t freeBytes_ = 0;
    int64_t floorBytes_ = 0;
    bool spaceKnown_ = false;
    bool spaceForTest_ = false;
};

}  // namespace scribon::platform::posix
