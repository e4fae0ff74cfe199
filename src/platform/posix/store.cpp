#include "platform/posix/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/log_limits.h"
#include "platform/posix/store_calls.h"
#include "platform/posix/store_internal.h"
#include "platform/registration.h"
#include "platform/text.h"

namespace scribon::platform::posix {

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// mkdir -p; the directories made get the options' mode (whatever the
// umask) and group.
void MakeDirectories(const std::string& path, const StoreOptions& options) {
    struct stat st;
    if (g_storeCalls.statPath(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) Fail(kErrorEventLogCantStart, "not a directory: " + path);
        return;
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash), options);
    if (g_storeCalls.makeDirectory(path.c_str(), options.directoryMode) != 0) {
        if (errno == EEXIST) return;  // made meanwhile by another process
        FailErrno(errno, "cannot create the store directory " + path);
    }
    if ((options.group != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), options.group) != 0) ||
        ::chmod(path.c_str(), options.directoryMode) != 0)
        FailErrno(errno, "cannot set the owner and mode of the store directory " + path);
}

// Another user who may write the directory could plant links in it where
// the store's files go (as ssh refuses such directories for its files).
void CheckDirectoryIsPrivate(const std::string& directory) {
    struct stat st;
    if (g_storeCalls.statPath(directory.c_str(), &st) != 0)
        FailErrno(errno, "cannot read the store directory " + directory);
    if (!S_ISDIR(st.st_mode)) Fail(kErrorEventLogCantStart, "not a directory: " + directory);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        Fail(kErrorAccessDenied, "refusing the store directory " + directory + ": it belongs to another user (uid " +
                                     std::to_string(st.st_uid) + "), who could plant links in it");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        Fail(kErrorAccessDenied, "refusing the store directory " + directory + ": other users may write it (mode " +
                                     mode + "); make it writable by its owner only (chmod go-w)");
    }
}

// The directory as SQLite will name its files: absolute.
void CheckDirectoryLength(const std::string& directory) {
    std::size_t length = directory.size();
    if (directory.empty() || directory[0] != '/') {
        char cwd[4096];
        length += ::getcwd(cwd, sizeof cwd) ? std::strlen(cwd) + 1 : sizeof cwd;
    }
    if (length > kMaxStoreDirectoryBytes)
        Fail(kErrorInvalidName, "the store directory path is " + std::to_string(length) + " bytes long (absolute); at most " +
                                    std::to_string(kMaxStoreDirectoryBytes) + " are possible: " + directory);
}


// WAL frames a commit may leave past the last checkpoint before the next is
// due; at kCheckpointInLockFrames the committing writer checkpoints before
// releasing the writers' lock, so that the checkpoint can finish and the WAL
// start over even while other writers keep appending.
constexpr int kCheckpointFrames = 1000;
constexpr int kCheckpointInLockFrames = 4 * kCheckpointFrames;
// How large the -wal may stay once the WAL has started over: the WAL of one
// writer starts over at about kCheckpointFrames (4 MiB); under several it
// grows to kCheckpointInLockFrames (16 MiB), and cutting the file back to
// 4 MiB each time is done inside the commit that starts it over, while every
// writer waits, after which the file grows again block by block. A
// connection that sees the WAL that long keeps more.
const char* const kShortWalLimitSql = "PRAGMA journal_size_limit=4194304";
const char* const kLongWalLimitSql = "PRAGMA journal_size_limit=33554432";

}  // namespace

// Names and messages are stored as UTF-16LE blobs: exact units, whatever they hold.
std::string ToBlob(const std::u16string& text) {
    std::string bytes(text.size() * 2, '\0');
    if constexpr (kLittleEndian) {
        // The units' own bytes are already UTF-16LE.
        if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    } else {
        // Low byte first whatever the host's order: the unit 0x20AC becomes the bytes AC 20.
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
    }
    return bytes;
}

