// The Linux event-log store: one SQLite database in a directory of its own,
// written by any number of threads and processes at once. This is the side
// libscribon.so links: opening (and creating) a store, its schema,
// registering sources and appending entries. Reading and managing a store
// is StoreAdmin's (store_admin.h), which only programs link.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "scribon.h"

namespace scribon::platform::posix {

// 2: entry ids never reused (AUTOINCREMENT), name keys folded with the
// Unicode 15.0.0 simple uppercase table, a store id, per-log size and
// retention settings, incremental auto-vacuum in new stores. Stores of
// version 1 are migrated in place by the first writer that opens them.
inline constexpr int kSchemaVersion = 2;
inline constexpr int32_t kStoreApplicationId = 0x53435242;  // "SCRB"
inline constexpr int32_t kInformationType = 4;              // EVENTLOG_INFORMATION_TYPE
inline constexpr const char* kDatabaseFileName = "eventlog.db";
inline constexpr const char* kLockFileName = "eventlog.lock";

// A log's size and retention settings. They are stored; enforcing them is
// the writer's job.
inline constexpr int64_t kDefaultLogMaxSizeBytes = 20971520;  // 20 MiB
inline constexpr int64_t kRetentionOverwriteAsNeeded = 0;     // seconds; the default
inline constexpr int64_t kRetentionNeverOverwrite = 0xFFFFFFFF;
struct LogLimits {
    int64_t maxSizeBytes = kDefaultLogMaxSizeBytes;
    int64_t retentionSeconds = kRetentionOverwriteAsNeeded;  // 0 .. kRetentionNeverOverwrite
};

// SCRIBON_EVENTLOG_DIR, else $XDG_STATE_HOME/scribon, else
// $HOME/.local/state/scribon. Throws 1501 when none can be formed.
std::string ResolveStoreDirectory();

// Win32 error number for an SQLite result code and the errno behind it.
uint32_t TranslateSqliteError(int rc, int systemErrno);

enum class OpenMode { kReadWrite, kReadOnly };

// One write of a service's group commit: a registration or an entry, made
// for the writer the service names (it takes pid and uid from the socket).
struct BatchItem {
    enum class Kind { kRegister, kAppend };
    Kind kind = Kind::kAppend;
    std::u16string sourceName;
    std::u16string text;  // the log for kRegister, the message for kAppend
    int64_t processId = 0;
    int64_t userId = 0;
    bool mayRegister = true;  // false: a write that needs a new source or log fails with 5
    uint32_t result = 0;      // set by WriteBatch: 0 or the item's error code
};

// Caps on what registrations may create; 0 means no cap. Reaching one fails
// the registration with kErrorNotEnoughQuota.
struct RegistrationLimits {
    int64_t maxLogs = 0;
    int64_t maxSources = 0;
};

// The longest store directory path, in bytes, made absolute: SQLite's unix
// file names are at most 512 bytes, and the longest the store makes in the
// directory is "/.eventlog.db.new-journal". Longer paths fail with 123
// before anything is created.
inline constexpr std::size_t kMaxStoreDirectoryBytes = 512 - sizeof("/.eventlog.db.new-journal") + 1;
static_assert(kMaxStoreDirectoryBytes == SCRIBON_MAX_STORE_DIRECTORY_BYTES, "the header says the same");

// How a writer creates what is missing. Existing files and directories are
// left as they are.
struct StoreOptions {
    mode_t fileMode = 0600;       // the database (and its -wal and -shm) and the lock file
    mode_t directoryMode = 0700;  // each directory made
    gid_t group = static_cast<gid_t>(-1);  // when set, what is created gets this group
};

// One connection to the store with its prepared statements and its handle
// on the writers' lock file. Used by one thread at a time.
class StoreConnection {
public:
    // Creates the directory and the store when missing (kReadWrite only).
    // Nothing in the directory is opened through a symbolic link, and a
    // writer refuses (5) a directory that another user than root may write.
    static std::unique_ptr<StoreConnection> Open(const std::string& directory, OpenMode mode,
                                                 const StoreOptions& options = {});
    virtual ~StoreConnection();
    StoreConnection(const StoreConnection&) = delete;
    StoreConnection& operator=(const StoreConnection&) = delete;

