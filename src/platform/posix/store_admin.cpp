/*
 * Administers an SQLite store of event logs: listing logs and sources, querying entries, clearing
 * and removing, changing limits, checking integrity and copying the store to a file. Open and
 * OpenFile hand out a StoreAdmin whose one database connection its methods share. Long deletions
 * run as a series of short write transactions with pauses between them, and a log is recognised
 * across those transactions by its id together with its creation time, because an id alone can be
 * reused. Clearing with a backup instead does everything in one transaction, so that the backup
 * and the deletion cover the same entries. Methods that delete whole logs hand free pages back
 * only after their own transaction has ended.
 */
#include "platform/posix/store_admin.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/log_limits.h"
#include "platform/posix/store_internal.h"
#include "platform/text.h"

namespace scribon::platform::posix {

namespace {

// An unbound parameter is NULL and switches its condition off. The time bounds are inclusive and
// the id bounds exclusive: with ?5 = 10 and ?7 = 15 the rows are ids 11 to 14. QueryEntries reads
// the columns by position, so their order here must match it.
#define SCRIBON_QUERY_SQL(order)                                                                          \
    "SELECT e.id, e.record_number, e.time_us, l.name, e.source, e.type, e.event_id, e.category, e.message," \
    " e.pid, e.uid, e.host"                                                                                 \
    " FROM entries e JOIN logs l ON l.id = e.log_id"                                                        \
    " WHERE (?1 IS NULL OR l.name_key = ?1) AND (?2 IS NULL OR e.source_key = ?2)"                          \
    " AND (?3 IS NULL OR e.time_us >= ?3) AND (?4 IS NULL OR e.time_us <= ?4)"                              \
    " AND e.id > coalesce(?5, 0) AND e.id < coalesce(?7, 9223372036854775807)"                             \
    " AND (?6 IS NULL OR e.record_number = ?6)"                                                             \
    " ORDER BY e.id " order
// The sort direction cannot be a bound parameter, hence two complete statements.
const char* const kQuerySqlOldestFirst = SCRIBON_QUERY_SQL("ASC");
const char* const kQuerySqlNewestFirst = SCRIBON_QUERY_SQL("DESC");
#undef SCRIBON_QUERY_SQL

// Has to run before the log's entries are deleted, since the next number is worked out while they
// are still there.
const char* const kKeepNextRecordSql = "UPDATE logs SET next_record = " SCRIBON_NEXT_RECORD_SQL("?1") " WHERE id = ?1";
// The LEFT JOIN keeps logs without entries: they come out with a count of 0 and NULL for both
// times. The limits argument must supply three columns, maximum size, retention and used bytes,
// because Logs reads them as columns 5 to 7 for every version.
#define SCRIBON_LOGS_SQL(limits)                                                                         \
    "SELECT l.name, " SCRIBON_NEXT_RECORD_SQL("l.id") ", count(e.id), min(e.time_us), max(e.time_us), " limits \
    " FROM logs l LEFT JOIN entries e ON e.log_id = l.id GROUP BY l.id ORDER BY l.id"
// An earlier version read as it is has no running count: it is summed.
#define SCRIBON_SUMMED_BYTES_SQL \
    "(SELECT coalesce(sum(" SCRIBON_ENTRY_BYTES_SQL "), 0) FROM entries WHERE log_id = l.id)"
const char* const kLogsSql =
    SCRIBON_LOGS_SQL("l.max_size_bytes, l.retention_seconds, " SCRIBON_USED_BYTES_SQL("l.id", "l.deleted_bytes"));
// Versions 3 and 4 kept the count in logs.
const char* const kLogsSqlVersion4 = SCRIBON_LOGS_SQL("l.max_size_bytes, l.retention_seconds, l.used_bytes");
const char* const kLogsSqlVersion2 = SCRIBON_LOGS_SQL("l.max_size_bytes, l.retention_seconds, " SCRIBON_SUMMED_BYTES_SQL);
// A version 1 store read as it is: its logs have the default settings.
const char* const kLogsSqlVersion1 = SCRIBON_LOGS_SQL("20971520, 0, " SCRIBON_SUMMED_BYTES_SQL);
#undef SCRIBON_SUMMED_BYTES_SQL
#undef SCRIBON_LOGS_SQL
// The defaults are written as literals inside the SQL text, so a changed constant would go
// unnoticed there; this stops the build until both agree.
static_assert(kDefaultLogMaxSizeBytes == 20971520 && kRetentionOverwriteAsNeeded == 0,
              "kLogsSqlVersion1 says the same");

}  // namespace

std::unique_ptr<StoreAdmin> StoreAdmin::Open(const std::string& directory, OpenMode mode,
                                             const StoreOptions& options) {
    // The pointer owns the object before OpenStore runs, so an exception from there destroys it.
    std::unique_ptr<StoreAdmin> admin(new StoreAdmin());
    admin->OpenStore(directory, mode, options);
    return admin;
}

// Splits the path at its last slash and opens that file read-only. "/a/b.db" gives "/a" and
// "b.db", "/b.db" gives "/" and "b.db", and a bare "b.db" is looked up in ".".
std::unique_ptr<StoreAdmin> StoreAdmin::OpenFile(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::unique_ptr<StoreAdmin> admin(new StoreAdmin());
    admin->OpenStore(directory, OpenMode::kReadOnly, StoreOptions{}, name.c_str());
    return admin;
}

std::vector<LogSummary> StoreAdmin::Logs() {
    std::vector<LogSummary> logs;
    const int64_t version = OpenedVersion();
    // The statement must fit the layout the store was opened with, as preparing one that names a
    // column the store lacks fails. Versions 3 and 4 share one statement, and whatever is left
    // after version 2 is read as version 1.
    Statement all(*this, Prepare(version >= 5   ? kLogsSql
                                 : version >= 3 ? kLogsSqlVersion4
                                 : version == 2 ? kLogsSqlVersion2
                                                : kLogsSqlVersion1));
    while (all.Step()) {
        LogSummary log;
        log.name = all.Text16(0);
        log.nextRecord = all.Int(1);
        log.entryCount = all.Int(2);
        // Both times are NULL for an empty log; the fields then keep their initial state instead
        // of showing time 0.
        if (!all.IsNull(3)) log.firstMicros = all.Int(3);
        if (!all.IsNull(4)) log.lastMicros = all.Int(4);
        log.limits = {all.Int(5), all.Int(6)};
        log.usedBytes = all.Int(7);
        logs.push_back(std::move(log));
    }
    return logs;
}

// Without a log name ?1 stays unbound, which is NULL, and the sources of all logs are listed.
// Names are compared through their folded keys.
std::vector<SourceSummary> StoreAdmin::Sources(const std::optional<std::u16string>& logName) {
    std::vector<SourceSummary> sources;
    Statement all(*this, Prepare("SELECT s.name, l.name FROM sources s JOIN logs l ON l.id = s.log_id"
                                 " WHERE ?1 IS NULL OR l.name_key = ?1 ORDER BY l.id, s.id"));
    if (logName) all.Bind(1, ToBlob(FoldName(EffectiveLogName(*logName))));
    while (all.Step()) sources.push_back({all.Text16(0), all.Text16(1)});
    return sources;
}

// Streams matching entries to visit until it returns false. When only a count of newest entries is
// asked for, they are found newest first but delivered oldest first: with newest = 3 and ids 1 to
// 10, the query yields 10, 9, 8 and visit sees 8, 9, 10. With newestFirst they are passed on
// directly as 10, 9, 8.
void StoreAdmin::QueryEntries(const EntryFilter& filter, const std::function<bool(const Entry&)>& visit) {
    // A limit of zero or less means no entries, and must be caught here: the loop compares with
    // the limit only after it has taken an entry.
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
    if (filter.beforeId) query.Bind(7, *filter.beforeId);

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
        // The text search happens here and not in the SQL, so skipped entries must not count
        // towards the limit. A LIMIT in the statement would cut off rows before this test and
        // could return too few matches.
        if (filter.messageContains && e.message.find(*filter.messageContains) == std::u16string::npos) continue;
        ++visited;
        if (!filter.newest || filter.newestFirst) {
            // The entry that reaches the limit is still visited before the loop ends.
            if (!visit(e) || (filter.newest && visited >= *filter.newest)) return;
            continue;
        }
        // Here filter.newest is set and newestFirst is not, as the branch above takes the other
        // cases. The entries are held in memory, at most newest of them, until their order can be
        // reversed.
        newest.push_back(std::move(e));
        if (visited >= *filter.newest) break;
    }
    for (auto it = newest.rbegin(); it != newest.rend(); ++it)
        if (!visit(*it)) return;
}