// size counts bytes, so 6 bytes give 3 units and an odd last byte is dropped. data may be null
// when size is 0, which is how SQLite hands out an empty blob, because the loop then never reads
// it.
std::u16string FromBlob(const void* data, int size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::u16string text(static_cast<std::size_t>(size) / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
}

// fallback is the answer for an errno that has no closer match, including 0 when no system call
// failed.
uint32_t TranslateErrno(int err, uint32_t fallback) {
    switch (err) {
        case EACCES:
        case EPERM:
        case EROFS:
            return kErrorAccessDenied;
        case ENOSPC:
        case EDQUOT:
            return kErrorDiskFull;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        default:
            return fallback;
    }
}

[[noreturn]] void FailErrno(int err, const std::string& what) {
    Fail(TranslateErrno(err, kErrorEventLogCantStart), what + ": " + std::strerror(err));
}

// The environment is read again on every call, so a changed variable takes effect at the next
// lookup. An empty variable counts as unset. With only HOME=/root set, the result is
// /root/.local/state/scribon.
std::string ResolveStoreDirectory() {
    const char* dir = std::getenv("SCRIBON_EVENTLOG_DIR");
    if (dir && *dir) return dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    // The XDG rules ignore a relative path.
    if (state && state[0] == '/') return std::string(state) + "/scribon";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.local/state/scribon";
    Fail(kErrorEventLogCantStart, "no store directory: set SCRIBON_EVENTLOG_DIR or HOME");
}

uint32_t TranslateSqliteError(int rc, int systemErrno) {
    if (rc == SQLITE_IOERR_NOMEM) return kErrorNotEnoughMemory;
    // The database became a link between the store's check and SQLite's open.
    if (rc == SQLITE_CANTOPEN_SYMLINK) return kErrorAccessDenied;
    switch (rc & 0xFF) {
        case SQLITE_NOMEM:
            return kErrorNotEnoughMemory;
        case SQLITE_FULL:
            return kErrorDiskFull;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return kErrorEventLogFileCorrupt;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return kErrorAccessDenied;
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
            return TranslateErrno(systemErrno, kErrorEventLogCantStart);
        default:
            return kErrorEventLogCantStart;
    }
}

std::unique_ptr<StoreConnection> StoreConnection::Open(const std::string& directory, OpenMode mode,
                                                       const StoreOptions& options) {
    std::unique_ptr<StoreConnection> c(new StoreConnection());
    c->OpenStore(directory, mode, options);
    return c;
}

void StoreConnection::OpenStore(const std::string& directory, OpenMode mode, const StoreOptions& options,
                                 const char* fileName) {
    CheckDirectoryLength(directory);
    directory_ = directory;
    databasePath_ = directory + "/" + fileName;
    options_ = options;
    const std::string lockPath = directory + "/" + kLockFileName;
    const bool write = mode == OpenMode::kReadWrite;

    // Readers never take the writers' lock, so a user who may read the
    // store but not its lock file can still query it. They create nothing
    // but SQLite's -shm, which SQLite never opens through a link.
    if (write) {
        MakeDirectories(directory, options_);
        CheckDirectoryIsPrivate(directory);
        // Made here with the options' mode and group, whatever the umask;
        // an existing one is used as it is.
        bool created = true;
        int lockFd = g_storeCalls.openFile(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           options_.fileMode);
        if (lockFd < 0 && errno == EEXIST) {
            created = false;
            lockFd = g_storeCalls.openFile(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        }
        if (lockFd < 0) {
            if (errno == ELOOP) Fail(kErrorAccessDenied, "refusing the lock file " + lockPath + ": it is a symbolic link");
            FailErrno(errno, "cannot open " + lockPath);
        }
        lock_ = std::make_unique<WriterLock>(lockFd, lockPath);
        struct stat lockStat;
        if (g_storeCalls.fstatFile(lockFd, &lockStat) != 0) FailErrno(errno, "cannot read " + lockPath);
        if (!S_ISREG(lockStat.st_mode)) Fail(kErrorEventLogCantStart, "not a regular file: " + lockPath);
        if (created && ((options_.group != static_cast<gid_t>(-1) &&
                         ::fchown(lockFd, static_cast<uid_t>(-1), options_.group) != 0) ||
                        ::fchmod(lockFd, options_.fileMode) != 0))
            FailErrno(errno, "cannot set the owner and mode of " + lockPath);
    }

    struct stat st;
    if (g_storeCalls.lstatPath(databasePath_.c_str(), &st) != 0) {
        if (errno != ENOENT) FailErrno(errno, "cannot read " + databasePath_);
        if (!write) Fail(kErrorNotFound, "no event-log store at " + directory);
        CreateDatabase();
        if (g_storeCalls.lstatPath(databasePath_.c_str(), &st) != 0) FailErrno(errno, "cannot read " + databasePath_);
    }
    if (S_ISLNK(st.st_mode))
        Fail(kErrorAccessDenied, "refusing the store file " + databasePath_ + ": it is a symbolic link");
    if (!S_ISREG(st.st_mode)) Fail(kErrorEventLogFileCorrupt, "the store file is not a regular file: " + databasePath_);
    // A store is always renamed into place complete, so an empty file lost its contents.
    if (st.st_size == 0) Fail(kErrorEventLogFileCorrupt, "the store file is empty: " + databasePath_);
    device_ = st.st_dev;
    inode_ = st.st_ino;

    int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = g_storeCalls.sqliteOpen(databasePath_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (!write && db_) ExplainReadFailure();
        FailSqlite(rc, "cannot open the store");
    }
    sqlite3_extended_result_codes(db_, 1);
    // SQLite falls back to read-only when the file cannot be opened for
    // writing: for want of permission, or of a free file descriptor.
    if (write && sqlite3_db_readonly(db_, "main") == 1) {
        if (::faccessat(AT_FDCWD, databasePath_.c_str(), W_OK, AT_EACCESS) == 0)
            Fail(kErrorEventLogCantStart, "cannot open the store for writing (out of file descriptors?): " +
                                              databasePath_);
        Fail(kErrorAccessDenied, "the store is read-only for this user: " + databasePath_);
    }

    // Only foreign programs holding SQLite's lock are waited for here, until
    // the deadline; our own writers queue on the writers' lock.
    sqlite3_busy_handler(db_, &StoreConnection::BusyHandler, this);
    bool isStore;
    try {
        Statement appId(*this, Prepare("PRAGMA application_id"));
        isStore = appId.Step() && appId.Int(0) == kStoreApplicationId;
    } catch (const EventLogError&) {
        if (!write) ExplainReadFailure();
        throw;
    }
    if (!isStore) Fail(kErrorEventLogFileCorrupt, "not an event-log store: " + databasePath_);
    openedVersion_ = SchemaVersion();
    if (openedVersion_ < 1 || openedVersion_ > kSchemaVersion)
        Fail(kErrorEventLogFileCorrupt,
             "unknown store schema version " + std::to_string(openedVersion_) + ": " + databasePath_);
    Exec("PRAGMA synchronous=NORMAL");
    if (write) {
        // Keep the -wal and -shm files when the last writer closes, so that a
        // user who may read but not create files there can still read the
        // store (the last one to close empties the -wal); bound what the
        // kept -wal holds on to (see CommitAppend).
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        Exec(kShortWalLimitSql);
        // Checkpoints run after the writers' lock is released (see
        // CheckpointDue), not inside the commit while every writer waits.
        sqlite3_wal_autocheckpoint(db_, 0);
        sqlite3_wal_hook(db_, &StoreConnection::WalHook, this);
        checkpointAt_ = kCheckpointFrames;
        begin_ = Prepare("BEGIN IMMEDIATE");
        commit_ = Prepare("COMMIT");
        rollback_ = Prepare("ROLLBACK");
        savepoint_ = Prepare("SAVEPOINT entry");
        release_ = Prepare("RELEASE entry");
        rollbackTo_ = Prepare("ROLLBACK TO entry");
    }

    if (write) limiter_ = std::make_unique<LogLimiter>(db_, directory_, KeepFreeFromEnvironment());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) hostName_ = host;
    processId_ = ::getpid();
    userId_ = ::getuid();

    findLog_ = Prepare("SELECT id FROM logs WHERE name_key = ?1");
    findSource_ = Prepare("SELECT log_id FROM sources WHERE name_key = ?1");

    // A reader of an earlier version reads it as it is; the first writer
    // migrates it.
    if (write && openedVersion_ < kSchemaVersion) Migrate();
    if (write && !insertEntry_) insertEntry_ = Prepare(kInsertEntrySql);
    if (openedVersion_ >= 2) {
        Statement id(*this, Prepare("SELECT store_id FROM store"));
        if (!id.Step()) Fail(kErrorEventLogFileCorrupt, "the store has no id: " + databasePath_);
        storeId_ = id.Utf8(0);
    }
}

StoreConnection::~StoreConnection() {
    if (limiter_) limiter_->Close();
    batch_.reset();
    FinalizeStatements();
    if (db_) g_storeCalls.sqliteClose(db_);
}

bool StoreConnection::StillCurrent() const {
    struct stat st;
    return g_storeCalls.statPath(databasePath_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

sqlite3_stmt* StoreConnection::Prepare(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = g_storeCalls.sqlitePrepare(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) FailStatement(rc, sql);
    statements_.emplace(sql, stmt);
    return stmt;
}

void StoreConnection::FinalizeStatements() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
}

void StoreConnection::Exec(const char* sql) {
    int rc = g_storeCalls.sqliteExec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) FailStatement(rc, sql);
}

void StoreConnection::FailSqlite(int rc, const char* what) {
    // Reads the handle's latest error, so it has to run before another SQLite call on this
    // connection replaces it. Without a handle, the text comes from the code alone and errno
    // counts as 0.
    int err = db_ ? sqlite3_system_errno(db_) : 0;
    std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    Fail(TranslateSqliteError(rc, err), std::string(what) + ": " + detail + " (" + databasePath_ + ")");
}

void StoreConnection::FailStatement(int rc, const char* sql) {
    int err = db_ ? sqlite3_system_errno(db_) : 0;
    throw EventLogError(TranslateSqliteError(rc, err), sql ? sql : "", db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc),
                        databasePath_);
}

