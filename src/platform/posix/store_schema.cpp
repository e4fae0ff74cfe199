// The store's schema, and the making of a new store.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/store.h"
#include "platform/posix/store_calls.h"
#include "platform/posix/log_limits.h"
#include "platform/posix/store_internal.h"
#include "platform/text.h"

namespace scribon::platform::posix {

namespace {

static_assert(kDefaultLogMaxSizeBytes == 20971520 && kRetentionOverwriteAsNeeded == 0,
              "the column defaults of logs say the same");

// One row: what identifies this store (as version 2 made it; version 4
// added id_floor).
const char* const kCreateStoreSql =
    "CREATE TABLE store("
    " id INTEGER PRIMARY KEY CHECK(id = 1),"
    " store_id TEXT NOT NULL,"
    " created_us INTEGER NOT NULL)";
const char* const kAddIdFloorSql = "ALTER TABLE store ADD COLUMN id_floor INTEGER NOT NULL DEFAULT 0";

// Version 5 (see kSchemaVersion). Names and messages are UTF-16LE blobs;
// *_key columns hold FoldName of the name, which lookups compare.
const char* const kSchema[] = {
    kCreateStoreSql,
    kAddIdFloorSql,
    "CREATE TABLE logs("
    " id INTEGER PRIMARY KEY,"
    " name BLOB NOT NULL,"
    " name_key BLOB NOT NULL UNIQUE,"
    " next_record INTEGER NOT NULL DEFAULT 1,"
    " created_us INTEGER NOT NULL,"
    " max_size_bytes INTEGER NOT NULL DEFAULT 20971520,"
    " retention_seconds INTEGER NOT NULL DEFAULT 0,"
    " deleted_bytes INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE sources("
    " id INTEGER PRIMARY KEY,"
    " name BLOB NOT NULL,"
    " name_key BLOB NOT NULL UNIQUE,"
    " log_id INTEGER NOT NULL REFERENCES logs(id),"
    " created_us INTEGER NOT NULL)",
    "CREATE INDEX sources_log ON sources(log_id)",
    kCreateEntriesSql,
    kAddBytesThroughSql,
    kEntriesIdFloorSql,
    kInsertStoreIdSql,
};

}  // namespace

// Builds a new store beside the final path and renames it into place, so
// that no process ever sees a half-made store. The lock file keeps two
// creators apart.
void StoreConnection::CreateDatabase() {
    lock_->Acquire(CallDeadline());
    struct Unlock {
        WriterLock& lock;
        ~Unlock() { lock.Release(); }
    } unlock{*lock_};

    struct stat st;
    if (g_storeCalls.lstatPath(databasePath_.c_str(), &st) == 0) return;  // another process made it meanwhile
    const std::string tempPath = directory_ + "/.eventlog.db.new";
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((tempPath + suffix).c_str());

    // Made here, new and not through a link, with the options' mode (SQLite
    // would make it 0644 less the umask); SQLite gives its -wal and -shm
    // the same mode.
    {
        const int fd = g_storeCalls.openFile(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             options_.fileMode);
        if (fd < 0) FailErrno(errno, "cannot create " + tempPath);
        const bool owned = (options_.group == static_cast<gid_t>(-1) || ::fchown(fd, static_cast<uid_t>(-1), options_.group) == 0) &&
                           ::fchmod(fd, options_.fileMode) == 0;
        const int err = errno;
        ::close(fd);
        if (!owned) {
            ::unlink(tempPath.c_str());
            FailErrno(err, "cannot set the owner and mode of " + tempPath);
        }
    }
    int rc = g_storeCalls.sqliteOpen(tempPath.c_str(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    try {
        if (rc != SQLITE_OK) FailSqlite(rc, "cannot create the store");
        sqlite3_extended_result_codes(db_, 1);
        // Before any table: lets a log's removed entries give their pages back.
        Exec("PRAGMA auto_vacuum=INCREMENTAL");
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

// Under the writers' lock, in one transaction: a store is either migrated
// whole or left as it was.
void StoreConnection::Migrate() {
    migrationNotes_.clear();
    WriteTransaction txn(*this);
    // Another writer may have migrated it while this one waited for the lock.
    const int64_t version = SchemaVersion();
    if (version == kSchemaVersion) {
        openedVersion_ = version;
        return;
    }
    if (version == 1) MigrateFrom1();
    if (version <= 2) MigrateFrom2();
    if (version <= 3) MigrateFrom3();
    if (version <= 4) MigrateFrom4();
    // The notes a migration from version 1 wrote, now that the entries
    // table has its final form (their ids take the floor, their bytes count).
    insertEntry_ = Prepare(kInsertEntrySql);
    for (const auto& note : migrationNotes_) {
        const std::optional<int64_t> systemLog = FindLogId(kSystemLog);
        if (!systemLog) Fail(kErrorEventLogFileCorrupt, "the store has no System log: " + databasePath_);
        const std::u16string system = kSystemLog;
        AppendLocked(*systemLog, ToBlob(system), ToBlob(FoldName(system)), note);
    }
    migrationNotes_.clear();
    Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    txn.Commit();
    openedVersion_ = kSchemaVersion;
}

// Each log's running count of its entries' bytes, counted once here (the
// entries a migration from version 1 wrote to the System log included).
void StoreConnection::MigrateFrom2() {
    Exec("ALTER TABLE logs ADD COLUMN used_bytes INTEGER NOT NULL DEFAULT 0");
    Exec("UPDATE logs SET used_bytes = (SELECT coalesce(sum(" SCRIBON_ENTRY_BYTES_SQL "), 0) FROM entries"
         " WHERE log_id = logs.id)");
}

// Entry ids without AUTOINCREMENT: the table is made anew (its rows copied
// as they are), and the floor starts where AUTOINCREMENT's counter stood,
// so that no id handed out before is handed out again.
void StoreConnection::MigrateFrom3() {
    Exec(kAddIdFloorSql);
    Exec("UPDATE store SET id_floor = max(coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'entries'), 0),"
         " coalesce((SELECT max(id) FROM entries), 0))");
    std::string create = kCreateEntriesSql;
    create.replace(create.find("entries("), 8, "entries_v4(");
    Exec(create.c_str());
    Exec("INSERT INTO entries_v4 SELECT id, log_id, record_number, time_us, source, source_key, type, event_id,"
         " category, message, pid, uid, host FROM entries ORDER BY id");
    Exec("DROP TABLE entries");
    Exec("ALTER TABLE entries_v4 RENAME TO entries");
    Exec(kEntriesIdFloorSql);
}

// The running count without the logs page on every append: the entries
// kept have 0 as their total, and deleted_bytes starts at minus the log's
// count, so that each log's size stays what it was. No entry is rewritten.
void StoreConnection::MigrateFrom4() {
    Exec(kAddBytesThroughSql);
    Exec("ALTER TABLE logs RENAME COLUMN used_bytes TO deleted_bytes");
    Exec("UPDATE logs SET deleted_bytes = -deleted_bytes");
}

namespace {

// The key of a name under the current case table, and whether it changed.
struct Refolded {
    int64_t id;
    std::u16string name;
    std::string oldKey;
    std::string newKey;
    int64_t logId = 0;  // sources only
};

std::string Quoted(const std::u16string& name) { return "\"" + ToUtf8(name) + "\""; }

}  // namespace

void StoreConnection::MigrateFrom1() {
    // Entry ids: the table is made anew with AUTOINCREMENT (as version 2
    // had it). Its counter starts after the largest id kept.
    {
        std::string create = kCreateEntriesSql;
        create.replace(create.find("entries("), 8, "entries_v2(");
        create.replace(create.find("PRIMARY KEY,"), 12, "PRIMARY KEY AUTOINCREMENT,");
        Exec(create.c_str());
        Exec("INSERT INTO entries_v2 SELECT id, log_id, record_number, time_us, source, source_key, type, event_id,"
             " category, message, pid, uid, host FROM entries ORDER BY id");
        Exec("DROP TABLE entries");
        Exec("ALTER TABLE entries_v2 RENAME TO entries");
    }
    // Each log's size and retention settings, at their defaults.
    Exec("ALTER TABLE logs ADD COLUMN max_size_bytes INTEGER NOT NULL DEFAULT 20971520");
    Exec("ALTER TABLE logs ADD COLUMN retention_seconds INTEGER NOT NULL DEFAULT 0");
    Exec(kCreateStoreSql);
    Exec(kInsertStoreIdSql);

    // Name keys under the current case table. Names that now fold together
    // are merged; what was merged or dropped is written to the System log.
    std::vector<std::u16string> notes;
    std::vector<Refolded> logs;
    {
        Statement all(*this, Prepare("SELECT id, name, name_key FROM logs ORDER BY id"));
        while (all.Step()) {
            Refolded log{all.Int(0), all.Text16(1), all.Blob(2), {}};
            log.newKey = ToBlob(FoldName(log.name));
            logs.push_back(std::move(log));
        }
    }
    // A log's own source is the one whose key is the log's.
    std::set<int64_t> ownSources;
    {
        Statement own(*this, Prepare("SELECT s.id FROM sources s JOIN logs l ON l.id = s.log_id"
                                     " WHERE s.name_key = l.name_key"));
        while (own.Step()) ownSources.insert(own.Int(0));
    }
    std::map<std::string, const Refolded*> logByKey;  // the oldest log of each key
    std::set<int64_t> mergedLogs;
    for (const Refolded& log : logs) {
        auto [it, first] = logByKey.emplace(log.newKey, &log);
        if (first) continue;
        // A younger log with the same name now: its entries and sources go
        // to the older one, its entries numbered after the older's.
        const Refolded& into = *it->second;
        int64_t offset;
        {
            Statement next(*this, Prepare(kNextRecordSql));
            next.Bind(1, into.id);
            next.Step();
            offset = next.Int(0) - 1;
        }
        int64_t lastRecord;
        {
            Statement next(*this, Prepare(kNextRecordSql));
            next.Bind(1, log.id);
            next.Step();
            lastRecord = next.Int(0) - 1 + offset;
        }
        Statement move(*this, Prepare("UPDATE entries SET log_id = ?1, record_number = record_number + ?2"
                                      " WHERE log_id = ?3"));
        move.Bind(1, into.id).Bind(2, offset).Bind(3, log.id);
        move.Step();
        const int64_t moved = sqlite3_changes64(db_);
        Statement keep(*this, Prepare("UPDATE logs SET next_record = ?2 + 1 WHERE id = ?1 AND next_record <= ?2"));
        keep.Bind(1, into.id).Bind(2, lastRecord);
        keep.Step();
        Statement sources(*this, Prepare("UPDATE sources SET log_id = ?1 WHERE log_id = ?2"));
        sources.Bind(1, into.id).Bind(2, log.id);
        sources.Step();
        Statement drop(*this, Prepare("DELETE FROM logs WHERE id = ?1"));
        drop.Bind(1, log.id);
        drop.Step();
        mergedLogs.insert(log.id);
        notes.push_back(FromUtf8(
            "The logs " + Quoted(into.name) + " and " + Quoted(log.name) +
            " now have the same name and were merged into " + Quoted(into.name) + ": " + std::to_string(moved) +
            " entries of " + Quoted(log.name) + " were moved to it" +
            (moved ? " as record numbers " + std::to_string(offset + 1) + " to " + std::to_string(lastRecord) : "") +
            ", and the sources of " + Quoted(log.name) + " now belong to " + Quoted(into.name) + "."));
    }
    for (const Refolded& log : logs) {
        if (mergedLogs.count(log.id) || log.newKey == log.oldKey) continue;
        Statement update(*this, Prepare("UPDATE logs SET name_key = ?1 WHERE id = ?2"));
        update.Bind(1, log.newKey).Bind(2, log.id);
        update.Step();
    }

    std::vector<Refolded> sources;
    std::map<int64_t, std::u16string> logNames;
    for (const Refolded& log : logs) logNames[log.id] = log.name;
    {
        Statement all(*this, Prepare("SELECT id, name, name_key, log_id FROM sources ORDER BY id"));
        while (all.Step()) {
            Refolded source{all.Int(0), all.Text16(1), all.Blob(2), {}, all.Int(3)};
            source.newKey = ToBlob(FoldName(source.name));
            sources.push_back(std::move(source));
        }
    }
    // Of the sources that now share a name, the one that stays is the own
    // source of a log that stays, else the oldest.
    auto rank = [&](const Refolded& s) {
        return std::make_pair(ownSources.count(s.id) && !mergedLogs.count(s.logId) ? 0 : 1, s.id);
    };
    std::map<std::string, const Refolded*> sourceByKey;
    for (const Refolded& source : sources) {
        auto [it, first] = sourceByKey.emplace(source.newKey, &source);
        if (!first && rank(source) < rank(*it->second)) it->second = &source;
    }
    for (const Refolded& source : sources) {
        const Refolded& kept = *sourceByKey[source.newKey];
        if (&kept == &source) continue;
        Statement drop(*this, Prepare("DELETE FROM sources WHERE id = ?1"));
        drop.Bind(1, source.id);
        drop.Step();
        // A merged log's own source: said with the log.
        if (ownSources.count(source.id) && source.logId == kept.logId) continue;
        if (source.logId == kept.logId)
            notes.push_back(FromUtf8("The sources " + Quoted(kept.name) + " and " + Quoted(source.name) + " of the log " +
                                     Quoted(logNames[kept.logId]) + " now have the same name and were merged into " +
                                     Quoted(kept.name) + "."));
        else
            notes.push_back(FromUtf8(
                "The source " + Quoted(source.name) + " of the log " + Quoted(logNames[source.logId]) +
                " now has the same name as the source " + Quoted(kept.name) + " of the log " +
                Quoted(logNames[kept.logId]) + ": " + Quoted(source.name) + " was unregistered, so its writers now write to " +
                Quoted(logNames[kept.logId]) + "; its entries stay in " + Quoted(logNames[source.logId]) + "."));
    }
    for (const Refolded& source : sources) {
        if (sourceByKey[source.newKey] != &source || source.newKey == source.oldKey) continue;
        Statement update(*this, Prepare("UPDATE sources SET name_key = ?1 WHERE id = ?2"));
        update.Bind(1, source.newKey).Bind(2, source.id);
        update.Step();
    }

    // The entries' source keys, for queries by source.
    std::vector<std::pair<std::string, std::string>> entrySources;  // (source, old key)
    {
        Statement all(*this, Prepare("SELECT DISTINCT source, source_key FROM entries"));
        while (all.Step()) entrySources.emplace_back(all.Blob(0), all.Blob(1));
    }
    for (const auto& [source, oldKey] : entrySources) {
        const std::string newKey = ToBlob(FoldName(FromBlob(source.data(), static_cast<int>(source.size()))));
        if (newKey == oldKey) continue;
        Statement update(*this, Prepare("UPDATE entries SET source_key = ?1 WHERE source = ?2 AND source_key = ?3"));
        update.Bind(1, newKey).Bind(2, source).Bind(3, oldKey);
        update.Step();
    }

    // Written to the System log once the entries table has its final form.
    for (const auto& note : notes)
        migrationNotes_.push_back(ToBlob(u"Store upgraded to schema version 2, whose names compare with the Unicode"
                                         u" 15.0.0 case table. " + note));
}

}  // namespace scribon::platform::posix
