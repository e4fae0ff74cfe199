#include "platform/posix/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/eventlog_rules.h"

namespace scribon::platform::posix {

namespace {

int DefaultOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Names and messages are stored as UTF-16LE blobs: exact units, whatever they hold.
std::string ToBlob(const std::u16string& text) {
    std::string bytes(text.size() * 2, '\0');
    if constexpr (kLittleEndian) {
        // The units' own bytes are already UTF-16LE.
        if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
        }
    }
    return bytes;
}

std::u16string FromBlob(const void* data, int size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::u16string text(static_cast<std::size_t>(size) / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return text;
}

int64_t NowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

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

// mkdir -p; the directories made are private to the user.
void MakeDirectories(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) Fail(kErrorEventLogCantStart, "not a directory: " + path);
        return;
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
    if (g_storeCalls.mkdirCall(path.c_str(), 0700) != 0 && errno != EEXIST)
        FailErrno(errno, "cannot create the store directory " + path);
}

const char* const kSchema[] = {
    "CREATE TABLE logs("
    " id INTEGER PRIMARY KEY,"
    " name BLOB NOT NULL,"
    " name_key BLOB NOT NULL UNIQUE,"
    " next_record INTEGER NOT NULL DEFAULT 1,"
    " created_us INTEGER NOT NULL)",
    "CREATE TABLE sources("
    " id INTEGER PRIMARY KEY,"
    " name BLOB NOT NULL,"
    " name_key BLOB NOT NULL UNIQUE,"
    " log_id INTEGER NOT NULL REFERENCES logs(id),"
    " created_us INTEGER NOT NULL)",
    "CREATE INDEX sources_log ON sources(log_id)",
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
    " UNIQUE(log_id, record_number))",
};

#define SCRIBON_QUERY_SQL(order)                                                                          \
    "SELECT e.id, e.record_number, e.time_us, l.name, e.source, e.type, e.event_id, e.category, e.message," \
    " e.pid, e.uid, e.host"                                                                                 \
    " FROM entries e JOIN logs l ON l.id = e.log_id"                                                        \
    " WHERE (?1 IS NULL OR l.name_key = ?1) AND (?2 IS NULL OR e.source_key = ?2)"                          \
    " AND (?3 IS NULL OR e.time_us >= ?3) AND (?4 IS NULL OR e.time_us <= ?4)"                              \
    " AND e.id > coalesce(?5, 0) AND (?6 IS NULL OR e.record_number = ?6)"                                  \
    " ORDER BY e.id " order
const char* const kQuerySqlOldestFirst = SCRIBON_QUERY_SQL("ASC");
const char* const kQuerySqlNewestFirst = SCRIBON_QUERY_SQL("DESC");
#undef SCRIBON_QUERY_SQL

// The next record number of a log: one past its newest entry, read from the
// (log_id, record_number) index, and never below logs.next_record, which
// keeps the count across a clear. An append thus writes no page of logs.
#define SCRIBON_NEXT_RECORD_SQL(log)                                                                     \
    "max(next_record, coalesce((SELECT max(record_number) + 1 FROM entries WHERE log_id = " log "), 1))"
const char* const kNextRecordSql = "SELECT " SCRIBON_NEXT_RECORD_SQL("?1") " FROM logs WHERE id = ?1";
const char* const kKeepNextRecordSql = "UPDATE logs SET next_record = " SCRIBON_NEXT_RECORD_SQL("?1") " WHERE id = ?1";
const char* const kLogsSql = "SELECT l.name, " SCRIBON_NEXT_RECORD_SQL("l.id") ", count(e.id), min(e.time_us),"
                             " max(e.time_us) FROM logs l LEFT JOIN entries e ON e.log_id = l.id GROUP BY l.id ORDER BY l.id";
#undef SCRIBON_NEXT_RECORD_SQL

}  // namespace