// The first read of a read-only connection failed: say why in the terms of
// the store rather than of the SQL statement.
void StoreConnection::ExplainReadFailure() {
    // Taken from the handle because the caller is in a catch block and no longer has the result
    // code. Resetting a failed statement reports its error again, so the Statement destructor has
    // not wiped it.
    const int rc = sqlite3_extended_errcode(db_);
    const std::string detail = sqlite3_errmsg(db_);
    switch (rc & 0xFF) {
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
            // Reading a WAL store needs its -wal and -shm files. They exist
            // while a writer has the store open; otherwise the reader must be
            // able to create them.
            if (rc == SQLITE_READONLY_DIRECTORY || rc == SQLITE_READONLY_CANTINIT)
                Fail(kErrorAccessDenied,
                     "cannot read " + databasePath_ +
                         " as this user: no writer has the store open and this user may not create its -wal and"
                         " -shm files in " + directory_);
            Fail(TranslateSqliteError(rc, sqlite3_system_errno(db_)),
                 "cannot read " + databasePath_ + " or its -wal and -shm files as this user: " +
                     (sqlite3_system_errno(db_) ? std::strerror(sqlite3_system_errno(db_)) : detail));
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            Fail(kErrorEventLogFileCorrupt, "the store is damaged or is not an event-log store: " + databasePath_ +
                                                " (" + detail + ")");
        // Nothing more helpful to say, so the caller reports its own error.
        default:
            return;
    }
}

