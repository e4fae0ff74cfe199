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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/posix/deadline.h"
#include "platform/posix/writer_lock.h"
#include "scribon.h"

namespace scribon::platform::posix {

// 2: entry ids never reused (AUTOINCREMENT), name keys folded with the
// Unicode 15.0.0 simple uppercase table, a store id, per-log size and
// retention settings, incremental auto-vacuum in new stores. Stores of
// version 1 are migrated in place by the first writer that opens them.
// 3: each log's running count of the bytes its entries take (used_bytes),
// kept with every insert and delete so that size limits cost no sum.
// 4: entry ids without AUTOINCREMENT (whose counter page every append
// wrote): still never reused, kept by store.id_floor and a trigger.
// 5: the running count without the logs page on every append: each entry
// carries its log's total of bytes appended through it
// (entries.log_bytes_through), logs.deleted_bytes what deletions took
// away; a log's size is the one less the other.
inline constexpr int kSchemaVersion = 5;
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
    // kAppend: who writes and the number of the write; an append whose pair
    // was already committed is not stored again (empty writerId: no check).
    std::string writerId;
    uint64_t sequence = 0;
    // kAppend: the log the call named. Set: the source is registered with it
    // (creating it) when the log or the source is missing, as LogInformation
    // does, and refused as it would be (183, 123). Unset: an unregistered
    // source is registered with "Application".
    std::optional<std::u16string> logName;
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

// One entry to append. The views must stay valid until the append returns.
struct AppendRequest {
    std::u16string_view sourceName;
    std::u16string_view message;
    // The log the caller named ("" is "Application"). When set, the entry is
    // handled as LogInformation handles a call: the source is registered with
    // this log (creating it) when the log or the source is missing, and
    // refused as documented (183, 123). When unset, a source that is not
    // registered is registered with "Application".
    std::optional<std::u16string_view> logName;
    std::optional<int64_t> timeMicros;         // unset: the time of the insert
    std::optional<int64_t> processId;          // unset: this process
    std::optional<int64_t> userId;             // unset: getuid()
    std::optional<std::string_view> hostName;  // unset: this host
};

struct AppendResult {
    uint32_t code = 0;         // 0 when stored, else the code LogInformation would return
    std::string error;         // why, when code is not 0
    int64_t id = 0;            // store-wide order of writing
    int64_t recordNumber = 0;  // per log
};

struct CheckpointResult {
    int walFrames = 0;           // frames in the WAL
    int checkpointedFrames = 0;  // of those, copied into the database file
    bool busy = false;           // another connection was checkpointing
};

class LogLimiter;  // platform/posix/log_limits.h

// A log's settings, its size (platform/posix/log_limits.h), and where its
// next entry goes.
struct LogState {
    int64_t maxSize = kDefaultLogMaxSizeBytes;
    int64_t retention = kRetentionOverwriteAsNeeded;
    int64_t usedBytes = 0;
    int64_t nextRecord = 1;   // the next entry's record number
    int64_t bytesBefore = 0;  // the next entry's log_bytes_through less its own count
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

    // The deadline of the reads that follow (SQLite's lock is waited for
    // until then); unset, each read may wait kCallTimeout. Write
    // transactions take their own.
    void SetDeadline(std::optional<Deadline> deadline) { deadline_ = deadline; }

    bool LogExists(const std::u16string& logName);
    bool SourceExists(const std::u16string& sourceName);
    void RegisterSource(const std::u16string& sourceName, const std::u16string& logName,
                        Deadline deadline = CallDeadline());
    // Appends an information entry under the source, registering the source
    // with "Application" first when it is not registered.
    void AppendEntry(const std::u16string& sourceName, const std::u16string& message);

