// Reading and managing the Linux event-log store: queries, summaries,
// clearing and removing. Linked by programs (scribon-eventlog, the
// event-log service), never by libscribon.so.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/store.h"

namespace scribon::platform::posix {

struct Entry {
    int64_t id = 0;            // store-wide order of writing
    int64_t recordNumber = 0;  // per log, from 1, never reused
    int64_t timeMicros = 0;    // UTC, microseconds since the epoch
    std::u16string logName;
    std::u16string sourceName;
    int32_t type = kInformationType;
    int32_t eventId = 0;
    int32_t category = 0;
    std::u16string message;
    int64_t processId = 0;
    int64_t userId = 0;
    std::string hostName;
};

struct LogSummary {
    std::u16string name;
    int64_t entryCount = 0;
    int64_t nextRecord = 1;
    std::optional<int64_t> firstMicros;
    std::optional<int64_t> lastMicros;
    LogLimits limits;
    int64_t usedBytes = 0;  // what its entries count for (platform/posix/log_limits.h)
};

struct SourceSummary {
    std::u16string name;
    std::u16string logName;
};

// Which entries a query returns. Unset members do not filter.
struct EntryFilter {
    std::optional<std::u16string> logName;
    std::optional<std::u16string> sourceName;
    std::optional<int64_t> sinceMicros;  // inclusive
    std::optional<int64_t> untilMicros;  // inclusive
    std::optional<int64_t> afterId;      // entries with a larger id
    std::optional<int64_t> beforeId;     // entries with a smaller id
    std::optional<int64_t> recordNumber;
    std::optional<std::u16string> messageContains;  // exact units, case-sensitive
    std::optional<int64_t> newest;       // only the newest N (returned oldest first unless newestFirst)
    bool newestFirst = false;            // visit in the reverse order of writing
};

// A connection that can also read and manage the store.
class StoreAdmin : public StoreConnection {
public:
    // Opens as StoreConnection::Open does.
    static std::unique_ptr<StoreAdmin> Open(const std::string& directory, OpenMode mode,
                                            const StoreOptions& options = {});
    // Opens a store file on its own for reading, such as one Export wrote.
    static std::unique_ptr<StoreAdmin> OpenFile(const std::string& path);

    std::vector<LogSummary> Logs();
    std::vector<SourceSummary> Sources(const std::optional<std::u16string>& logName);
    // Calls visit for each matching entry, oldest first; visit returns false to stop.
    void QueryEntries(const EntryFilter& filter, const std::function<bool(const Entry&)>& visit);

    // Management, with the Windows event log's semantics. Each throws
    // kErrorNotFound when the name does not exist.
    int64_t ClearLog(const std::u16string& logName);  // returns entries removed
    // Returns the source's log. A log's own source goes only with its log:
    // removing it throws kErrorInvalidParameter.
    std::u16string RemoveSource(const std::u16string& sourceName);
    // Returns entries removed. The standard logs (Application, System) can
    // be cleared, not removed: kErrorInvalidParameter.
    int64_t RemoveLog(const std::u16string& logName);
    // Clear and remove-log delete in chunks of short transactions, so that
    // writers wait for one chunk at most, then give the freed pages back to
    // the file system.

    // Stores the log's size and retention settings, then trims the log at
    // once to the new size as far as its retention lets entries go, in
    // short transactions. kErrorNotFound when there is no such log;
    // kErrorInvalidParameter for a size below 64 KiB or above 4294967295
    // bytes, or a retention outside 0 .. kRetentionNeverOverwrite. Read them
    // with LimitsOf or Logs.
    struct LimitsChange {
        LogLimits limits;
        int64_t usedBytes;  // after trimming
        int64_t removed;    // entries trimmed
    };
    LimitsChange SetLogLimits(const std::u16string& logName, const LogLimits& limits);

    // Checks the whole store: SQLite's integrity check, the schema, and the
    // store's own invariants (every entry's and source's log exists, each
    // log has its own source, the standard logs exist, record numbers start
    // at 1 and grow with the order of writing, names match their keys,
    // messages are whole UTF-16). Returns what is wrong, empty when nothing.
    std::vector<std::string> Verify();

    // Writes a self-contained copy of the store to path, which must not
    // exist: every field of every entry as it is (ids, record numbers,
    // times), the logs given (all when empty; the standard logs always, as
    // every store holds them) with their sources. Readable without -wal
    // or -shm files. A failure leaves nothing at path.
    void Export(const std::string& path, const std::vector<std::u16string>& logNames);
    // Clears the log as ClearLog does, having first exported it (as Export
    // with that one log) in the same transaction, so that no entry is
    // cleared without being in the backup. Returns entries removed.
    int64_t ClearLogWithBackup(const std::u16string& logName, const std::string& path);
    // The quick check of the small tables every command relies on (logs,
    // sources); throws kErrorEventLogFileCorrupt naming what is wrong.
    void CheckCoreTables();

private:
    StoreAdmin() = default;
    int64_t RequireLogId(const std::u16string& logName);
    void ExportLocked(sqlite3* source, const std::string& path, const std::vector<std::u16string>& logNames);
    int64_t ClearLocked(const std::u16string& logName);
    std::optional<int64_t> LogCreatedMicros(int64_t logId);
    // Deletes the log's entries below beforeRecord in chunks, each its own
    // transaction; stops if the log is removed meanwhile. Returns how many.
    int64_t DeleteInChunks(int64_t logId, int64_t createdMicros, int64_t beforeRecord);
    // Gives the free pages back to the file system in short transactions.
    void GiveBackSpace();
};

}  // namespace scribon::platform::posix