int64_t StoreConnection::SchemaVersion() {
    Statement version(*this, Prepare("PRAGMA user_version"));
    return version.Step() ? version.Int(0) : 0;
}

std::optional<int64_t> StoreConnection::FindLogId(const std::u16string& logName) {
    Statement find(*this, findLog_);
    // The key has to be built just as it was when the log was stored, or the lookup would miss an
    // existing log.
    find.Bind(1, ToBlob(FoldName(EffectiveLogName(logName))));
    if (!find.Step()) return std::nullopt;
    return find.Int(0);
}

bool StoreConnection::LogExists(const std::u16string& logName) { return FindLogId(logName).has_value(); }

bool StoreConnection::SourceExists(const std::u16string& sourceName) {
    Statement find(*this, findSource_);
    find.Bind(1, ToBlob(FoldName(sourceName)));
    return find.Step();
}

void StoreConnection::RegisterSource(const std::u16string& sourceName, const std::u16string& logName,
                                     Deadline deadline) {
    CheckSourceName(sourceName);
    WriteTransaction txn(*this, deadline);
    RegisterLocked(sourceName, EffectiveLogName(logName));
    txn.Commit();
}

class StoreConnection::Registration : public RegistrationTarget {
public:
    explicit Registration(StoreConnection& c) : c_(c) {}
    bool LogExists(const std::u16string& logName) override { return c_.FindLogId(logName).has_value(); }
    bool SourceIsIn(const std::u16string& sourceName, const std::u16string& logName) override {
        const std::optional<int64_t> logId = c_.FindLogId(logName);
        const std::optional<int64_t> sourceLog = SourceLog(sourceName);
        return logId && sourceLog == logId;
    }
    bool SourceExists(const std::u16string& sourceName) override { return SourceLog(sourceName).has_value(); }
    std::vector<std::u16string> LogNames() override {
        std::vector<std::u16string> names;
        Statement all(c_, c_.Prepare("SELECT name FROM logs"));
        while (all.Step()) names.push_back(all.Text16(0));
        return names;
    }
    void CreateLog(const std::u16string& logName) override {
        // Its settings are the columns' defaults.
        Statement insertLog(c_, c_.Prepare("INSERT INTO logs(name, name_key, created_us) VALUES(?1, ?2, ?3)"));
        insertLog.Bind(1, ToBlob(logName)).Bind(2, ToBlob(FoldName(logName))).Bind(3, NowMicros());
        insertLog.Step();
        Insert(logName, sqlite3_last_insert_rowid(c_.db_));
    }
    void AddSource(const std::u16string& sourceName, const std::u16string& logName) override {
        const std::optional<int64_t> logId = c_.FindLogId(logName);
        if (!logId) Fail(kErrorEventLogFileCorrupt, "the log " + ToUtf8(logName) + " vanished during registration");
        Insert(sourceName, *logId);
    }

private:
    std::optional<int64_t> SourceLog(const std::u16string& sourceName) {
        Statement find(c_, c_.findSource_);
        find.Bind(1, ToBlob(FoldName(sourceName)));
        if (!find.Step()) return std::nullopt;
        return find.Int(0);
    }
    void Insert(const std::u16string& sourceName, int64_t logId) {
        Statement insert(c_, c_.Prepare("INSERT INTO sources(name, name_key, log_id, created_us) VALUES(?1, ?2, ?3, ?4)"));
        insert.Bind(1, ToBlob(sourceName)).Bind(2, ToBlob(FoldName(sourceName))).Bind(3, logId).Bind(4, NowMicros());
        insert.Step();
    }
    StoreConnection& c_;
};

void StoreConnection::RegisterLocked(const std::u16string& sourceName, const std::u16string& logName) {
    Registration target(*this);
    Register(target, sourceName, logName);
}

void StoreConnection::RegisterUnregisteredLocked(const std::u16string& sourceName) {
    Registration target(*this);
    RegisterUnregisteredSource(target, sourceName);
}

void StoreConnection::AppendEntry(const std::u16string& sourceName, const std::u16string& message) {
    AppendRequest request;
    request.sourceName = sourceName;
    request.message = message;
    AppendResult result = AppendEntries({request}).front();
    if (result.code != 0) Fail(result.code, result.error);
}

