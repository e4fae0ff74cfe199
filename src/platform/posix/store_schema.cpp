// The store's schema, and the making of a new store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/store.h"
#include "platform/posix/store_calls.h"
#include "platform/posix/store_internal.h"

namespace scribon::platform::posix {

namespace {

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

}  // namespace

// Builds a new store beside the final path and renames it into place, so
// that no process ever sees a half-made store. The lock file keeps two
// creators apart.
void StoreConnection::CreateDatabase() {
    while (g_storeCalls.lockFile(lockFd_, LOCK_EX) != 0)
        if (errno != EINTR) FailErrno(errno, "cannot lock the store");
    struct Unlock {
        int fd;
        ~Unlock() { g_storeCalls.lockFile(fd, LOCK_UN); }
    } unlock{lockFd_};

    struct stat st;
    if (g_storeCalls.statPath(databasePath_.c_str(), &st) == 0) return;  // another process made it meanwhile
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
        g_storeCalls.sqliteClose(db_);
        db_ = nullptr;
        ::unlink(tempPath.c_str());
        throw;
    }
    FinalizeStatements();
    // Closing the last connection checkpoints the WAL into the file.
    rc = g_storeCalls.sqliteClose(db_);
    db_ = nullptr;
    if (rc != SQLITE_OK) {
        ::unlink(tempPath.c_str());
        Fail(TranslateSqliteError(rc, 0), "cannot write the new store " + tempPath + ": " + sqlite3_errstr(rc));
    }
    int fd = g_storeCalls.openFile(tempPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    const bool synced = fd >= 0 && g_storeCalls.syncFile(fd) == 0;
    const int syncErrno = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        ::unlink(tempPath.c_str());
        FailErrno(syncErrno, "cannot write the new store " + tempPath);
    }
    // A -wal or -shm left by a store that was removed (writers keep them)
    // would be replayed onto the new one.
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((databasePath_ + suffix).c_str());
    if (g_storeCalls.renamePath(tempPath.c_str(), databasePath_.c_str()) != 0) {
        const int err = errno;
        ::unlink(tempPath.c_str());
        FailErrno(err, "cannot create the store " + databasePath_);
    }
}

}  // namespace scribon::platform::posix