    // The items in one write transaction, each under a savepoint of its own,
    // so that one item's failure undoes only that item. Throws when the
    // transaction itself fails (then no item is stored).
    void WriteBatch(std::vector<BatchItem>& items, const RegistrationLimits& limits);
    // Appends every request in one write transaction. Each request gets its
    // own result: one that is refused fails alone, and a registration it
    // made stays even when its entry then fails. Throws only when the
    // transaction as a whole fails (the writers' lock or SQLite's lock not
    // had by the deadline: 1501; the commit failing: its code): then no
    // entry of the batch is stored. Runs a checkpoint after the commit when
    // one is due and inline checkpoints are on.
    std::vector<AppendResult> AppendEntries(const std::vector<AppendRequest>& requests,
                                            Deadline deadline = CallDeadline());
    // AppendEntries in steps, for a caller that gathers its requests once it
    // holds the writers' lock: BeginAppend, any number of Append, then
    // CommitAppend (or AbortAppend, also done on destruction).
    // committed, when given, runs once the commit has succeeded and before
    // the writers' lock is released: the results are final from then on.
    void BeginAppend(Deadline deadline);
    AppendResult Append(const AppendRequest& request);
    void CommitAppend(const std::function<void()>& committed = {});
    void AbortAppend() noexcept;

    // Automatic checkpoints (the default): a commit that leaves the WAL 1000
    // frames past the last checkpoint makes CheckpointDue() true, and
    // AppendEntries then checkpoints after releasing the writers' lock, so
    // other writers go on meanwhile. Off: this connection checkpoints only
    // when Checkpoint() is called, as a service does in a thread of its
    // own. SQLite's own automatic checkpoint (run inside the commit, while
    // every writer waits) is off on every connection.
    void SetAutoCheckpoint(bool enabled) { inlineCheckpoints_ = enabled; }
    bool CheckpointDue() const;
    // A checkpoint now, on a connection of its own in a thread of its own
    // if need be: it takes no writers' lock. kPassive never waits; kRestart
    // follows a complete passive one with a restarting one, which waits for
    // the writer of the moment (until SQLite's lock deadline) and keeps the
    // WAL bounded under a steady stream of commits.
    // kTruncate: as kRestart, and the WAL file is then cut to nothing.
    enum class CheckpointMode { kPassive, kRestart, kTruncate };
    CheckpointResult Checkpoint(CheckpointMode mode = CheckpointMode::kRestart);
    // CheckpointDue() ? Checkpoint() : nothing; a failure is left for the
    // next one (every entry it would copy is safe in the WAL).
    void CheckpointIfDue() noexcept;
    // Makes the table in which WriteBatch remembers each writer's last
    // committed append (a service's own; embedded writers never use it).
    void PrepareWriteRecords();
    // Forgets the writers that wrote nothing since the time given.
    void ForgetWritersBefore(int64_t timeMicros);

    // The guard on the file system's free space sees freeBytes of
    // fileSystemBytes instead of asking statvfs (nullopt: asks it again).
    void SetFreeSpaceForTest(std::optional<int64_t> freeBytes, int64_t fileSystemBytes);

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