std::vector<AppendResult> StoreConnection::AppendEntries(const std::vector<AppendRequest>& requests,
                                                         Deadline deadline) {
    std::vector<AppendResult> results;
    results.reserve(requests.size());
    BeginAppend(deadline);
    for (const auto& request : requests) results.push_back(Append(request));
    CommitAppend();
    CheckpointIfDue();
    return results;
}

void StoreConnection::BeginAppend(Deadline deadline) {
    if (batch_) Fail(kErrorInternalError, "an append is already under way on this connection");
    batch_ = std::make_unique<WriteTransaction>(*this, deadline);
    batchStartChanges_ = sqlite3_total_changes64(db_);
}

void StoreConnection::CommitAppend(const std::function<void()>& committed) {
    if (!batch_) Fail(kErrorInternalError, "no append under way on this connection");
    // Destroyed (rolling back and unlocking) whether or not the commit works.
    std::unique_ptr<WriteTransaction> batch = std::move(batch_);
    batch->Commit();
    // What the appends learnt holds until another connection commits.
    cacheVersion_ = DataVersion();
    if (committed) committed();
    if (!inlineCheckpoints_) return;
    if (walFrames_ >= kCheckpointInLockFrames) CheckpointIfDue();
    // Twice as long as one writer lets it grow: others write too.
    if (!longWal_ && walFrames_ >= 2 * kCheckpointFrames) {
        longWal_ = true;  // for this connection's life; the last to close empties the -wal
        try {
            Exec(kLongWalLimitSql);
        } catch (const EventLogError&) {
            // Then cut back as before.
        }
    }
}

void StoreConnection::AbortAppend() noexcept { batch_.reset(); }

AppendResult StoreConnection::Append(const AppendRequest& request) {
    if (!batch_) Fail(kErrorInternalError, "no append under way on this connection");
    AppendResult result;
    // Its own savepoint, so that a request that fails takes back what it did
    // and nothing else. The first to write in the transaction needs none:
    // rolling the transaction back takes back only what it did.
    bool savepoint = sqlite3_total_changes64(db_) != batchStartChanges_;
    if (savepoint) Run(savepoint_);
    try {
        const std::u16string sourceName(request.sourceName);
        CheckSourceName(sourceName);
        const std::string sourceKey = ToBlob(FoldName(sourceName));
        const int64_t changesBefore = sqlite3_total_changes64(db_);
        // The source's log as the last append found it, when nothing but
        // this connection's appends wrote since.
        const std::optional<int64_t> cached = CachedLogOf(sourceKey, request.logName);
        const int64_t logId = cached ? *cached : ResolveLogLocked(sourceName, sourceKey, request.logName);
        if (sqlite3_total_changes64(db_) != changesBefore) {
            // A registration made stays, even when the entry is then refused.
            if (savepoint) Run(release_);
            Run(savepoint_);
            savepoint = true;
        }
        if (request.message.size() > kMaxMessageUnits)
            Fail(kErrorInvalidParameter, "the message is longer than " + std::to_string(kMaxMessageUnits) + " units");

        // The message is bound without a copy where its units already are UTF-16LE.
        std::string messageCopy;
        const void* message = request.message.data();
        if constexpr (!kLittleEndian) {
            messageCopy = ToBlob(std::u16string(request.message));
            message = messageCopy.data();
        }
        const int messageBytes = static_cast<int>(request.message.size() * 2);
        const std::string sourceBlob = ToBlob(sourceName);
        const std::string_view host = request.hostName ? *request.hostName : std::string_view(hostName_);
        const int64_t entryBytes =
            EntryBytes(sourceBlob.size(), sourceKey.size(), static_cast<std::size_t>(messageBytes), host.size());
        const EntryPlace place =
            BeforeInsert(logId, entryBytes, cache_.stateLog == logId ? &cache_.state : nullptr);
        result.recordNumber = place.recordNumber;
        {
            Statement insert(*this, insertEntry_);
            insert.Bind(1, logId).Bind(2, result.recordNumber).Bind(3, request.timeMicros.value_or(NowMicros()));
            insert.BindUncopied(4, sourceBlob).BindUncopied(5, sourceKey);
            insert.Bind(6, int64_t{kInformationType});
            insert.BindBytes(7, messageBytes ? message : "", messageBytes);
            insert.Bind(8, request.processId.value_or(processId_));
            insert.Bind(9, request.userId.value_or(static_cast<int64_t>(userId_)));
            insert.BindText(10, host);
            insert.Bind(11, place.bytesThrough);
            // The entry after the last this connection wrote: no deletion
            // since can have raised the floor past it.
            if (cache_.nextId != 0) insert.Bind(12, cache_.nextId);
            insert.Step();
        }
        result.id = sqlite3_last_insert_rowid(db_);
        if (savepoint) Run(release_);
        RememberAppend(sourceKey, request.logName, logId, place, entryBytes, result.id);
    } catch (...) {
        // What a failed request did is taken back, and what the cache says
        // may no longer be so.
        cache_ = AppendCache{};
        result = AppendResult{};
        result.code = CodeOfCurrentException();
        try {
            throw;
        } catch (const std::exception& e) {
            result.error = e.what();
        } catch (...) {
            result.error = "unknown failure";
        }
        // Some failures (a full disk, I/O, memory) roll back the whole
        // transaction: then the batch fails as a whole.
        if (sqlite3_get_autocommit(db_)) throw;
        if (savepoint) {
            Run(rollbackTo_);
            Run(release_);
        } else if (sqlite3_total_changes64(db_) != batchStartChanges_) {
            // It wrote before it failed, alone in the transaction: the
            // transaction starts over (the writers' lock is still held).
            Run(rollback_);
            Run(begin_);
        }
    }
    return result;
}