    const std::string& Directory() const { return directory_; }
    const std::string& DatabasePath() const { return databasePath_; }
    // True while the database file at the path is still the one this connection opened.
    bool StillCurrent() const;
    int64_t SchemaVersion();
    // Random, made with the store (32 lowercase hex digits); it tells
    // stores apart wherever their entries end up. Empty for a version 1
    // store opened read-only (it gets one when a writer migrates it).
    const std::string& StoreId() const { return storeId_; }
    // The log's settings; nullopt when there is no such log.
    std::optional<LogLimits> LimitsOf(const std::u16string& logName);

    bool LogExists(const std::u16string& logName);
    bool SourceExists(const std::u16string& sourceName);
    void RegisterSource(const std::u16string& sourceName, const std::u16string& logName);
    // Appends an information entry under the source, registering the source
    // with "Application" first when it is not registered.
    void AppendEntry(const std::u16string& sourceName, const std::u16string& message);

    // The items in one write transaction, each under a savepoint of its own,
    // so that one item's failure undoes only that item. Throws when the
    // transaction itself fails (then no item is stored).
    void WriteBatch(std::vector<BatchItem>& items, const RegistrationLimits& limits);
    // A service checkpoints in a thread of its own instead of in the commit.
    void SetAutoCheckpoint(bool enabled);
    void Checkpoint();

protected:
    StoreConnection() = default;
    // Opens (creating when allowed) the store in directory into this object.
    // fileName: the database in the directory (another name only for a
    // store file read on its own, such as an export).
    void OpenStore(const std::string& directory, OpenMode mode, const StoreOptions& options,
                   const char* fileName = kDatabaseFileName);

    // Defined in store_internal.h, for the store's own source files.
    class Statement;
    class WriteTransaction;

    // Prepared once per connection and kept.
    sqlite3_stmt* Prepare(const char* sql);
    void Exec(const char* sql);
    // Throws the code for rc; what says what failed.
    [[noreturn]] void FailSqlite(int rc, const char* what);
    // The same for a failed SQL statement, which the error carries apart.
    [[noreturn]] void FailStatement(int rc, const char* sql);
    std::optional<int64_t> FindLogId(const std::u16string& logName);
    sqlite3* Database() const { return db_; }
    // The schema version of the open store (kSchemaVersion once migrated).
    int64_t OpenedVersion() const { return openedVersion_; }
    // Inside a write transaction: appends an information entry to the log.
    void AppendLocked(int64_t logId, const std::string& sourceBlob, const std::string& sourceKey,
                      const std::string& messageBlob, int64_t processId, int64_t userId);
    // As written by this process and user.
    void AppendLocked(int64_t logId, const std::string& sourceBlob, const std::string& sourceKey,
                      const std::string& messageBlob) {
        AppendLocked(logId, sourceBlob, sourceKey, messageBlob, processId_, ::getuid());
    }

private:
    void CreateDatabase();
    // Brings a store of an earlier schema version up to kSchemaVersion.
    void Migrate();
    void MigrateFrom1();
    void ExplainReadFailure();
    void FinalizeStatements();
    void RegisterLocked(const std::u16string& sourceName, const std::u16string& logName);
    void CheckMayRegister(const BatchItem& item, const std::u16string& logName, const RegistrationLimits& limits);

    std::string directory_;
    std::string databasePath_;
    StoreOptions options_;
    sqlite3* db_ = nullptr;
    int lockFd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string hostName_;
    std::string storeId_;
    int64_t openedVersion_ = 0;
    // Cached at open: a connection is never used in another process (the
    // pool drops a parent's connections in a forked child).
    pid_t processId_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    sqlite3_stmt* findLog_ = nullptr;
    sqlite3_stmt* findSource_ = nullptr;
    sqlite3_stmt* nextRecord_ = nullptr;
    sqlite3_stmt* insertEntry_ = nullptr;
};

}  // namespace scribon::platform::posix
