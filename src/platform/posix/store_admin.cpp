#include "platform/posix/store_admin.h"

#include <sqlite3.h>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/store_internal.h"

namespace scribon::platform::posix {

namespace {

#define SCRIBON_QUERY_SQL(order)                                                                          \
    "SELECT e.id, e.record_number, e.time_us, l.name, e.source, e.type, e.event_id, e.category, e.message," \
    " e.pid, e.uid, e.host"                                                                                 \
    " FROM entries e JOIN logs l ON l.id = e.log_id"                                                        \
    " WHERE (?1 IS NULL OR l.name_key = ?1) AND (?2 IS NULL OR e.source_key = ?2)"                          \
    " AND (?3 IS NULL OR e.time_us >= ?3) AND (?4 IS NULL OR e.time_us <= ?4)"                              \
    " AND e.id > coalesce(?5, 0) AND e.id < coalesce(?7, 9223372036854775807)"                             \
    " AND (?6 IS NULL OR e.record_number = ?6)"                                                             \
    " ORDER BY e.id " order
const char* const kQuerySqlOldestFirst = SCRIBON_QUERY_SQL("ASC");
const char* const kQuerySqlNewestFirst = SCRIBON_QUERY_SQL("DESC");
#undef SCRIBON_QUERY_SQL

const char* const kKeepNextRecordSql = "UPDATE logs SET next_record = " SCRIBON_NEXT_RECORD_SQL("?1") " WHERE id = ?1";
#define SCRIBON_LOGS_SQL(limits)                                                                         \
    "SELECT l.name, " SCRIBON_NEXT_RECORD_SQL("l.id") ", count(e.id), min(e.time_us), max(e.time_us), " limits \
    " FROM logs l LEFT JOIN entries e ON e.log_id = l.id GROUP BY l.id ORDER BY l.id"
const char* const kLogsSql = SCRIBON_LOGS_SQL("l.max_size_bytes, l.retention_seconds");
// A version 1 store read as it is: its logs have the default settings.
const char* const kLogsSqlVersion1 = SCRIBON_LOGS_SQL("20971520, 0");
#undef SCRIBON_LOGS_SQL
static_assert(kDefaultLogMaxSizeBytes == 20971520 && kRetentionOverwriteAsNeeded == 0,
              "kLogsSqlVersion1 says the same");

}  // namespace

std::unique_ptr<StoreAdmin> StoreAdmin::Open(const std::string& directory, OpenMode mode,
                                             const StoreOptions& options) {
    std::unique_ptr<StoreAdmin> admin(new StoreAdmin());
    admin->OpenStore(directory, mode, options);
    return admin;
}

std::vector<LogSummary> StoreAdmin::Logs() {
    std::vector<LogSummary> logs;
    Statement all(*this, Prepare(OpenedVersion() >= 2 ? kLogsSql : kLogsSqlVersion1));
    while (all.Step()) {
        LogSummary log;
        log.name = all.Text16(0);
        log.nextRecord = all.Int(1);
        log.entryCount = all.Int(2);
        if (!all.IsNull(3)) log.firstMicros = all.Int(3);
        if (!all.IsNull(4)) log.lastMicros = all.Int(4);
        log.limits = {all.Int(5), all.Int(6)};
        logs.push_back(std::move(log));
    }
    return logs;
}

void StoreAdmin::SetLogLimits(const std::u16string& logName, const LogLimits& limits) {
    if (limits.maxSizeBytes <= 0)
        Fail(kErrorInvalidParameter, "a log's maximum size is a positive number of bytes, not " +
                                         std::to_string(limits.maxSizeBytes));
    if (limits.retentionSeconds < 0 || limits.retentionSeconds > kRetentionNeverOverwrite)
        Fail(kErrorInvalidParameter, "a log's retention is 0 to 4294967295 seconds, not " +
                                         std::to_string(limits.retentionSeconds));
    WriteTransaction txn(*this);
    const int64_t logId = RequireLogId(logName);
    Statement set(*this, Prepare("UPDATE logs SET max_size_bytes = ?2, retention_seconds = ?3 WHERE id = ?1"));
    set.Bind(1, logId).Bind(2, limits.maxSizeBytes).Bind(3, limits.retentionSeconds);
    set.Step();
    txn.Commit();
}

std::vector<SourceSummary> StoreAdmin::Sources(const std::optional<std::u16string>& logName) {
    std::vector<SourceSummary> sources;
    Statement all(*this, Prepare("SELECT s.name, l.name FROM sources s JOIN logs l ON l.id = s.log_id"
                                 " WHERE ?1 IS NULL OR l.name_key = ?1 ORDER BY l.id, s.id"));
    if (logName) all.Bind(1, ToBlob(FoldName(EffectiveLogName(*logName))));
    while (all.Step()) sources.push_back({all.Text16(0), all.Text16(1)});
    return sources;
}

void StoreAdmin::QueryEntries(const EntryFilter& filter, const std::function<bool(const Entry&)>& visit) {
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

int64_t StoreAdmin::RequireLogId(const std::u16string& logName) {
    auto id = FindLogId(logName);
    if (!id) Fail(kErrorNotFound, "no such log: " + ToUtf8(EffectiveLogName(logName)));
    return *id;
}

int64_t StoreAdmin::ClearLog(const std::u16string& logName) {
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
    int64_t removed = sqlite3_changes64(Database());
    txn.Commit();
    return removed;
}

std::u16string StoreAdmin::RemoveSource(const std::u16string& sourceName) {
    WriteTransaction txn(*this);
    std::u16string logName;
    {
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

int64_t StoreAdmin::RemoveLog(const std::u16string& logName) {
    WriteTransaction txn(*this);
    const int64_t logId = RequireLogId(logName);
    {
        // Every store holds the standard logs; they can be cleared, not removed.
        Statement find(*this, Prepare("SELECT name FROM logs WHERE id = ?1"));
        find.Bind(1, logId);
        find.Step();
        const std::u16string stored = find.Text16(0);
        if (SameName(stored, kApplicationLog) || SameName(stored, kSystemLog))
            Fail(kErrorInvalidParameter,
                 "the standard log " + ToUtf8(stored) + " cannot be removed (clear " + ToUtf8(stored) + " empties it)");
    }
    Statement entries(*this, Prepare("DELETE FROM entries WHERE log_id = ?1"));
    entries.Bind(1, logId);
    entries.Step();
    int64_t removed = sqlite3_changes64(Database());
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