int64_t StoreConnection::ResolveLogLocked(const std::u16string& sourceName, const std::string& sourceKey,
                                          const std::optional<std::u16string_view>& logName,
                                          const BeforeRegister& beforeRegister) {
    auto sourceLog = [&]() -> std::optional<int64_t> {
        Statement find(*this, findSource_);
        find.Bind(1, sourceKey);
        if (!find.Step()) return std::nullopt;
        return find.Int(0);
    };
    std::optional<int64_t> logId = sourceLog();
    if (logName) {
        // As LogInformation decides, here inside the transaction, so that
        // no removal between the caller's lookups and this append can make
        // the entry register its source with a log the caller did not name.
        const std::u16string named = EffectiveLogName(std::u16string(*logName));
        const bool logExists = FindLogId(named).has_value();
        if (!logId || !logExists) {
            if (!logId && beforeRegister) beforeRegister(named, logExists);
            RegisterLocked(sourceName, named);
            logId = sourceLog();
        }
    } else if (!logId) {
        if (beforeRegister) beforeRegister(kApplicationLog, true);
        RegisterUnregisteredLocked(sourceName);
        logId = sourceLog();
    }
    if (!logId) Fail(kErrorInternalError, "the source is not registered after its registration");
    return *logId;
}

// May delete the log's oldest entries, so it comes before the record number
// is read.
StoreConnection::EntryPlace StoreConnection::BeforeInsert(int64_t logId, int64_t entryBytes,
                                                          const LogState* known) {
    if (!limiter_) Fail(kErrorInternalError, "an append on a connection that reads only");
    const LogState state = openedVersion_ == kSchemaVersion ? limiter_->MakeRoom(logId, entryBytes, NowMicros(), known)
                                                            : limiter_->Read(logId);
    return {state.nextRecord, state.bytesBefore + entryBytes, state};
}

std::optional<unsigned> StoreConnection::DataVersion() {
    unsigned version = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
    return version;
}

std::optional<int64_t> StoreConnection::CachedLogOf(const std::string& sourceKey,
                                                   const std::optional<std::u16string_view>& named) const {
    if (cache_.sourceKey.empty() || cache_.sourceKey != sourceKey) return std::nullopt;
    if (named && (!cache_.logName || *cache_.logName != *named)) return std::nullopt;
    return cache_.sourceLog;
}

void StoreConnection::RememberAppend(const std::string& sourceKey, const std::optional<std::u16string_view>& named,
                                     int64_t logId, const EntryPlace& place, int64_t entryBytes, int64_t entryId) {
    cache_.sourceKey = sourceKey;
    cache_.sourceLog = logId;
    if (named) cache_.logName = std::u16string(*named);
    else cache_.logName.reset();
    cache_.stateLog = logId;
    cache_.state = place.log;
    cache_.state.usedBytes += entryBytes;
    cache_.state.nextRecord = place.recordNumber + 1;
    cache_.state.bytesBefore = place.bytesThrough;
    cache_.nextId = entryId + 1;
}

void StoreConnection::CheckAppendCache(std::optional<unsigned> lastAppendVersion) {
    // Another connection's commit, or a change of the WAL that may hide
    // one, moves the version on.
    if (!lastAppendVersion || DataVersion() != lastAppendVersion) cache_ = AppendCache{};
}

void StoreConnection::Run(sqlite3_stmt* stmt) {
    Statement statement(*this, stmt);
    statement.Step();
}

int StoreConnection::BusyHandler(void* connection, int count) {
    auto* c = static_cast<StoreConnection*>(connection);
    const Deadline now = Clock::now();
    if (count == 0) c->busySince_ = now;
    const Deadline deadline = c->deadline_ ? *c->deadline_ : c->busySince_ + g_callTimeout;
    if (now >= deadline) return 0;
    // Short sleeps first: a foreign lock is usually held briefly.
    static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25};
    const std::chrono::milliseconds pause(kPausesMs[std::min<std::size_t>(count, std::size(kPausesMs) - 1)]);
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    return 1;
}

