/*
 * Keeps event logs in a SQLite store within their maximum size and retention, and the file system
 * above a floor of free space. Free functions check, parse and print those limits. A LogLimiter
 * works on one connection: for an append, MakeRoom reads the log's State, asks FileSystemShort,
 * picks the oldest entries that may go and hands them to Cut, then reads the State again. Trim and
 * DeleteOldest reach Cut without an append. A log's size is a running total less its
 * deleted_bytes, so deletions have to go through Cut to keep it right. The methods share cached
 * statements and begin no transaction themselves.
 */
#include "platform/posix/log_limits.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/error.h"
#include "platform/posix/store.h"
#include "platform/posix/store_calls.h"

namespace scribon::platform::posix {

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;
constexpr int64_t kMicrosPerSecond = 1000000;

// The guard asks the file system again after this long or this much written.
constexpr auto kSpaceCheckInterval = std::chrono::milliseconds(250);
constexpr int64_t kSpaceCheckBytes = 1 * kMiB;

std::string Lower(std::string text) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    // Text of blanks only has no last character to find either, so it ends here as empty.
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// A number with an optional fraction at the front of text; npos when none.
std::size_t ReadNumber(const std::string& text, std::size_t at, double& value) {
    std::size_t i = at;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t digits = i - at;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t fraction = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        digits += i - fraction;
    }
    // ".5" and "5." pass, a lone "." does not. A number longer than 24 characters is refused,
    // which also bounds what strtod is given.
    if (digits == 0 || i - at > 24) return std::string::npos;
    // strtod sees only the digits and point scanned above, so signs, exponents and hexadecimal
    // forms do not get through.
    value = std::strtod(text.substr(at, i - at).c_str(), nullptr);
    return i;
}

}  // namespace

int64_t EntryBytes(std::size_t sourceBytes, std::size_t sourceKeyBytes, std::size_t messageBytes,
                   std::size_t hostBytes) {
    // The deletions below measure stored entries with SCRIBON_ENTRY_BYTES_SQL; change the two
    // together, or deleted_bytes drifts from what the entries were counted as.
    return kEntryOverheadBytes + static_cast<int64_t>(sourceBytes + sourceKeyBytes + messageBytes + hostBytes);
}

// Extra bytes deleted beyond the need, so that the next appends find room without deleting again.
// A 64 KiB log gets 4 KiB; from 4 MiB upwards the 256 KiB cap holds.
int64_t TrimHeadroomBytes(int64_t maxSize) { return std::min<int64_t>(maxSize / 16, 256 * kKiB); }

void CheckMaxSize(int64_t bytes) {
    if (bytes < kMinMaxSizeBytes)
        Fail(kErrorInvalidParameter, "a log's maximum size is at least 64 KiB (65536 bytes), not " +
                                         std::to_string(bytes) + " bytes");
    if (bytes > kMaxMaxSizeBytes)
        Fail(kErrorInvalidParameter, "a log's maximum size is at most 4294967295 bytes (4 GiB less one byte), not " +
                                         std::to_string(bytes) + " bytes");
}

void CheckRetention(int64_t seconds) {
    // Both special values, 0 and 4294967295, lie inside the accepted range, so periods and special
    // settings pass the same check.
    if (seconds < 0 || seconds > kRetentionNeverOverwrite)
        Fail(kErrorInvalidParameter, "a retention is 0 (overwrite as needed), 1 to 4294967294 seconds, or 4294967295"
                                     " (never overwrite), not " + std::to_string(seconds));
}

