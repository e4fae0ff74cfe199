// The Linux event-log store: one SQLite database in a directory of its own,
// written by any number of threads and processes at once. The library's
// event-log layer and the scribon-eventlog tool both go through this code;
// nothing else knows the schema.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace scribon::platform::posix {

inline constexpr int kSchemaVersion = 1;
inline constexpr int32_t kStoreApplicationId = 0x53435242;  // "SCRB"
inline constexpr int32_t kInformationType = 4;              // EVENTLOG_INFORMATION_TYPE
inline constexpr const char* kDatabaseFileName = "eventlog.db";
inline constexpr const char* kLockFileName = "eventlog.lock";

// The calls through which the store reaches SQLite and the file system, so
// that tests can make them fail. Production code never changes them.
struct StoreCalls {
    int (*sqliteOpen)(const char*, sqlite3**, int, const char*);
    int (*sqliteExec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**);
    int (*sqliteStep)(sqlite3_stmt*);
    int (*mkdirCall)(const char*, mode_t);
    int (*openCall)(const char*, int, mode_t);
};
extern StoreCalls g_storeCalls;
StoreCalls DefaultStoreCalls();

// SCRIBON_EVENTLOG_DIR, else $XDG_STATE_HOME/scribon, else
// $HOME/.local/state/scribon. Throws 1501 when none can be formed.
std::string ResolveStoreDirectory();

// Win32 error number for an SQLite result code and the errno behind it.
uint32_t TranslateSqliteError(int rc, int systemErrno);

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
    std::optional<int64_t> recordNumber;
    std::optional<std::u16string> messageContains;  // exact units, case-sensitive
    std::optional<int64_t> newest;       // only the newest N (returned oldest first unless newestFirst)
    bool newestFirst = false;            // visit in the reverse order of writing
};

enum class OpenMode { kReadWrite, kReadOnly };

// One connection to the store with its prepared statements and its handle
// on the writers' lock file. Used by one thread at a time.
class StoreConnection {
public:
    // Creates the directory and the store when missing (kReadWrite only).
    static std::unique_ptr<StoreConnection> Open(const std::string& directory, OpenMode mode);
    ~StoreConnection();
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    const std::string& Directory() const { return directory_; }
    const std::string& DatabasePath() const { return databasePath_; }
    // The process that opened the connection; it is never used in another.
    pid_t ProcessId() const { return processId_; }
    // True while the database file at the path is still the one this connection opened.
    bool StillCurrent() const;

    bool LogExists(const std::u16string& logName);
    bool SourceExists(const std::u16string& sourceName);
    void RegisterSource(const std::u16string& sourceName, const std::u16string& logName);
    // Appends an information entry under the source, registering the source
    // with "Application" first when it is not registered.
    void AppendEntry(const std::u16string& sourceName, const std::u16string& message);

    std::vector<LogSummary> Logs();
    std::vector<SourceSummary> Sources(const std::optional<std::u16string>& logName);
    // Calls visit for each matching entry, oldest first; visit returns false to stop.
    void QueryEntries(const EntryFilter& filter, const std::function<bool(const Entry&)>& visit);

    int64_t SchemaVersion();
    // Management, with the Windows event log's semantics. Each throws
    // kErrorNotFound when the name does not exist.
    int64_t ClearLog(const std::u16string& logName);   // returns entries removed
    std::u16string RemoveSource(const std::u16string& sourceName);  // returns its log
    int64_t RemoveLog(const std::u16string& logName);  // returns entries removed

private:
    StoreConnection() = default;
    class Statement;
    class WriteTransaction;

    void CreateDatabase();
    void ExplainReadFailure();
    // Prepared once per connection and kept.
    sqlite3_stmt* Prepare(const char* sql);
    void FinalizeStatements();
    void Exec(const char* sql);
    [[noreturn]] void FailSqlite(int rc, const char* what);
    std::optional<int64_t> FindLogId(const std::u16string& logName);
    int64_t RequireLogId(const std::u16string& logName);
    void RegisterLocked(const std::u16string& sourceName, const std::u16string& logName);

    std::string directory_;
    std::string databasePath_;
    sqlite3* db_ = nullptr;
    int lockFd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string hostName_;
    pid_t processId_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    sqlite3_stmt* findLog_ = nullptr;
    sqlite3_stmt* findSource_ = nullptr;
    sqlite3_stmt* nextRecord_ = nullptr;
    sqlite3_stmt* insertEntry_ = nullptr;
};

}  // namespace scribon::platform::posix