int StoreConnection::WalHook(void* connection, sqlite3* /*db*/, const char* /*name*/, int frames) {
    auto* c = static_cast<StoreConnection*>(connection);
    // Fewer frames than before: the WAL started over since.
    if (frames < c->walFrames_) c->checkpointAt_ = std::min(c->checkpointAt_, kCheckpointFrames);
    c->walFrames_ = frames;
    return SQLITE_OK;
}

bool StoreConnection::CheckpointDue() const { return inlineCheckpoints_ && walFrames_ >= checkpointAt_; }

CheckpointResult StoreConnection::Checkpoint(CheckpointMode mode) {
    CheckpointResult result;
    int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_PASSIVE, &result.walFrames,
                                       &result.checkpointedFrames);
    // A passive checkpoint never waits, but under a steady stream of commits
    // it never catches up either. A restarting one then holds writers back
    // only while it copies what was committed meanwhile; the next commit
    // starts the WAL from its beginning.
    if (rc == SQLITE_OK && mode != CheckpointMode::kPassive)
        rc = sqlite3_wal_checkpoint_v2(db_, "main",
                                       mode == CheckpointMode::kRestart ? SQLITE_CHECKPOINT_RESTART
                                                                        : SQLITE_CHECKPOINT_TRUNCATE,
                                       &result.walFrames, &result.checkpointedFrames);
    if (rc == SQLITE_BUSY) {
        result.busy = true;
    } else if (rc != SQLITE_OK) {
        FailSqlite(rc, "checkpoint");
    }
    // The next is due when as many frames again have been written.
    walFrames_ = std::max(result.walFrames, 0);
    checkpointAt_ = walFrames_ + kCheckpointFrames;
    return result;
}

void StoreConnection::CheckpointIfDue() noexcept {
    if (!CheckpointDue()) return;
    try {
        Checkpoint(CheckpointMode::kPassive);
    } catch (...) {
        checkpointAt_ = walFrames_ + kCheckpointFrames;
    }
}

void StoreConnection::AppendLocked(int64_t logId, const std::string& sourceBlob, const std::string& sourceKey,
                                   const std::string& messageBlob, int64_t processId, int64_t userId) {
    const EntryPlace place =
        BeforeInsert(logId, EntryBytes(sourceBlob.size(), sourceKey.size(), messageBlob.size(), hostName_.size()));
    Statement insert(*this, insertEntry_);
    insert.Bind(1, logId).Bind(2, place.recordNumber).Bind(3, NowMicros());
    insert.BindUncopied(4, sourceBlob).BindUncopied(5, sourceKey);
    insert.Bind(6, int64_t{kInformationType}).BindUncopied(7, messageBlob);
    insert.Bind(8, processId).Bind(9, userId).BindText(10, hostName_);
    insert.Bind(11, place.bytesThrough);
    insert.Step();
}

// Inside a write transaction, when the item needs a new source (and maybe a
// new log): the writer must be allowed to register, and the caps leave room.
void StoreConnection::CheckMayRegister(const BatchItem& item, const std::u16string& logName,
                                       const RegistrationLimits& limits) {
    if (!item.mayRegister) Fail(kErrorAccessDenied, "this user may not register event sources or logs");
    auto count = [this](const char* sql) {
        Statement s(*this, Prepare(sql));
        return s.Step() ? s.Int(0) : 0;
    };
    if (limits.maxSources > 0 && count("SELECT count(*) FROM sources") >= limits.maxSources)
        Fail(kErrorNotEnoughQuota, "the store holds the most event sources it may hold");
    if (limits.maxLogs > 0 && !FindLogId(logName) && count("SELECT count(*) FROM logs") >= limits.maxLogs)
        Fail(kErrorNotEnoughQuota, "the store holds the most logs it may hold");
}