// Multiplies the number by its unit, a power of 1024 whether written K, KB or KiB: "20M" gives 20
// * 1048576 = 20971520. A leading sign is refused because ReadNumber wants a digit or point. The
// result may be 0 or beyond what a log allows; CheckMaxSize holds those bounds.
int64_t ParseSize(const std::string& original) {
    const std::string text = Lower(Trimmed(original));
    auto invalid = [&]() {
        return std::invalid_argument("'" + original + "' is not a size (examples: 20M, 512K, 1G, 65536)");
    };
    double value = 0;
    std::size_t end = ReadNumber(text, 0, value);
    if (end == std::string::npos) throw invalid();
    std::string unit = Trimmed(text.substr(end));
    int64_t scale = 1;
    if (!unit.empty() && unit != "b") {
        static const char* const kUnits = "kmgt";
        const char* at = std::strchr(kUnits, unit[0]);
        if (!at) throw invalid();
        const std::string rest = unit.substr(1);
        if (!rest.empty() && rest != "b" && rest != "ib") throw invalid();
        // The position in "kmgt" gives the exponent: 'm' is at index 1, so the shift is 10 * 2 =
        // 20 bits.
        scale = int64_t{1} << (10 * (at - kUnits + 1));
    }
    const double bytes = value * static_cast<double>(scale);
    // Kept below 2^63 (about 9.22e18), as casting a larger double to int64_t is undefined.
    if (bytes >= 9.0e18) throw std::invalid_argument("'" + original + "' is too large a size");
    // "1.5K" is 1536 bytes and passes; "0.3K" is 307.2 and does not.
    if (bytes != std::floor(bytes))
        throw std::invalid_argument("'" + original + "' is not a whole number of bytes");
    return static_cast<int64_t>(bytes);
}

// Adds up number and unit pairs: "1h30m" is 3600 + 30 * 60 = 5400 seconds. A bare number counts as
// seconds only when it is the whole text. Units may come in any order and repeat.
int64_t ParseRetention(const std::string& original) {
    const std::string text = Lower(Trimmed(original));
    if (text == "overwrite" || text == "0") return kRetentionOverwriteAsNeeded;
    if (text == "never") return kRetentionNeverOverwrite;
    auto invalid = [&]() {
        return std::invalid_argument("'" + original + "' is not a retention: overwrite, never, or a duration such as"
                                     " 7d, 12h, 1h30m, 90s");
    };
    if (text.empty()) throw invalid();
    int64_t seconds = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t i = at;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        // Twelve digits times a week's 604800 seconds stays under 6.1e17, so neither stoll nor the
        // product below can overflow.
        if (i == at || i - at > 12) throw invalid();
        const int64_t n = std::stoll(text.substr(at, i - at));
        int64_t unit = 1;
        if (i < text.size()) {
            switch (text[i]) {
                case 's': unit = 1; break;
                case 'm': unit = 60; break;
                case 'h': unit = 3600; break;
                case 'd': unit = 86400; break;
                case 'w': unit = 7 * 86400; break;
                default: throw invalid();
            }
            ++i;
        } else if (at != 0) {
            throw invalid();  // "1h30" leaves the unit of 30 unsaid
        }
        seconds += n * unit;
        // Stops before further terms could overflow the sum; the range check after the loop then
        // refuses it.
        if (seconds > kRetentionNeverOverwrite) break;
        at = i;
    }
    // The special values cannot be reached by way of a duration: "0s" and "4294967295s" are both
    // errors, so a period is not mistaken for a setting.
    if (seconds == 0 || seconds >= kRetentionNeverOverwrite)
        throw std::invalid_argument("'" + original + "' is not a retention period: between 1 second and 4294967294"
                                    " seconds (about 136 years); use overwrite or never for the others");
    return seconds;
}