StoreCalls DefaultStoreCalls() { return {sqlite3_open_v2, sqlite3_exec, sqlite3_step, ::mkdir, DefaultOpen}; }
StoreCalls g_storeCalls = DefaultStoreCalls();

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
    Statement& BindText(int index, const std::string& text) {
        Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    // True while a row is available.
    bool Step() {
        int rc = g_storeCalls.sqliteStep(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        connection_.FailSqlite(rc, sqlite3_sql(stmt_));
    }
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool IsNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::u16string Text16(int column) const {
        const void* data = sqlite3_column_blob(stmt_, column);
        return FromBlob(data, sqlite3_column_bytes(stmt_, column));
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

// Writers take the store in turn: a blocking lock on the lock file, held
// around BEGIN IMMEDIATE ... COMMIT. Waiting on the kernel lock queues
// writers without SQLite's sleep-and-poll busy handler.
class StoreConnection::WriteTransaction {
public:
    explicit WriteTransaction(StoreConnection& connection) : connection_(connection) {
        while (::flock(connection_.lockFd_, LOCK_EX) != 0) {
            if (errno != EINTR) FailErrno(errno, "cannot lock " + connection_.directory_ + "/" + kLockFileName);
        }
        try {
            connection_.Exec("BEGIN IMMEDIATE");
        } catch (...) {
            ::flock(connection_.lockFd_, LOCK_UN);
            throw;
        }
    }
    void Commit() {
        connection_.Exec("COMMIT");
        committed_ = true;
    }
    ~WriteTransaction() {
        if (!committed_ && !sqlite3_get_autocommit(connection_.db_))
            sqlite3_exec(connection_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
        ::flock(connection_.lockFd_, LOCK_UN);
    }

private:
    StoreConnection& connection_;
    bool committed_ = false;
};

std::unique_ptr<StoreConnection> StoreConnection::Open(const std::string& directory, OpenMode mode) {
    std::unique_ptr<StoreConnection> c(new StoreConnection());
    c->directory_ = directory;
    c->databasePath_ = directory + "/" + kDatabaseFileName;
    const std::string lockPath = directory + "/" + kLockFileName;
    const bool write = mode == OpenMode::kReadWrite;

    // Readers never take the writers' lock, so a user who may read the
    // store but not its lock file can still query it.
    if (write) {
        MakeDirectories(directory);
        c->lockFd_ = g_storeCalls.openCall(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (c->lockFd_ < 0) FailErrno(errno, "cannot open " + lockPath);
    }

    struct stat st;
    if (::stat(c->databasePath_.c_str(), &st) != 0) {
        if (errno != ENOENT) FailErrno(errno, "cannot read " + c->databasePath_);
        if (!write) Fail(kErrorNotFound, "no event-log store at " + directory);
        c->CreateDatabase();
        if (::stat(c->databasePath_.c_str(), &st) != 0) FailErrno(errno, "cannot read " + c->databasePath_);
    }
    // A store is always renamed into place complete, so an empty file lost its contents.
    if (st.st_size == 0) Fail(kErrorEventLogFileCorrupt, "the store file is empty: " + c->databasePath_);
    c->device_ = st.st_dev;
    c->inode_ = st.st_ino;

    int flags = (write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    int rc = g_storeCalls.sqliteOpen(c->databasePath_.c_str(), &c->db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (!write && c->db_) c->ExplainReadFailure();
        c->FailSqlite(rc, "cannot open the store");
    }
    sqlite3_extended_result_codes(c->db_, 1);
    // SQLite falls back to read-only when the file is not writable.
    if (write && sqlite3_db_readonly(c->db_, "main") == 1)
        Fail(kErrorAccessDenied, "the store is read-only for this user: " + c->databasePath_);

    // Only foreign programs holding SQLite's lock are waited for here; our
    // own writers queue on the lock file.
    sqlite3_busy_timeout(c->db_, 10000);
    bool isStore;
    try {
        Statement appId(*c, c->Prepare("PRAGMA application_id"));
        isStore = appId.Step() && appId.Int(0) == kStoreApplicationId;
    } catch (const EventLogError&) {
        if (!write) c->ExplainReadFailure();
        throw;
    }
    if (!isStore) Fail(kErrorEventLogFileCorrupt, "not an event-log store: " + c->databasePath_);
    int64_t version = c->SchemaVersion();
    if (version != kSchemaVersion)
        Fail(kErrorEventLogFileCorrupt,
             "unknown store schema version " + std::to_string(version) + ": " + c->databasePath_);
    c->Exec("PRAGMA synchronous=NORMAL");
    if (write) {
        // Keep the -wal and -shm files when the last writer closes, so that a
        // user who may read but not create files there can still read the
        // store; bound what the kept -wal holds on to.
        int persist = 1;
        sqlite3_file_control(c->db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        c->Exec("PRAGMA journal_size_limit=4194304");
    }

    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) c->hostName_ = host;
    c->processId_ = ::getpid();

    c->findLog_ = c->Prepare("SELECT id FROM logs WHERE name_key = ?1");
    c->findSource_ = c->Prepare("SELECT log_id FROM sources WHERE name_key = ?1");
    c->nextRecord_ = c->Prepare(kNextRecordSql);
    c->insertEntry_ = c->Prepare(
        "INSERT INTO entries(log_id, record_number, time_us, source, source_key, type, event_id, category, message, pid,"
        " uid, host) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, 0, ?7, ?8, ?9, ?10)");
    return c;
}

// Builds a new store beside the final path and renames it into place, so
// that no process ever sees a half-made store. The lock file keeps two
// creators apart.
void StoreConnection::CreateDatabase() {
    while (::flock(lockFd_, LOCK_EX) != 0)
        if (errno != EINTR) FailErrno(errno, "cannot lock the store");
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{lockFd_};

    struct stat st;
    if (::stat(databasePath_.c_str(), &st) == 0) return;  // another process made it meanwhile
    const std::string tempPath = directory_ + "/.eventlog.db.new";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tempPath + suffix).c_str());

    int rc = g_storeCalls.sqliteOpen(tempPath.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
    try {
        if (rc != SQLITE_OK) FailSqlite(rc, "cannot create the store");
        sqlite3_extended_result_codes(db_, 1);
        Exec("PRAGMA journal_mode=WAL");
        Exec("BEGIN");
        for (const char* sql : kSchema) Exec(sql);
        Exec(("PRAGMA application_id=" + std::to_string(kStoreApplicationId)).c_str());
        Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        // Every store holds the standard logs, each with a source of its own name.
        int64_t now = NowMicros();
        for (const auto& name : {kApplicationLog, kSystemLog}) {
            Statement log(*this, Prepare("INSERT INTO logs(name, name_key, created_us) VALUES(?1, ?2, ?3)"));
            log.Bind(1, ToBlob(name)).Bind(2, ToBlob(FoldName(name))).Bind(3, now);
            log.Step();
            Statement source(*this, Prepare("INSERT INTO sources(name, name_key, log_id, created_us)"
                                            " VALUES(?1, ?2, last_insert_rowid(), ?3)"));
            source.Bind(1, ToBlob(name)).Bind(2, ToBlob(FoldName(name))).Bind(3, now);
            source.Step();
        }
        Exec("COMMIT");
    } catch (...) {
        FinalizeStatements();
        sqlite3_close(db_);
        db_ = nullptr;
        ::unlink(tempPath.c_str());
        throw;
    }
    FinalizeStatements();
    // Closing the last connection checkpoints the WAL into the file.
    rc = sqlite3_close(db_);
    db_ = nullptr;
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = rc == SQLITE_OK && fd >= 0 && ::fsync(fd) == 0;
    int syncErrno = errno;
    if (fd >= 0) ::close(fd);
    // A -wal or -shm left by a store that was removed (writers keep them)
    // would be replayed onto the new one.
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((databasePath_ + suffix).c_str());
    if (!synced || ::rename(tempPath.c_str(), databasePath_.c_str()) != 0) {
        int err = synced ? errno : syncErrno;
        ::unlink(tempPath.c_str());
        FailErrno(err, "cannot create the store " + databasePath_);
    }
}

StoreConnection::~StoreConnection() {
    FinalizeStatements();
    if (db_) sqlite3_close(db_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool StoreConnection::StillCurrent() const {
    struct stat st;
    return ::stat(databasePath_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

sqlite3_stmt* StoreConnection::Prepare(const char* sql) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) FailSqlite(rc, sql);
    statements_.emplace(sql, stmt);
    return stmt;
}

void StoreConnection::FinalizeStatements() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
}

void StoreConnection::Exec(const char* sql) {
    int rc = g_storeCalls.sqliteExec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) FailSqlite(rc, sql);
}

void StoreConnection::FailSqlite(int rc, const char* what) {
    int err = db_ ? sqlite3_system_errno(db_) : 0;
    std::string detail = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    Fail(TranslateSqliteError(rc, err), std::string(what) + ": " + detail + " (" + databasePath_ + ")");
}

// The first read of a read-only connection failed: say why in the terms of
// the store rather than of the SQL statement.
void StoreConnection::ExplainReadFailure() {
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

void StoreConnection::RegisterSource(const std::u16string& sourceName, const std::u16string& logName) {
    CheckSourceName(sourceName);
    WriteTransaction txn(*this);
    RegisterLocked(sourceName, EffectiveLogName(logName));
    txn.Commit();
}

// Inside a write transaction. logName is the effective name.
void StoreConnection::RegisterLocked(const std::u16string& sourceName, const std::u16string& logName) {
    const std::string sourceKey = ToBlob(FoldName(sourceName));
    const std::string logKey = ToBlob(FoldName(logName));
    std::optional<int64_t> logId = FindLogId(logName);
    // A name that can never be a log is refused as such, whatever else is registered.
    if (!logId) CheckNewLogName(logName);
    {
        Statement find(*this, findSource_);
        find.Bind(1, sourceKey);
        if (find.Step()) {
            if (logId && find.Int(0) == *logId) return;  // already registered there: nothing to do
            Fail(kErrorAlreadyExists, "the source " + ToUtf8(sourceName) + " is registered with another log");
        }
    }
    const int64_t now = NowMicros();
    if (!logId) {
        {
            Statement all(*this, Prepare("SELECT name FROM logs"));
            while (all.Step()) {
                std::u16string existing = all.Text16(0);
                if (SameSignificantLogName(existing, logName))
                    Fail(kErrorInvalidName, "the first 8 characters of the log name " + ToUtf8(logName) +
                                                " match those of the log " + ToUtf8(existing));
            }
        }
        {
            // The new log registers a source of its own name, which must be free.
            Statement taken(*this, findSource_);
            taken.Bind(1, logKey);
            if (taken.Step()) Fail(kErrorAlreadyExists, "the log name " + ToUtf8(logName) + " is taken by a source");
        }
        Statement insertLog(*this, Prepare("INSERT INTO logs(name, name_key, created_us) VALUES(?1, ?2, ?3)"));
        insertLog.Bind(1, ToBlob(logName)).Bind(2, logKey).Bind(3, now);
        insertLog.Step();
        logId = sqlite3_last_insert_rowid(db_);
        Statement ownSource(*this, Prepare("INSERT INTO sources(name, name_key, log_id, created_us) VALUES(?1, ?2, ?3, ?4)"));
        ownSource.Bind(1, ToBlob(logName)).Bind(2, logKey).Bind(3, *logId).Bind(4, now);
        ownSource.Step();
        if (sourceKey == logKey) return;
    }
    Statement insert(*this, Prepare("INSERT INTO sources(name, name_key, log_id, created_us) VALUES(?1, ?2, ?3, ?4)"));
    insert.Bind(1, ToBlob(sourceName)).Bind(2, sourceKey).Bind(3, *logId).Bind(4, now);
    insert.Step();
}

void StoreConnection::AppendEntry(const std::u16string& sourceName, const std::u16string& message) {
    CheckSourceName(sourceName);
    CheckMessage(message);
    const std::string sourceBlob = ToBlob(sourceName);
    const std::string sourceKey = ToBlob(FoldName(sourceName));
    const std::string messageBlob = ToBlob(message);

    WriteTransaction txn(*this);
    int64_t logId;
    {
        Statement find(*this, findSource_);
        find.Bind(1, sourceKey);
        logId = find.Step() ? find.Int(0) : -1;
    }
    if (logId < 0) {
        // An unregistered source is registered with "Application" first.
        RegisterLocked(sourceName, kApplicationLog);
        logId = *FindLogId(kApplicationLog);
    }
    int64_t recordNumber;
    {
        Statement next(*this, nextRecord_);
        next.Bind(1, logId);
        if (!next.Step()) Fail(kErrorEventLogFileCorrupt, "the source's log is missing from the store");
        recordNumber = next.Int(0);
    }
    {
        Statement insert(*this, insertEntry_);
        insert.Bind(1, logId).Bind(2, recordNumber).Bind(3, NowMicros());
        insert.BindUncopied(4, sourceBlob).BindUncopied(5, sourceKey);
        insert.Bind(6, int64_t{kInformationType}).BindUncopied(7, messageBlob);
        insert.Bind(8, int64_t{processId_}).Bind(9, int64_t{::getuid()}).BindText(10, hostName_);
        insert.Step();
    }
    txn.Commit();
}

std::vector<LogSummary> StoreConnection::Logs() {
    std::vector<LogSummary> logs;
    Statement all(*this, Prepare(kLogsSql));
    while (all.Step()) {
        LogSummary log;
        log.name = all.Text16(0);
        log.nextRecord = all.Int(1);
        log.entryCount = all.Int(2);
        if (!all.IsNull(3)) log.firstMicros = all.Int(3);
        if (!all.IsNull(4)) log.lastMicros = all.Int(4);
        logs.push_back(std::move(log));
    }
    return logs;
}

std::vector<SourceSummary> StoreConnection::Sources(const std::optional<std::u16string>& logName) {
    std::vector<SourceSummary> sources;
    Statement all(*this, Prepare("SELECT s.name, l.name FROM sources s JOIN logs l ON l.id = s.log_id"
                                 " WHERE ?1 IS NULL OR l.name_key = ?1 ORDER BY l.id, s.id"));
    if (logName) all.Bind(1, ToBlob(FoldName(EffectiveLogName(*logName))));
    while (all.Step()) sources.push_back({all.Text16(0), all.Text16(1)});
    return sources;
}

void StoreConnection::QueryEntries(const EntryFilter& filter, const std::function<bool(const Entry&)>& visit) {
    if (filter.newest && *filter.newest <= 0) return;
    const bool descending = filter.newest.has_value() || filter.newestFirst;
    // Every filter is a bound parameter; a NULL parameter does not filter.
    Statement query(*this, Prepare(descending ? kQuerySqlNewestFirst : kQuerySqlOldestFirst));
    if (filter.logName) query.Bind(1, ToBlob(FoldName(EffectiveLogName(*filter.logName))));
    if (filter.sourceName) query.Bind(2, ToBlob(FoldName(*filter.sourceName)));
    if (filter.sinceMicros) query.Bind(3, *filter.sinceMicros);
    if (filter.untilMicros) query.Bind(4, *filter.untilMicros);
    if (filter.afterId) query.Bind(5, *filter.afterId);
    if (filter.recordNumber) query.Bind(6, *filter.recordNumber);

    std::vector<Entry> newest;
    int64_t visited = 0;
    while (query.Step()) {
        Entry e;
        e.id = query.Int(0);
        e.recordNumber = query.Int(1);
        e.timeMicros = query.Int(2);
        e.logName = query.Text16(3);
        e.sourceName = query.Text16(4);
        e.type = static_cast<int32_t>(query.Int(5));
        e.eventId = static_cast<int32_t>(query.Int(6));
        e.category = static_cast<int32_t>(query.Int(7));
        e.message = query.Text16(8);
        e.processId = query.Int(9);
        e.userId = query.Int(10);
        e.hostName = query.Utf8(11);
        if (filter.messageContains && e.message.find(*filter.messageContains) == std::u16string::npos) continue;
        ++visited;
        if (!filter.newest || filter.newestFirst) {
            if (!visit(e) || (filter.newest && visited >= *filter.newest)) return;
            continue;
        }
        newest.push_back(std::move(e));
        if (visited >= *filter.newest) break;
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it)
        if (!visit(*it)) return;
}

int64_t StoreConnection::RequireLogId(const std::u16string& logName) {
    auto id = FindLogId(logName);
    if (!id) Fail(kErrorNotFound, "no such log: " + ToUtf8(EffectiveLogName(logName)));
    return *id;
}

int64_t StoreConnection::ClearLog(const std::u16string& logName) {
    WriteTransaction txn(*this);
    const int64_t logId = RequireLogId(logName);
    {
        // The entries hold the count; logs keeps it, so record numbers keep increasing.
        Statement keep(*this, Prepare(kKeepNextRecordSql));
        keep.Bind(1, logId);
        keep.Step();
    }
    Statement clear(*this, Prepare("DELETE FROM entries WHERE log_id = ?1"));
    clear.Bind(1, logId);
    clear.Step();
    int64_t removed = sqlite3_changes64(db_);
    txn.Commit();
    return removed;
}

std::u16string StoreConnection::RemoveSource(const std::u16string& sourceName) {
    WriteTransaction txn(*this);
    std::u16string logName;
    {
        Statement find(*this, Prepare("SELECT l.name FROM sources s JOIN logs l ON l.id = s.log_id WHERE s.name_key = ?1"));
        find.Bind(1, ToBlob(FoldName(sourceName)));
        if (!find.Step()) Fail(kErrorNotFound, "no such source: " + ToUtf8(sourceName));
        logName = find.Text16(0);
    }
    // Entries keep the source's name, as they do in the Windows event log.
    Statement remove(*this, Prepare("DELETE FROM sources WHERE name_key = ?1"));
    remove.Bind(1, ToBlob(FoldName(sourceName)));
    remove.Step();
    txn.Commit();
    return logName;
}

int64_t StoreConnection::RemoveLog(const std::u16string& logName) {
    WriteTransaction txn(*this);
    const int64_t logId = RequireLogId(logName);
    Statement entries(*this, Prepare("DELETE FROM entries WHERE log_id = ?1"));
    entries.Bind(1, logId);
    entries.Step();
    int64_t removed = sqlite3_changes64(db_);
    Statement sources(*this, Prepare("DELETE FROM sources WHERE log_id = ?1"));
    sources.Bind(1, logId);
    sources.Step();
    Statement log(*this, Prepare("DELETE FROM logs WHERE id = ?1"));
    log.Bind(1, logId);
    log.Step();
    txn.Commit();
    return removed;
}

}  // namespace scribon::platform::posix