void StoreConnection::WriteBatch(std::vector<BatchItem>& items, const RegistrationLimits& limits) {
    WriteTransaction txn(*this);
    for (BatchItem& item : items) {
        Run(savepoint_);
        try {
            CheckSourceName(item.sourceName);
            const std::string sourceKey = ToBlob(FoldName(item.sourceName));
            if (item.kind == BatchItem::Kind::kRegister) {
                const std::u16string logName = EffectiveLogName(item.text);
                bool registered;
                {
                    Statement find(*this, findSource_);
                    find.Bind(1, sourceKey);
                    registered = find.Step();
                }
                if (!registered) {
                    if (!FindLogId(logName)) CheckNewLogName(logName);
                    CheckMayRegister(item, logName, limits);
                }
                cache_ = AppendCache{};
                RegisterLocked(item.sourceName, logName);
            } else {
                CheckMessage(item.text);
                if (!item.writerId.empty()) {
                    // Sent again after its answer was lost: stored already.
                    Statement last(*this, Prepare("SELECT sequence FROM service_writers WHERE writer = ?1"));
                    last.Bind(1, item.writerId);
                    if (last.Step() && static_cast<uint64_t>(last.Int(0)) == item.sequence) {
                        item.result = 0;
                        Run(release_);
                        continue;
                    }
                }
                // The same decision as the library's own appends, with this
                // client's right to register checked first.
                const int64_t changesBefore = sqlite3_total_changes64(db_);
                const std::optional<std::u16string_view> named =
                    item.logName ? std::optional<std::u16string_view>(*item.logName) : std::nullopt;
                // As for the library's appends: the source's log, the log's
                // state and the next entry id as the last append left them,
                // while nothing but this connection's appends wrote since.
                const std::optional<int64_t> cached = CachedLogOf(sourceKey, named);
                const int64_t logId = cached ? *cached
                                             : ResolveLogLocked(item.sourceName, sourceKey, named,
                                                               [&](const std::u16string& logName, bool logExists) {
                                                                   if (!logExists) CheckNewLogName(logName);
                                                                   CheckMayRegister(item, logName, limits);
                                                               });
                if (sqlite3_total_changes64(db_) != changesBefore) {
                    // The registration stays even when the entry is then refused.
                    cache_ = AppendCache{};
                    Run(release_);
                    Run(savepoint_);
                }
                // Within the log's limits, as every other append.
                const std::string sourceBlob = ToBlob(item.sourceName);
                const std::string messageBlob = ToBlob(item.text);
                const int64_t entryBytes =
                    EntryBytes(sourceBlob.size(), sourceKey.size(), messageBlob.size(), hostName_.size());
                const EntryPlace place =
                    BeforeInsert(logId, entryBytes, cache_.stateLog == logId ? &cache_.state : nullptr);
                int64_t entryId;
                {
                    Statement insert(*this, insertEntry_);
                    insert.Bind(1, logId).Bind(2, place.recordNumber).Bind(3, NowMicros());
                    insert.BindUncopied(4, sourceBlob).BindUncopied(5, sourceKey);
                    insert.Bind(6, int64_t{kInformationType}).BindUncopied(7, messageBlob);
                    insert.Bind(8, item.processId).Bind(9, item.userId).BindText(10, hostName_);
                    insert.Bind(11, place.bytesThrough);
                    if (cache_.nextId != 0) insert.Bind(12, cache_.nextId);
                    insert.Step();
                    entryId = sqlite3_last_insert_rowid(db_);
                }
                if (!item.writerId.empty()) {
                    Statement record(*this, Prepare(
                        "INSERT INTO service_writers(writer, sequence, time_us) VALUES(?1, ?2, ?3)"
                        " ON CONFLICT(writer) DO UPDATE SET sequence = excluded.sequence, time_us = excluded.time_us"));
                    record.Bind(1, item.writerId).Bind(2, static_cast<int64_t>(item.sequence)).Bind(3, NowMicros());
                    record.Step();
                }
                RememberAppend(sourceKey, named, logId, place, entryBytes, entryId);
            }
            item.result = 0;
        } catch (...) {
            // What a failed item did is taken back, and what the cache says
            // may no longer be so.
            cache_ = AppendCache{};
            // Some failures (a full disk, out of memory) make SQLite roll the
            // whole transaction back: then the batch fails as a whole.
            if (sqlite3_get_autocommit(db_)) throw;
            item.result = CodeOfCurrentException();
            Run(rollbackTo_);
        }
        Run(release_);
    }
    txn.Commit();
    // What the appends learnt holds until another connection commits.
    cacheVersion_ = DataVersion();
}

void StoreConnection::PrepareWriteRecords() {
    WriteTransaction txn(*this);
    Exec("CREATE TABLE IF NOT EXISTS service_writers(writer BLOB PRIMARY KEY, sequence INTEGER NOT NULL,"
         " time_us INTEGER NOT NULL) WITHOUT ROWID");
    txn.Commit();
}

void StoreConnection::ForgetWritersBefore(int64_t timeMicros) {
    WriteTransaction txn(*this);
    Statement forget(*this, Prepare("DELETE FROM service_writers WHERE time_us < ?1"));
    forget.Bind(1, timeMicros);
    forget.Step();
    txn.Commit();
}

void StoreConnection::SetFreeSpaceForTest(std::optional<int64_t> freeBytes, int64_t fileSystemBytes) {
    limiter_->SetFreeSpaceForTest(freeBytes, fileSystemBytes);
}

std::optional<LogLimits> StoreConnection::LimitsOf(const std::u16string& logName) {
    const std::optional<int64_t> logId = FindLogId(logName);
    if (!logId) return std::nullopt;
    if (openedVersion_ < 2) return LogLimits{};  // a version 1 store read as it is has the defaults
    Statement find(*this, Prepare("SELECT max_size_bytes, retention_seconds FROM logs WHERE id = ?1"));
    find.Bind(1, *logId);
    if (!find.Step()) return std::nullopt;
    return LogLimits{find.Int(0), find.Int(1)};
}

}  // namespace scribon::platform::posix