std::string FormatSize(int64_t bytes) {
    static const char* const kNames[] = {"GiB", "MiB", "KiB"};
    const int64_t scales[] = {kGiB, kMiB, kKiB};
    // Prefers the largest unit that divides the size exactly: 20971520 is "20 MiB", and one and a
    // half GiB is "1536 MiB" rather than a rounded figure.
    for (int i = 0; i < 3; ++i)
        if (bytes >= scales[i] && bytes % scales[i] == 0) return std::to_string(bytes / scales[i]) + " " + kNames[i];
    // No unit divides it, so the largest one that fits is shown with one decimal: 1536 bytes is
    // "1.5 KiB".
    for (int i = 0; i < 3; ++i) {
        if (bytes >= scales[i]) {
            char text[32];
            std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(scales[i]),
                          kNames[i]);
            return text;
        }
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Takes whole units from the largest down and carries the remainder on, leaving out units that
// count zero: 90000 seconds is "1d1h". For positive values ParseRetention reads the result back to
// the same number.
std::string FormatDuration(int64_t seconds) {
    static const struct {
        int64_t seconds;
        char unit;
    } kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    if (seconds <= 0) return "0s";
    std::string text;
    for (const auto& u : kUnits) {
        if (seconds >= u.seconds) {
            text += std::to_string(seconds / u.seconds) + u.unit;
            seconds %= u.seconds;
        }
    }
    return text;
}

std::string FormatRetention(int64_t seconds) {
    if (seconds == kRetentionOverwriteAsNeeded) return "overwrite as needed";
    if (seconds >= kRetentionNeverOverwrite) return "never overwrite";
    return "overwrite after " + FormatDuration(seconds);
}

KeepFree KeepFreeFromEnvironment() {
    const char* value = std::getenv("SCRIBON_EVENTLOG_KEEP_FREE");
    // An unset and an empty variable mean the same: both limits are set, and KeepFreeFloor takes
    // the smaller.
    if (!value || !*value) return KeepFree{1 * kGiB, 0.05};
    const std::string text = Trimmed(value);
    try {
        if (!text.empty() && text.back() == '%') {
            double percent = 0;
            const std::string number = Trimmed(text.substr(0, text.size() - 1));
            // Comparing with the full length refuses trailing text as well as a missing number,
            // since npos differs from any length here. An empty number, from "%" alone, fails the
            // same way.
            if (ReadNumber(number, 0, percent) != number.size() || percent > 100)
                throw std::invalid_argument("not a percentage from 0% to 100%");
            return KeepFree{std::nullopt, percent / 100};
        }
        return KeepFree{ParseSize(text), std::nullopt};
    } catch (const std::invalid_argument& e) {
        // A malformed setting stops the start with an error instead of falling back to the default
        // floor.
        Fail(kErrorEventLogCantStart, "SCRIBON_EVENTLOG_KEEP_FREE='" + std::string(value) +
                                          "' is neither a size (2G, 512M, 0 for no guard) nor a percentage (5%): " +
                                          e.what());
    }
}

// With the default of 1 GiB and 5%, a 10 GiB file system keeps 512 MiB free, while a 100 GiB one
// keeps 1 GiB because 5% would be more. With neither limit set the floor is 0.
int64_t KeepFreeFloor(const KeepFree& keep, int64_t fileSystemBytes) {
    std::optional<int64_t> floor;
    if (keep.bytes) floor = *keep.bytes;
    if (keep.fraction) {
        const auto share = static_cast<int64_t>(static_cast<double>(fileSystemBytes) * *keep.fraction);
        floor = floor ? std::min(*floor, share) : share;
    }
    return floor.value_or(0);
}

LogLimiter::LogLimiter(sqlite3* db, std::string directory, KeepFree keepFree)
    : db_(db), directory_(std::move(directory)), keepFree_(keepFree) {}

LogLimiter::~LogLimiter() { Close(); }

// Must run before the connection is closed, since SQLite statements have to be finalized first. It
// can run more than once: finalizing a null statement does nothing.
void LogLimiter::Close() {
    for (sqlite3_stmt** slot : {&readLimits_, &oldest_, &keepCount_, &deleteBelow_, &oldestBelow_,
                                &freePages_, &pageSize_}) {
        sqlite3_finalize(*slot);
        *slot = nullptr;
    }
}

// Hands out the statement cached in slot, compiling it on first use. Later calls ignore sql, so a
// slot must go with one SQL text only; oldest_ and freePages_ are each used by two methods with
// the same text.
sqlite3_stmt* LogLimiter::Prepare(const char* sql, sqlite3_stmt*& slot) {
    if (slot) {
        // A statement that has been stepped cannot take new bindings until it is reset.
        sqlite3_reset(slot);
        sqlite3_clear_bindings(slot);
        return slot;
    }
    const int rc = g_storeCalls.sqlitePrepare(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    if (rc != SQLITE_OK) FailSqlite(rc, sql);
    return slot;
}

// Reads the error from the connection, so no other SQLite call that could replace it should come
// between the failure and this.
void LogLimiter::FailSqlite(int rc, const char* what) {
    const char* path = sqlite3_db_filename(db_, "main");
    throw EventLogError(TranslateSqliteError(rc, sqlite3_system_errno(db_)), what, sqlite3_errmsg(db_),
                        path ? path : directory_);
}

// True leaves the statement on its row, and the caller resets it after reading the columns. At the
// end or on an error it is reset here, so it is not left active.
bool LogLimiter::Step(sqlite3_stmt* stmt) {
    const int rc = g_storeCalls.sqliteStep(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(stmt);
        return false;
    }
    sqlite3_reset(stmt);
    FailSqlite(rc, sqlite3_sql(stmt));
}

LogLimiter::State LogLimiter::Read(int64_t logId) {
    // The newest entry's id from the (log_id, record_number) index, then
    // its row.
    sqlite3_stmt* read = Prepare(
        "SELECT l.max_size_bytes, l.retention_seconds, l.deleted_bytes,"
        " max(l.next_record, coalesce(e.record_number + 1, 1)), e.log_bytes_through"
        " FROM logs l LEFT JOIN entries e"
        " ON e.id = (SELECT id FROM entries WHERE log_id = ?1 ORDER BY record_number DESC LIMIT 1)"
        " WHERE l.id = ?1",
        readLimits_);
    sqlite3_bind_int64(read, 1, logId);
    // The left join gives a row even for a log without entries, so no row means that the log
    // itself is missing.
    if (!Step(read)) Fail(kErrorEventLogFileCorrupt, "the log is missing from the store");
    State state;
    state.maxSize = sqlite3_column_int64(read, 0);
    state.retention = sqlite3_column_int64(read, 1);
    const int64_t deleted = sqlite3_column_int64(read, 2);
    state.nextRecord = sqlite3_column_int64(read, 3);
    if (sqlite3_column_type(read, 4) == SQLITE_NULL) {
        state.bytesBefore = deleted;  // an empty log: its size is 0
    } else {
        // The newest entry carries the running total of bytes through itself. With a total of
        // 10000 and 4000 deleted, the log uses 6000, without summing its entries.
        state.bytesBefore = sqlite3_column_int64(read, 4);
        state.usedBytes = state.bytesBefore - deleted;
    }
    sqlite3_reset(read);
    return state;
}

// Only stores the limits. Entries over a lowered maximum stay until MakeRoom or Trim deletes them.
void LogLimiter::Set(int64_t logId, const LogLimits& limits) {
    CheckMaxSize(limits.maxSizeBytes);
    CheckRetention(limits.retentionSeconds);
    sqlite3_stmt* set = nullptr;
    const char* sql = "UPDATE logs SET max_size_bytes = ?2, retention_seconds = ?3 WHERE id = ?1";
    const int rc = g_storeCalls.sqlitePrepare(db_, sql, -1, 0, &set, nullptr);
    if (rc != SQLITE_OK) FailSqlite(rc, sql);
    sqlite3_bind_int64(set, 1, logId);
    sqlite3_bind_int64(set, 2, limits.maxSizeBytes);
    sqlite3_bind_int64(set, 3, limits.retentionSeconds);
    // The result is kept so that the statement can be finalized on both the good and the failing
    // path.
    const int stepped = g_storeCalls.sqliteStep(set);
    sqlite3_finalize(set);
    if (stepped != SQLITE_DONE) FailSqlite(stepped, sql);
}

// A value pins the free space, and FileSystemShort then neither calls statvfs nor counts written
// bytes against it. Passing nullopt returns to the real file system, and the next check asks it
// anew.
void LogLimiter::SetFreeSpaceForTest(std::optional<int64_t> freeBytes, int64_t fileSystemBytes) {
    spaceForTest_ = freeBytes.has_value();
    spaceKnown_ = spaceForTest_;
    bytesSinceSpaceCheck_ = 0;
    freeBytes_ = freeBytes.value_or(0);
    floorBytes_ = KeepFreeFloor(keepFree_, fileSystemBytes);
}

// True when the append would take free space below the floor and the file has too few free pages
// to absorb it. The statvfs answer is reused between calls, within the time and byte limits below.
bool LogLimiter::FileSystemShort(int64_t addBytes) {
    if (!spaceForTest_) {
        if (!keepFree_.bytes && !keepFree_.fraction) return false;
        // A floor set to 0 bytes turns the guard off, with no statvfs call.
        if (keepFree_.bytes == 0 && !keepFree_.fraction) return false;
        const auto now = std::chrono::steady_clock::now();
        bytesSinceSpaceCheck_ += addBytes;
        // On a small file system the floor is small too: ask more often.
        const int64_t checkBytes = std::min(kSpaceCheckBytes, floorBytes_ / 8 + 1);
        // A 4 MiB floor, for example, is asked about again after 524289 bytes instead of 1 MiB.
        bool ask = !spaceKnown_ || now - spaceCheckedAt_ >= kSpaceCheckInterval || bytesSinceSpaceCheck_ >= checkBytes;
        // An answer that says short is asked again: space may have come back
        // since, and no entry is overwritten on an old answer.
        if (!ask && freeBytes_ - bytesSinceSpaceCheck_ < floorBytes_) ask = true;
        if (ask) {
            struct statvfs fs;
            if (::statvfs(directory_.c_str(), &fs) != 0) return false;  // the write itself reports what is wrong
            // statvfs counts blocks in units of f_frsize; f_bsize stands in where that is zero.
            const auto unit = static_cast<int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
            // f_bavail leaves out the blocks reserved for privileged processes.
            freeBytes_ = static_cast<int64_t>(fs.f_bavail) * unit;
            floorBytes_ = KeepFreeFloor(keepFree_, static_cast<int64_t>(fs.f_blocks) * unit);
            spaceCheckedAt_ = now;
            // The append being judged is not on disk yet, so the fresh answer has to be charged
            // with it.
            bytesSinceSpaceCheck_ = addBytes;
            spaceKnown_ = true;
        }
    }
    // What this connection wrote since it last asked is counted as used.
    if (freeBytes_ - bytesSinceSpaceCheck_ >= floorBytes_) return false;
    // Free pages inside the file take new entries without growing it.
    sqlite3_stmt* pages = Prepare("PRAGMA freelist_count", freePages_);
    // With 4096-byte pages, an append of 1000 bytes needs 1000 + 8192 = 9192 free bytes: three
    // free pages are enough, two are not.
    const int64_t freePages = Step(pages) ? sqlite3_column_int64(pages, 0) : 0;
    sqlite3_reset(pages);
    sqlite3_stmt* size = Prepare("PRAGMA page_size", pageSize_);
    const int64_t pageSize = Step(size) ? sqlite3_column_int64(size, 0) : 4096;
    sqlite3_reset(size);
    // An entry spreads over more than its bytes: leave a page's margin.
    return freePages * pageSize < addBytes + 2 * pageSize;
}

void LogLimiter::Cut(int64_t logId, int64_t cut, int64_t freed) {
    // Counts what goes, and keeps the log's next record number before its
    // newest entries may go.
    sqlite3_stmt* keep = Prepare(
        "UPDATE logs SET deleted_bytes = deleted_bytes + ?2, next_record = max(next_record,"
        " coalesce((SELECT max(record_number) + 1 FROM entries WHERE log_id = ?1), 1)) WHERE id = ?1",
        keepCount_);
    // freed must be the byte sum of exactly the entries below cut, or the log's size is wrong from
    // then on. The update and the delete have to share the caller's transaction, so that the count
    // and the rows change together.
    sqlite3_bind_int64(keep, 1, logId);
    sqlite3_bind_int64(keep, 2, freed);
    Step(keep);
    sqlite3_stmt* remove =
        Prepare("DELETE FROM entries WHERE log_id = ?1 AND record_number < ?2", deleteBelow_);
    sqlite3_bind_int64(remove, 1, logId);
    sqlite3_bind_int64(remove, 2, cut);
    Step(remove);
}

// Deletes oldest entries until the append fits, or fails without deleting anything. With a maximum
// of 65536, 65000 used and 1000 to add, the need is 464 and the headroom 4096, so it aims for 4560
// bytes. Freeing between 464 and 4560 is still enough to go on. A State passed as known must be
// current, because it replaces the first Read.
LogLimiter::State LogLimiter::MakeRoom(int64_t logId, int64_t addBytes, int64_t nowMicros, const State* known) {
    const State limits = known ? *known : Read(logId);
    const int64_t overLimit = limits.usedBytes + addBytes - limits.maxSize;
    const bool fileSystemShort = FileSystemShort(addBytes);
    // What must go for the append to proceed, and what it deletes if it can.
    int64_t need = std::max<int64_t>(overLimit, 0);
    // On a short file system the log has to give up at least as much as it takes, even when it is
    // under its own maximum.
    if (fileSystemShort) need = std::max(need, addBytes);
    if (need == 0) return limits;
    const int64_t want = need + TrimHeadroomBytes(limits.maxSize);

    // Only entries written at or before this time may go.
    std::optional<int64_t> youngestAllowed;
    if (limits.retention != kRetentionNeverOverwrite) {
        // INT64_MAX lets an entry of any age go. With "never overwrite" the value stays empty, the
        // search is skipped and nothing is freed.
        youngestAllowed = limits.retention == kRetentionOverwriteAsNeeded
                              ? INT64_MAX
                              : nowMicros - limits.retention * kMicrosPerSecond;
    }
    int64_t freed = 0;
    int64_t cut = 0;  // entries below this record number go
    int64_t taken = 0;
    bool budgetSpent = false;
    if (youngestAllowed) {
        sqlite3_stmt* oldest = Prepare("SELECT record_number, time_us, " SCRIBON_ENTRY_BYTES_SQL
                                       " FROM entries WHERE log_id = ?1 ORDER BY record_number LIMIT ?2",
                                       oldest_);
        sqlite3_bind_int64(oldest, 1, logId);
        sqlite3_bind_int64(oldest, 2, kMaxTrimEntriesPerCall);
        while (freed < want && freed < kMaxTrimBytesPerCall) {
            if (!Step(oldest)) break;
            // Deletion takes an unbroken run from the oldest record number, so the first entry
            // that is too young ends it, even if a later one bears an earlier time.
            if (sqlite3_column_int64(oldest, 1) > *youngestAllowed) break;
            freed += sqlite3_column_int64(oldest, 2);
            // Cut deletes strictly below this number, hence one past the last entry taken.
            cut = sqlite3_column_int64(oldest, 0) + 1;
            ++taken;
        }
        // Tells a search stopped by the per-call bounds from one that ran out of entries it may
        // delete. Only the latter can fail the append.
        budgetSpent = taken == kMaxTrimEntriesPerCall || freed >= kMaxTrimBytesPerCall;
        // Ends the read before Cut deletes from the same table.
        sqlite3_reset(oldest);
    }
    // A lowered limit is reached over several appends: one that spent its
    // deletion budget proceeds although the log is still over.
    if (freed < need && !budgetSpent) {
        // When both the log and the file system are short, the log's own limit is the one
        // reported.
        if (overLimit > 0)
            Fail(kErrorLogFileFull, "the log is full: it has reached its maximum size of " +
                                        FormatSize(limits.maxSize) + " and its retention (" +
                                        FormatRetention(limits.retention) + ") lets no entry go");
        Fail(kErrorDiskFull, "the file system of the store " + directory_ +
                                 " is short of free space and the log's retention (" +
                                 FormatRetention(limits.retention) + ") lets no entry go");
    }
    Cut(logId, cut, freed);
    // Read again because Cut changed deleted_bytes. Even if the log is now empty, its next record
    // number and running total carry on from the old ones.
    return Read(logId);
}

// Brings a log that is over its maximum back down with no append involved, adding no headroom and
// ignoring free space. One call stays within the deletion budget, so repeat it until it returns 0,
// which means the log fits or its retention lets nothing more go.
int64_t LogLimiter::Trim(int64_t logId, int64_t nowMicros) {
    const State limits = Read(logId);
    if (limits.usedBytes <= limits.maxSize || limits.retention == kRetentionNeverOverwrite) return 0;
    const int64_t youngestAllowed = limits.retention == kRetentionOverwriteAsNeeded
                                        ? INT64_MAX
                                        : nowMicros - limits.retention * kMicrosPerSecond;
    const int64_t want = std::min(limits.usedBytes - limits.maxSize, kMaxTrimBytesPerCall);
    sqlite3_stmt* oldest = Prepare("SELECT record_number, time_us, " SCRIBON_ENTRY_BYTES_SQL
                                   " FROM entries WHERE log_id = ?1 ORDER BY record_number LIMIT ?2",
                                   oldest_);
    sqlite3_bind_int64(oldest, 1, logId);
    sqlite3_bind_int64(oldest, 2, kMaxTrimEntriesPerCall);
    int64_t freed = 0, cut = 0, taken = 0;
    // The order matters: the target is tested before another row is fetched, and the time is read
    // only once Step has a row.
    while (freed < want && Step(oldest) && sqlite3_column_int64(oldest, 1) <= youngestAllowed) {
        freed += sqlite3_column_int64(oldest, 2);
        cut = sqlite3_column_int64(oldest, 0) + 1;
        ++taken;
    }
    sqlite3_reset(oldest);
    if (taken > 0) Cut(logId, cut, freed);
    return taken;
}

// Deletes by record number alone, whatever the log's size and retention. With records 5 to 20,
// beforeRecord 10 and maxEntries 3, it takes 5, 6 and 7, cuts at 8 and returns 3. Fewer than
// maxEntries means none are left below beforeRecord.
int64_t LogLimiter::DeleteOldest(int64_t logId, int64_t beforeRecord, int64_t maxEntries) {
    sqlite3_stmt* oldest = Prepare("SELECT record_number, " SCRIBON_ENTRY_BYTES_SQL " FROM entries"
                                   " WHERE log_id = ?1 AND record_number < ?2 ORDER BY record_number LIMIT ?3",
                                   oldestBelow_);
    sqlite3_bind_int64(oldest, 1, logId);
    sqlite3_bind_int64(oldest, 2, beforeRecord);
    sqlite3_bind_int64(oldest, 3, maxEntries);
    int64_t freed = 0, cut = 0, taken = 0;
    while (Step(oldest)) {
        cut = sqlite3_column_int64(oldest, 0) + 1;
        freed += sqlite3_column_int64(oldest, 1);
        ++taken;
    }
    if (taken > 0) Cut(logId, cut, freed);
    return taken;
}

// Shrinks the file by up to the given number of free pages and returns how many remain, so a
// caller can go on in small steps.
int64_t LogLimiter::GiveBackPages(int pages) {
    sqlite3_stmt* av = nullptr;
    int64_t mode = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA auto_vacuum", -1, &av, nullptr) == SQLITE_OK && sqlite3_step(av) == SQLITE_ROW)
        mode = sqlite3_column_int64(av, 0);
    sqlite3_finalize(av);
    // In the other modes incremental_vacuum does nothing, so 0 is returned even if the file has
    // free pages. The same happens when the mode cannot be read.
    if (mode != 2) return 0;  // 2: INCREMENTAL
    const std::string vacuum = "PRAGMA incremental_vacuum(" + std::to_string(pages) + ")";
    char* error = nullptr;
    const int rc = g_storeCalls.sqliteExec(db_, vacuum.c_str(), nullptr, nullptr, &error);
    // sqlite3_exec allocates this message and the caller frees it. FailSqlite takes its text from
    // the connection instead.
    sqlite3_free(error);
    if (rc != SQLITE_OK) FailSqlite(rc, vacuum.c_str());
    sqlite3_stmt* free = Prepare("PRAGMA freelist_count", freePages_);
    const int64_t remaining = Step(free) ? sqlite3_column_int64(free, 0) : 0;
    sqlite3_reset(free);
    return remaining;
}

}  // namespace scribon::platform::posix