    // Where an entry of entryBytes (its whole count, EntryBytes) goes in the
    // log: its record number and its log_bytes_through, and the log's state
    // before it.
    struct EntryPlace {
        int64_t recordNumber = 0;
        int64_t bytesThrough = 0;
        LogState log;
    };
    // Where the limits of a log are enforced: inside the entry's savepoint,
    // once its log is known and before it is inserted. Throwing an
    // EventLogError there refuses that entry alone. Entries a migration
    // writes are placed without the limits. known: the log's state as the
    // caller knows it to be (then it is not read).
    EntryPlace BeforeInsert(int64_t logId, int64_t entryBytes, const LogState* known = nullptr);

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
    // Keeps each log's size limit and retention (write connections only).
    LogLimiter& Limiter() { return *limiter_; }
    // Inside a write transaction: appends an information entry to the log,
    // within its limits (BeforeInsert).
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
    void MigrateFrom2();
    void MigrateFrom3();
    void MigrateFrom4();
    void ExplainReadFailure();
    void FinalizeStatements();
    // The registration rules (platform/registration.h) over this store.
    class Registration;
    // Inside a write transaction. logName is the effective name.
    void RegisterLocked(const std::u16string& sourceName, const std::u16string& logName);
    void RegisterUnregisteredLocked(const std::u16string& sourceName);
    void CheckMayRegister(const BatchItem& item, const std::u16string& logName, const RegistrationLimits& limits);
    // The log an entry of the request goes to, registering its source as
    // the request asks; inside a write transaction. beforeRegister, when
    // given, runs before an unregistered source is registered (with the log
    // it will join and whether that log exists) and may refuse by throwing.
    using BeforeRegister = std::function<void(const std::u16string& logName, bool logExists)>;
    int64_t ResolveLogLocked(const std::u16string& sourceName, const std::string& sourceKey,
                             const std::optional<std::u16string_view>& logName,
                             const BeforeRegister& beforeRegister = {});
    void Run(sqlite3_stmt* stmt);  // steps a statement without results
    // The pager's count of changes to the store file seen by this
    // connection, its own commits included; nullopt when SQLite cannot say.
    std::optional<unsigned> DataVersion();
    // At the start of each write transaction: empties what the appends of
    // this connection learnt unless it is still so, given the data version
    // their last commit left (nullopt: none, or something else was written
    // since).
    void CheckAppendCache(std::optional<unsigned> lastAppendVersion);
    // The log of the source as the cache knows it for a call that named
    // `named` (unset: named none); nullopt when not known.
    std::optional<int64_t> CachedLogOf(const std::string& sourceKey,
                                       const std::optional<std::u16string_view>& named) const;
    // What an append that stored entry `entryId` at place leaves known.
    void RememberAppend(const std::string& sourceKey, const std::optional<std::u16string_view>& named,
                        int64_t logId, const EntryPlace& place, int64_t entryBytes, int64_t entryId);
    static int BusyHandler(void* connection, int count);
    static int WalHook(void* connection, sqlite3* db, const char* name, int frames);

    std::string directory_;
    std::string databasePath_;
    StoreOptions options_;
    sqlite3* db_ = nullptr;
    std::unique_ptr<WriterLock> lock_;  // read-write connections only
    std::unique_ptr<WriteTransaction> batch_;  // between BeginAppend and CommitAppend
    int64_t batchStartChanges_ = 0;  // sqlite3_total_changes64 when the batch began
    std::optional<Deadline> deadline_;
    Deadline busySince_{};
    bool inlineCheckpoints_ = true;
    int walFrames_ = 0;       // after the last commit of this connection
    int checkpointAt_ = 0;    // frames at which a checkpoint is due
    bool longWal_ = false;    // this connection saw a long WAL: the -wal keeps more
    uid_t userId_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::unique_ptr<LogLimiter> limiter_;
    std::string hostName_;
    std::string storeId_;
    int64_t openedVersion_ = 0;
    // Cached at open: a connection is never used in another process (the
    // pool drops a parent's connections in a forked child).
    pid_t processId_ = 0;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    sqlite3_stmt* findLog_ = nullptr;
    sqlite3_stmt* findSource_ = nullptr;
    sqlite3_stmt* insertEntry_ = nullptr;  // writers only, prepared once the schema is current
    std::vector<std::string> migrationNotes_;  // what a migration writes to the System log at its end
    // What the appends of this connection learnt of the store: the last
    // source's log, the last log named (which exists), the state of the
    // last log written and the next entry id, which spare an append their
    // reads. Kept from one append transaction to the next only while no
    // other connection committed in between (the data version is what this
    // connection's last append commit left) and this one wrote nothing
    // else; emptied when an append fails.
    struct AppendCache {
        std::string sourceKey;  // empty: nothing known
        int64_t sourceLog = 0;
        std::optional<std::u16string> logName;  // as the call named it
        int64_t stateLog = 0;                   // 0: no state known
        LogState state;
        int64_t nextId = 0;  // the store's next entry id; 0: not known
    };
    AppendCache cache_;
    std::optional<unsigned> cacheVersion_;  // the data version after the last append commit
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* rollback_ = nullptr;
    sqlite3_stmt* savepoint_ = nullptr;
    sqlite3_stmt* release_ = nullptr;
    sqlite3_stmt* rollbackTo_ = nullptr;
};

}  // namespace scribon::platform::posix