// Turns a missing log into an error, for callers that cannot go on without an id. The dereference
// relies on Fail not returning.
int64_t StoreAdmin::RequireLogId(const std::u16string& logName) {
    auto id = FindLogId(logName);
    if (!id) Fail(kErrorNotFound, "no such log: " + ToUtf8(EffectiveLogName(logName)));
    return *id;
}

namespace {

// Between two chunks of a long job: the writers' lock is free now, but the
// job would take it again before a woken writer runs. A pause as long as
// the chunk held the lock (within bounds) lets queued writers in first.
void LetWritersIn(std::chrono::steady_clock::time_point chunkStart) {
    using namespace std::chrono;
    // Callers take chunkStart after their transaction object is constructed, so time spent waiting
    // there is not counted, while the commit is.
    const auto held = steady_clock::now() - chunkStart;
    // A chunk of 5 ms is followed by a pause of 5 ms, one of 0.1 ms by 0.5 ms, and one of 300 ms
    // by only 20 ms.
    std::this_thread::sleep_for(std::clamp<steady_clock::duration>(held, microseconds(500), milliseconds(20)));
}

}  // namespace

// Gives nullopt when no log has the id. Comparing that result with a known creation time then
// counts as different, which is how callers detect a removed log as well as a replaced one.
std::optional<int64_t> StoreAdmin::LogCreatedMicros(int64_t logId) {
    Statement created(*this, Prepare("SELECT created_us FROM logs WHERE id = ?1"));
    created.Bind(1, logId);
    if (!created.Step()) return std::nullopt;
    return created.Int(0);
}

// Deletes a log's oldest entries, one transaction per chunk, and returns how many went. Chunks
// already committed stay deleted if a later one fails. The caller must not hold a write
// transaction, or writers would get no turn between chunks.
int64_t StoreAdmin::DeleteInChunks(int64_t logId, int64_t createdMicros, int64_t beforeRecord) {
    int64_t removed = 0;
    for (;;) {
        std::chrono::steady_clock::time_point start;
        int64_t n;
        {
            WriteTransaction txn(*this);
            // Checked again in every transaction because the log can disappear during the pause.
            // The early return leaves without Commit, but nothing has been changed in this
            // transaction yet; the count covers the earlier chunks.
            start = std::chrono::steady_clock::now();
            // A log removed meanwhile, whose id a new log may have taken, is left alone.
            if (LogCreatedMicros(logId) != createdMicros) return removed;
            n = Limiter().DeleteOldest(logId, beforeRecord, kDeleteChunkEntries);
            txn.Commit();
        }
        removed += n;
        // A short chunk means nothing is left to delete. If the entries are an exact multiple of
        // the chunk size, one more pass runs and deletes 0.
        if (n < kDeleteChunkEntries) return removed;
        LetWritersIn(start);
    }
}

// Returns free pages chunk by chunk, in transactions of its own, so callers end theirs first. The
// checkpoint comes last, after every page change has been committed.
void StoreAdmin::GiveBackSpace() {
    for (;;) {
        std::chrono::steady_clock::time_point start;
        int64_t remaining;
        {
            WriteTransaction txn(*this);
            start = std::chrono::steady_clock::now();
            remaining = Limiter().GiveBackPages(kVacuumChunkPages);
            txn.Commit();
        }
        if (remaining == 0) break;
        LetWritersIn(start);
    }
    // The file shrinks when the WAL is copied back into it; a reader
    // holding an old snapshot only postpones that to a later checkpoint.
    sqlite3_wal_checkpoint_v2(Database(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// In chunks, so that writers wait for one chunk at most; entries written
// while it runs are kept. Record numbers keep counting.
int64_t StoreAdmin::ClearLog(const std::u16string& logName) {
    // The id and creation time identify the log for the later chunks, and the boundary separates
    // old entries from those written meanwhile. If the next record number is 501, entries up to
    // 500 are to go, and one written during the job gets 501 or more and stays.
    int64_t logId, created, boundary;
    {
        WriteTransaction txn(*this);
        logId = RequireLogId(logName);
        // The log was found in this same transaction, so its row is there and the optional holds a
        // value.
        created = *LogCreatedMicros(logId);
        Statement next(*this, Prepare(kNextRecordSql));
        next.Bind(1, logId);
        next.Step();
        boundary = next.Int(0);
    }
    const int64_t removed = DeleteInChunks(logId, created, boundary);
    GiveBackSpace();
    return removed;
}

int64_t StoreAdmin::ClearLogWithBackup(const std::u16string& logName, const std::string& path) {
    // The write transaction stays open from before the copy until after the deletion. Were it
    // released in between, an entry written then could be deleted without being in the backup.
    int64_t removed;
    {
        WriteTransaction txn(*this);
        // Done first so that an unknown log fails before a backup file is made.
        RequireLogId(logName);
        {
            // This connection cannot copy while it holds the write transaction;
            // a reader of its own sees the same entries, as no writer can commit
            // before this transaction ends.
            sqlite3* reader = nullptr;
            const int rc =
                sqlite3_open_v2(DatabasePath().c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            // SQLite can return a handle even when opening fails, and that handle must be closed
            // too. The guard therefore stands before the check of rc; closing a null handle does
            // nothing.
            struct Close {
                sqlite3* db;
                ~Close() { sqlite3_close(db); }
            } close{reader};
            if (rc != SQLITE_OK) FailSqlite(rc, "cannot read the store to back it up");
            // Kept outside the try block below on purpose: if this fails because path already
            // exists, the file there belongs to someone else and must not be unlinked.
            ExportLocked(reader, path, {logName});
        }
        // From here on the file at path is the one just made, so a failed deletion or commit may
        // remove it.
        try {
            removed = ClearLocked(logName);
            txn.Commit();
        } catch (...) {
            ::unlink(path.c_str());  // nothing was cleared: no backup of it either
            throw;
        }
    }
    GiveBackSpace();
    return removed;
}

// Inside a write transaction: the whole log at once, which a backup taken in
// the same transaction needs. ClearLog deletes in chunks instead.
int64_t StoreAdmin::ClearLocked(const std::u16string& logName) {
    const int64_t logId = RequireLogId(logName);
    {
        // The entries hold the count; logs keeps it, so record numbers keep increasing.
        Statement keep(*this, Prepare(kKeepNextRecordSql));
        keep.Bind(1, logId);
        keep.Step();
    }
    // An empty log counts 0 bytes, whatever deleted_bytes holds.
    Statement clear(*this, Prepare("DELETE FROM entries WHERE log_id = ?1"));
    clear.Bind(1, logId);
    clear.Step();
    // Holds the row count of the latest completed DELETE, INSERT or UPDATE on this connection, so
    // no other change may come between the deletion and this call.
    return sqlite3_changes64(Database());
}

// Commits the new limits first and then trims the log to them. If trimming fails, the limits are
// already in force and the trimmed part stays deleted.
StoreAdmin::LimitsChange StoreAdmin::SetLogLimits(const std::u16string& logName, const LogLimits& limits) {
    int64_t logId;
    {
        WriteTransaction txn(*this);
        logId = RequireLogId(logName);
        Limiter().Set(logId, limits);
        txn.Commit();
    }
    // Trimmed at once, one append's worth of deletion per transaction.
    int64_t removed = 0;
    for (;;) {
        std::chrono::steady_clock::time_point start;
        int64_t n;
        {
            WriteTransaction txn(*this);
            start = std::chrono::steady_clock::now();
            // The time is taken anew for each pass, so entries that pass the retention age during
            // the job are included. A pass that removes nothing ends the loop.
            n = Limiter().Trim(logId, NowMicros());
            txn.Commit();
        }
        removed += n;
        if (n == 0) break;
        LetWritersIn(start);
    }
    // Read back after trimming, so the caller gets the stored limits and the size that is left,
    // which can include entries written meanwhile.
    const LogLimiter::State now = Limiter().Read(logId);
    return {{now.maxSize, now.retention}, now.usedBytes, removed};
}

// Returns the name of the log the source belonged to. A refused or unknown source leaves through
// Fail before anything is deleted.
std::u16string StoreAdmin::RemoveSource(const std::u16string& sourceName) {
    WriteTransaction txn(*this);
    std::u16string logName;
    {
        // The second column is 1 when source and log have the same key, which marks the log's own
        // source.
        Statement find(*this, Prepare("SELECT l.name, l.name_key = s.name_key FROM sources s JOIN logs l ON l.id = s.log_id"
                                      " WHERE s.name_key = ?1"));
        find.Bind(1, ToBlob(FoldName(sourceName)));
        if (!find.Step()) Fail(kErrorNotFound, "no such source: " + ToUtf8(sourceName));
        logName = find.Text16(0);
        // As in the Windows event log, a log's own source goes only with the
        // log, and the standard logs stay.
        if (find.Int(1) && (SameName(logName, kApplicationLog) || SameName(logName, kSystemLog)))
            Fail(kErrorInvalidParameter,
                 "the source " + ToUtf8(logName) + " is the standard log's own source and cannot be removed");
        if (find.Int(1))
            Fail(kErrorInvalidParameter, "the source " + ToUtf8(logName) +
                                             " is the log's own source; it goes only with the log (remove-log " +
                                             ToUtf8(logName) + ")");
    }
    // Entries keep the source's name, as they do in the Windows event log.
    Statement remove(*this, Prepare("DELETE FROM sources WHERE name_key = ?1"));
    remove.Bind(1, ToBlob(FoldName(sourceName)));
    remove.Step();
    txn.Commit();
    return logName;
}

// The entries go in chunks first; what writers add meanwhile goes with the
// sources and the log in one last transaction.
int64_t StoreAdmin::RemoveLog(const std::u16string& logName) {
    // Carried from the first transaction to the last, to make sure that both deal with the same
    // log.
    int64_t logId, created;
    {
        WriteTransaction txn(*this);
        logId = RequireLogId(logName);
        // Every store holds the standard logs; they can be cleared, not removed.
        Statement find(*this, Prepare("SELECT name, created_us FROM logs WHERE id = ?1"));
        find.Bind(1, logId);
        find.Step();
        const std::u16string stored = find.Text16(0);
        if (SameName(stored, kApplicationLog) || SameName(stored, kSystemLog))
            Fail(kErrorInvalidParameter,
                 "the standard log " + ToUtf8(stored) + " cannot be removed (clear " + ToUtf8(stored) + " empties it)");
        created = find.Int(1);
    }
    // INT64_MAX sets no practical boundary: unlike in ClearLog, entries written during the job are
    // to go too.
    int64_t removed = DeleteInChunks(logId, created, INT64_MAX);
    {
        WriteTransaction txn(*this);
        // The lock was free between chunks, so the log may have been removed, or removed and
        // created again under the same name. Either the id or the creation time then differs, and
        // the new log is left untouched.
        if (FindLogId(logName) != logId || LogCreatedMicros(logId) != created)
            Fail(kErrorNotFound, "no such log: " + ToUtf8(EffectiveLogName(logName)));
        Statement entries(*this, Prepare("DELETE FROM entries WHERE log_id = ?1"));
        entries.Bind(1, logId);
        entries.Step();
        // Must be read before the next DELETE, which would replace the count with the number of
        // sources.
        removed += sqlite3_changes64(Database());
        Statement sources(*this, Prepare("DELETE FROM sources WHERE log_id = ?1"));
        sources.Bind(1, logId);
        sources.Step();
        Statement log(*this, Prepare("DELETE FROM logs WHERE id = ?1"));
        log.Bind(1, logId);
        log.Step();
        txn.Commit();
    }
    GiveBackSpace();
    return removed;
}

namespace {

// The columns each table must have, whatever the version adds.
struct RequiredTable {
    const char* name;
    std::vector<const char*> columns;
};

// Verify tests these before its own queries, which use the columns and could not be prepared
// without them.
const RequiredTable kRequiredTables[] = {
    {"logs", {"id", "name", "name_key", "next_record"}},
    {"sources", {"id", "name", "name_key", "log_id"}},
    {"entries",
     {"id", "log_id", "record_number", "time_us", "source", "source_key", "type", "event_id", "category", "message",
      "pid", "uid", "host"}},
};

// Invariants as queries that count what breaks them.
const struct {
    // Must return one row whose first column is the number of offending rows; Verify puts that
    // number in front of the problem text. In the record number query gaps are fine but repeats
    // are not: 5, 7, 7 in id order counts one. The first entry of a log has a NULL predecessor and
    // is not counted.
    const char* sql;
    const char* problem;
} kInvariants[] = {
    {"SELECT count(*) FROM entries WHERE log_id NOT IN (SELECT id FROM logs)", "entries whose log does not exist"},
    {"SELECT count(*) FROM sources WHERE log_id NOT IN (SELECT id FROM logs)", "sources whose log does not exist"},
    {"SELECT count(*) FROM logs l WHERE NOT EXISTS (SELECT 1 FROM sources s WHERE s.log_id = l.id AND s.name_key = l.name_key)",
     "logs without their own source"},
    {"SELECT count(*) FROM entries WHERE record_number < 1", "entries with a record number below 1"},
    {"SELECT count(*) FROM (SELECT record_number, lag(record_number) OVER (PARTITION BY log_id ORDER BY id) AS previous"
     " FROM entries) WHERE previous >= record_number",
     "entries whose record number does not grow with the order of writing"},
    {"SELECT count(*) FROM entries WHERE length(message) % 2 != 0 OR length(source) % 2 != 0 OR typeof(message) != 'blob'",
     "entries whose message or source is not whole UTF-16"},
    {"SELECT count(*) FROM entries WHERE type != 4 OR event_id != 0 OR category != 0",
     "entries with a type, event ID or category other than 4, 0 and 0"},
};

}  // namespace

// Checks just the two small tables that describe the store and fails at the first finding. The
// entries table is left to Verify, which reads the whole database.
void StoreAdmin::CheckCoreTables() {
    for (const char* sql : {"PRAGMA quick_check(logs)", "PRAGMA quick_check(sources)"}) {
        Statement check(*this, Prepare(sql));
        while (check.Step()) {
            const std::string result = check.Utf8(0);
            if (result != "ok")
                Fail(kErrorEventLogFileCorrupt, "the store is damaged: " + DatabasePath() + " (" + result + ")");
        }
    }
}

// Returns the problems found, or an empty list. The checks go from the file to the tables to the
// content, and each of the first two stages ends the run if it finds anything, since the next one
// depends on it.
std::vector<std::string> StoreAdmin::Verify() {
    std::vector<std::string> problems;
    // Keeps all the checks on one snapshot, so that a writer changing several tables between two
    // queries does not look like an inconsistency.
    Exec("BEGIN");
    struct End {
        StoreAdmin& admin;
        // Runs on every way out, exceptions included, and after the statements declared later have
        // been destroyed. The result is ignored because a destructor must not throw.
        ~End() { sqlite3_exec(admin.Database(), "COMMIT", nullptr, nullptr, nullptr); }
    } end{*this};
    {
        // At most 100 findings: a badly damaged store would list every page.
        Statement check(*this, Prepare("PRAGMA integrity_check(100)"));
        while (check.Step()) {
            const std::string result = check.Utf8(0);
            if (result != "ok") problems.push_back("SQLite: " + result);
        }
    }
    if (!problems.empty()) return problems;  // the store's own checks would read damaged pages
    for (const auto& table : kRequiredTables) {
        Statement info(*this, Prepare("SELECT name FROM pragma_table_info(?1)"));
        info.BindText(1, table.name);
        std::vector<std::string> present;
        while (info.Step()) present.push_back(info.Utf8(0));
        if (present.empty()) {
            problems.push_back(std::string("the table ") + table.name + " is missing");
            continue;
        }
        for (const char* column : table.columns)
            if (std::find(present.begin(), present.end(), column) == present.end())
                problems.push_back(std::string("the table ") + table.name + " has no column " + column);
    }
    if (!problems.empty()) return problems;
    for (const auto& invariant : kInvariants) {
        Statement count(*this, Prepare(invariant.sql));
        if (count.Step() && count.Int(0) > 0)
            problems.push_back(std::to_string(count.Int(0)) + " " + invariant.problem);
    }
    for (const char16_t* standard : {kApplicationLog, kSystemLog})
        if (!FindLogId(standard)) problems.push_back("the standard log " + ToUtf8(standard) + " is missing");
    for (const char* table : {"logs", "sources"}) {
        // A table name cannot be bound, so each table has its own fixed statement. Lookups go by
        // name_key, so a row whose key does not match its name could not be found under that name.
        Statement names(*this, Prepare(table == std::string("logs") ? "SELECT name, name_key FROM logs"
                                                                      : "SELECT name, name_key FROM sources"));
        while (names.Step())
            if (ToBlob(FoldName(names.Text16(0))) != names.Blob(1))
                problems.push_back(std::string("the key of the name ") + ToUtf8(names.Text16(0)) + " in " + table +
                                   " does not match it");
    }
    return problems;
}

void StoreAdmin::Export(const std::string& path, const std::vector<std::u16string>& logNames) {
    // One read transaction: the copy is the store at one instant.
    Exec("BEGIN");
    struct End {
        StoreAdmin& admin;
        ~End() { sqlite3_exec(admin.Database(), "COMMIT", nullptr, nullptr, nullptr); }
    } end{*this};
    // Unknown names are refused before any file is created. An empty list checks nothing and
    // exports the whole store.
    for (const auto& log : logNames) RequireLogId(log);
    ExportLocked(Database(), path, logNames);
}

// Copies the database behind source to a new file at path, cut down to logNames unless that is
// empty. The caller must keep the source's content fixed: Export does so with a read transaction,
// ClearLogWithBackup by holding the write lock.
void StoreAdmin::ExportLocked(sqlite3* source, const std::string& path, const std::vector<std::u16string>& logNames) {
    struct stat st;
    // lstat does not follow links, so even a dangling symbolic link counts as an existing file.
    // This check only spares a useless copy; the link call at the end decides.
    if (::lstat(path.c_str(), &st) == 0) Fail(kErrorAlreadyExists, "the file exists: " + path);
    // Built beside its name and linked into place, which never replaces a
    // file that appeared meanwhile.
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    // Removes what an interrupted run with the same process id may have left, as SQLite would
    // otherwise open the old file or apply its journal.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
    sqlite3* copy = nullptr;
    // Cleans up and throws. The message and system error are read before the handle is closed,
    // because closing destroys them; with no handle the text comes from rc alone. The code after
    // each call relies on it not returning.
    auto fail = [&](int rc, const std::string& what) {
        const std::string detail = copy ? sqlite3_errmsg(copy) : sqlite3_errstr(rc);
        const int err = copy ? sqlite3_system_errno(copy) : 0;
        sqlite3_close(copy);
        copy = nullptr;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((temp + suffix).c_str());
        Fail(TranslateSqliteError(rc, err), what + " " + path + ": " + detail);
    };
    int rc = sqlite3_open_v2(temp.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) fail(rc, "cannot create");
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (!backup) fail(sqlite3_errcode(copy), "cannot copy the store to");
    // A page count of -1 copies everything in one call. Success is SQLITE_DONE here, not
    // SQLITE_OK, and the backup object is finished before the check so that fail can close the
    // handle.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) fail(rc, "cannot copy the store to");
    auto exec = [&](const std::string& sql) {
        const int result = sqlite3_exec(copy, sql.c_str(), nullptr, nullptr, nullptr);
        if (result != SQLITE_OK) fail(result, "cannot write");
    };
    if (!logNames.empty()) {
        // Only the named logs' entries; the named logs and the standard ones
        // with their sources.
        exec("CREATE TEMP TABLE chosen(key BLOB PRIMARY KEY, entries INTEGER)");
        sqlite3_stmt* insert = nullptr;
        // REPLACE lets a later row for the same key win, so the standard logs go in first with 0
        // and the named ones follow with 1. Naming the application log turns its 0 into 1 and
        // keeps its entries; in the opposite order they would be lost.
        rc = sqlite3_prepare_v2(copy, "INSERT OR REPLACE INTO chosen VALUES(?1, ?2)", -1, &insert, nullptr);
        if (rc != SQLITE_OK) fail(rc, "cannot write");
        auto choose = [&](const std::u16string& name, int entries) {
            const std::string key = ToBlob(FoldName(EffectiveLogName(name)));
            // SQLite takes its own copy of the key, which is a local of this lambda.
            sqlite3_bind_blob(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 2, entries);
            const int result = sqlite3_step(insert);
            sqlite3_reset(insert);
            return result;
        };
        for (const char16_t* standard : {kApplicationLog, kSystemLog}) rc = choose(standard, 0);
        for (const auto& name : logNames)
            if (rc == SQLITE_DONE) rc = choose(name, 1);
        // Finalized before the result is checked, as an open statement would keep the connection
        // from closing.
        sqlite3_finalize(insert);
        if (rc != SQLITE_DONE) fail(rc, "cannot write");
        exec("DELETE FROM entries WHERE log_id NOT IN"
             " (SELECT id FROM logs WHERE name_key IN (SELECT key FROM chosen WHERE entries))");
        // Here any chosen log counts, whatever its entries value, so the standard logs keep their
        // sources even when their entries are dropped.
        exec("DELETE FROM sources WHERE log_id NOT IN (SELECT id FROM logs WHERE name_key IN (SELECT key FROM chosen))");
        exec("DELETE FROM logs WHERE name_key NOT IN (SELECT key FROM chosen)");
        exec("DROP TABLE chosen");
    }
    // A file on its own: no -wal to carry, no free pages.
    exec("PRAGMA journal_mode=DELETE");
    exec("VACUUM");
    // Closed before the file is synced and linked, so that SQLite has nothing more to write to it.
    rc = sqlite3_close(copy);
    copy = nullptr;
    if (rc != SQLITE_OK) fail(rc, "cannot write");
    // Flushed to disk before the final name exists, so that the name does not appear on a file
    // whose content is still only in memory.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    // Saved at once because close may change errno.
    const int syncErrno = errno;
    if (fd >= 0) ::close(fd);
    // If syncing failed, link is not tried and the saved error is reported; otherwise errno comes
    // from link. EEXIST means that another file took the name during the copy, and that file stays
    // as it is.
    if (!synced || ::link(temp.c_str(), path.c_str()) != 0) {
        const int err = synced ? errno : syncErrno;
        ::unlink(temp.c_str());
        if (err == EEXIST) Fail(kErrorAlreadyExists, "the file exists: " + path);
        FailErrno(err, "cannot write " + path);
    }
    ::unlink(temp.c_str());
}

}  // namespace scribon::platform::posix
