// Each log's maximum size and retention, and the guard on the file system's
// free space: libscribon.so writing into real stores in temporary
// directories, with the limits set through the store code the tool uses.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "platform/posix/log_limits.h"
#include "scribon.h"
#include "platform/posix/store_admin.h"
#include "older_stores.h"

namespace fs = std::filesystem;
using namespace scribon::platform::posix;
using scribon::platform::EventLogError;
using scribon::platform::FromUtf8;

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
// In seconds, the unit in which retention periods are given.
constexpr int64_t kHour = 3600;

// Goes through the library's public entry point, unlike the helpers of the fixture, which read and
// manage the store through connections of their own. Note the order: source, message, log.
int32_t Log(const std::u16string& source, const std::u16string& message, const std::u16string& log) {
    return LogInformation(0, 0, 0, source.c_str(), message.c_str(), log.c_str());
}

std::u16string Numbered(const char* prefix, int64_t i) { return FromUtf8(prefix + std::to_string(i)); }

// A file that does not exist counts as 0 bytes.
int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The tests write through LogInformation and look at the result through a separate connection,
// opened anew for each question. What they see is therefore what was committed to the store, not
// what the writing connection remembers.
class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/scribon-limits-XXXXXX";
        const char* root = mkdtemp(pattern);
        ASSERT_NE(root, nullptr);
        root_ = root;
        // Only the parent directory exists at this point; the store itself is created by the first
        // write.
        dir_ = root_ + "/store";
        setenv("SCRIBON_EVENTLOG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SCRIBON_EVENTLOG_DIR");
        // The overload with an error code does not throw, so a failed removal cannot end the test
        // program from within TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Opens a new connection on each call. Used as a temporary, as in Manage()->ClearLog(...), it
    // lasts only for that statement; a test that needs the same connection across several steps
    // has to keep the pointer.
    std::unique_ptr<StoreAdmin> Manage() { return StoreAdmin::Open(dir_, OpenMode::kReadWrite); }
    // Sets what is given and keeps the rest, as the tool's limit command does.
    StoreAdmin::LimitsChange Change(const std::u16string& log, std::optional<int64_t> maxSize,
                                    std::optional<int64_t> retention) {
        auto store = Manage();
        // A missing log falls back to the default limits instead of failing here, so that it is
        // SetLogLimits that refuses it. ImpossibleLimitsAreRefusedAndChangeNothing relies on that.
        LogLimits limits = store->LimitsOf(log).value_or(LogLimits{});
        if (maxSize) limits.maxSizeBytes = *maxSize;
        if (retention) limits.retentionSeconds = *retention;
        return store->SetLogLimits(log, limits);
    }
    // Creates the log (with a source of the same name) and sets its limits.
    StoreAdmin::LimitsChange Limit(const std::u16string& log, std::optional<int64_t> maxSize,
                                        std::optional<int64_t> retention) {
        // The entry "created" takes record number 1, so in logs made this way the n-th entry a
        // test writes has number n + 1. It throws, because GoogleTest's ASSERT macros cannot be
        // used in a function that returns a value.
        if (Log(log, u"created", log) != 0) throw std::runtime_error("cannot create the log");
        return Change(log, maxSize, retention);
    }
    // Throws when the log does not exist, so a caller that is not sure of it has to check first.
    LogSummary Summary(const std::u16string& log) {
        for (auto& l : StoreAdmin::Open(dir_, OpenMode::kReadOnly)->Logs())
            if (scribon::platform::SameName(l.name, log)) return l;
        throw std::runtime_error("no such log");
    }
    // Two parallel lists: records[i] and messages[i] belong to the same entry.
    struct Kept {
        std::vector<int64_t> records;
        std::vector<std::u16string> messages;
    };
    // The tests take front() for the oldest entry and back() for the newest, so they depend on the
    // entries coming in ascending record order. A log without entries gives empty lists, on which
    // front() and back() must not be called.
    Kept Entries(const std::u16string& log) {
        Kept kept;
        EntryFilter filter;
        filter.logName = log;
        StoreAdmin::Open(dir_, OpenMode::kReadOnly)->QueryEntries(filter, [&](const Entry& e) {
            kept.records.push_back(e.recordNumber);
            kept.messages.push_back(e.message);
            return true;
        });
        return kept;
    }
    // What the log's entries count for, summed afresh.
    int64_t CountedBytes(const std::u16string& log) {
        // Goes past the store code and adds up the entries themselves, so that comparing it with
        // usedBytes shows whether the running count has drifted. The coalesce turns the NULL that
        // sum gives for no rows into 0; -1 means the query itself failed.
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2((dir_ + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* sum = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT coalesce(sum(" SCRIBON_ENTRY_BYTES_SQL "), 0) FROM entries e"
                           " JOIN logs l ON l.id = e.log_id WHERE l.name = ?1",
                           -1, &sum, nullptr);
        // Names are compared as blobs of UTF-16 code units, two bytes each. The match is exact, so
        // the name has to be given in the case in which it was stored, whereas Summary compares
        // with SameName.
        sqlite3_bind_blob(sum, 1, log.data(), static_cast<int>(log.size() * 2), SQLITE_TRANSIENT);
        const int64_t bytes = sqlite3_step(sum) == SQLITE_ROW ? sqlite3_column_int64(sum, 0) : -1;
        sqlite3_finalize(sum);
        sqlite3_close(db);
        return bytes;
    }
    // Moves the log's entries with record numbers in [first, last] back in
    // time, as a clock of the test's own would.
    void Age(const std::u16string& log, int64_t first, int64_t last, int64_t seconds) {
        // Changes time_us directly in the database. It holds microseconds, hence the factor in the
        // statement: 48 hours are 172800 seconds, so 172800000000 is subtracted. Both ends of the
        // record range are included.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir_ + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // Waits up to ten seconds for a lock held by another connection instead of failing at once
        // with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* age = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "UPDATE entries SET time_us = time_us - ?1 * 1000000 WHERE record_number"
                                     " BETWEEN ?2 AND ?3 AND log_id = (SELECT id FROM logs WHERE name = ?4)",
                                     -1, &age, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int64(age, 1, seconds);
        sqlite3_bind_int64(age, 2, first);
        sqlite3_bind_int64(age, 3, last);
        sqlite3_bind_blob(age, 4, log.data(), static_cast<int>(log.size() * 2), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(age), SQLITE_DONE) << sqlite3_errmsg(db);
        // An update that matches no row also ends with SQLITE_DONE. This catches a wrong log name
        // or record range, after which the test would go on with entries that are still young.
        EXPECT_GT(sqlite3_changes(db), 0);
        sqlite3_finalize(age);
        sqlite3_close(db);
    }
    // The main file only. Pages that are still in the -wal are not in it, which is why StoreBytes
    // exists.
    int64_t StoreFileSize() { return FileSize(dir_ + "/eventlog.db"); }
    // The store's size with what its -wal holds for it, whenever the last
    // checkpoint ran.
    int64_t StoreBytes() {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2((dir_ + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* size = nullptr;
        sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &size,
                           nullptr);
        const int64_t bytes = sqlite3_step(size) == SQLITE_ROW ? sqlite3_column_int64(size, 0) : -1;
        sqlite3_finalize(size);
        sqlite3_close(db);
        return bytes;
    }

    // The kept entries are the newest, numbered without a gap up to last.
    void ExpectNewestUpTo(const Kept& kept, int64_t last, const char* prefix) {
        // An ASSERT leaves only this helper, not the test that called it, but the test is still
        // marked as failed.
        ASSERT_FALSE(kept.records.empty());
        EXPECT_EQ(kept.records.back(), last);
        for (std::size_t i = 0; i < kept.records.size(); ++i) {
            ASSERT_EQ(kept.records[i], kept.records.front() + static_cast<int64_t>(i)) << "a gap in the record numbers";
            // Record 1 is the entry "created", so the entry with number n carries the message n -
            // 1: record 501 must read "m500" for the prefix "m". Comparing the text as well shows
            // that the numbers still belong to their own entries.
            if (kept.records[i] > 1) {
                ASSERT_EQ(kept.messages[i], Numbered(prefix, kept.records[i] - 1));
            }
        }
    }

    std::string root_;
    std::string dir_;
};

TEST_F(LimitsTest, NewLogsGetTheDefaults) {
    ASSERT_EQ(Log(u"Src", u"m", u"Fresh"), 0);
    // Application and System are there although nothing was written to them; writing the entry for
    // Fresh created the store along with them. For these two, both sides of the last comparison
    // cover a log without entries.
    for (const char16_t* name : {u"Application", u"System", u"Fresh"}) {
        const LogSummary log = Summary(name);
        EXPECT_EQ(log.limits.maxSizeBytes, 20 * kMiB);
        EXPECT_EQ(log.limits.retentionSeconds, 0);
        EXPECT_EQ(log.usedBytes, CountedBytes(name));
    }
}

// Entries are "m<n>" for record number n + 1; record 1 is "created".
TEST_F(LimitsTest, LogAtItsLimitKeepsItsNewestEntriesAndTheFileStopsGrowing) {
    constexpr int64_t kEntries = 100000;
    Limit(u"Small", 1 * kMiB, kRetentionOverwriteAsNeeded);
    ASSERT_EQ(Log(u"Other", u"before", u"Other"), 0);
    std::vector<int64_t> fileSizes;
    for (int64_t i = 1; i <= kEntries; ++i) {
        ASSERT_EQ(Log(u"Small", Numbered("m", i), u"Small"), 0) << "entry " << i;
        // Ten samples in all, taken after 10000, 20000 and up to 100000 entries.
        if (i % 10000 == 0) fileSizes.push_back(StoreFileSize());
    }
    ASSERT_EQ(Log(u"Other", u"after", u"Other"), 0);

    const LogSummary small = Summary(u"Small");
    EXPECT_LE(small.usedBytes, 1 * kMiB);
    // A trim may go below the limit by its headroom, and 200 bytes more are allowed on top. A trim
    // that threw away far more than it had to would fail here.
    EXPECT_GE(small.usedBytes, 1 * kMiB - TrimHeadroomBytes(1 * kMiB) - 200);
    EXPECT_EQ(small.usedBytes, CountedBytes(u"Small")) << "the running count drifted from the entries";
    const Kept kept = Entries(u"Small");
    // The last number is 100001, because "created" came before the 100000 numbered entries.
    ExpectNewestUpTo(kept, kEntries + 1, "m");
    EXPECT_GT(kept.records.front(), 1);
    // Once full, the file no longer grows: pages the oldest entries free are reused.
    const int64_t full = fileSizes[2];
    // fileSizes[2] is the size after 30000 entries. The 70000 that follow may add no more than 64
    // KiB.
    EXPECT_LE(fileSizes.back(), full + 64 * kKiB) << "file sizes every 10000 entries: " << ::testing::PrintToString(fileSizes);
    EXPECT_LE(fileSizes.back(), 2 * kMiB) << "more than the documented slack over a 1 MiB log";
    // Other logs are untouched.
    EXPECT_EQ(Entries(u"Other").messages, (std::vector<std::u16string>{u"before", u"after"}));
}

TEST_F(LimitsTest, NeverOverwriteRefusesWhenFullAndLosesNothing) {
    Limit(u"Keep", 64 * kKiB, kRetentionNeverOverwrite);
    const std::u16string message(500, u'k');
    int64_t stored = 0;
    int32_t rc = 0;
    while ((rc = Log(u"Keep", message, u"Keep")) == 0) ++stored;
    EXPECT_EQ(rc, 1502);
    EXPECT_GT(stored, 50);
    // Smaller entries fill what is left, then nothing fits.
    int small = 0;
    while (small < 1000 && Log(u"Keep", u"x", u"Keep") == 0) ++small;
    // The cap ends the loop even if the limit were not enforced; reaching it is then the failure.
    EXPECT_LT(small, 1000);
    stored += small;
    // Even an empty message no longer fits, since an entry counts for more than its text.
    EXPECT_EQ(Log(u"Keep", u"", u"Keep"), 1502);
    // Another log is not held up by a full one.
    EXPECT_EQ(Log(u"Src", u"elsewhere", u"Application"), 0);

    Kept kept = Entries(u"Keep");
    // One more than was stored by the loops, for the entry "created". Together with the first and
    // last number this shows that nothing was deleted and no number was skipped.
    ASSERT_EQ(kept.records.size(), static_cast<std::size_t>(stored + 1));
    EXPECT_EQ(kept.records.front(), 1);
    EXPECT_EQ(kept.records.back(), stored + 1) << "a refused call used up a record number";
    const LogSummary keep = Summary(u"Keep");
    EXPECT_LE(keep.usedBytes, 64 * kKiB);
    EXPECT_EQ(keep.usedBytes, CountedBytes(u"Keep"));

    // Overwriting once allowed, the oldest entries go.
    Change(u"Keep", std::nullopt, kRetentionOverwriteAsNeeded);
    ASSERT_EQ(Log(u"Keep", u"overwrites", u"Keep"), 0);
    kept = Entries(u"Keep");
    EXPECT_GT(kept.records.front(), 1);
    // "created", the stored entries and this one: stored + 2. The refused calls in between have
    // taken no number.
    EXPECT_EQ(kept.records.back(), stored + 2);
    EXPECT_EQ(kept.messages.back(), u"overwrites");
}

TEST_F(LimitsTest, RetentionByAgeOverwritesOnlyEntriesOlderThanThePeriod) {
    Limit(u"Aged", 64 * kKiB, 24 * kHour);
    const std::u16string message(500, u'a');
    int64_t stored = 0;
    while (Log(u"Aged", message, u"Aged") == 0) ++stored;
    // The loop ends on any error; this second attempt pins down that the code is the one for a
    // full log.
    EXPECT_EQ(Log(u"Aged", message, u"Aged"), 1502) << "every entry is younger than a day";
    ASSERT_EQ(Entries(u"Aged").records.size(), static_cast<std::size_t>(stored + 1));

    // The oldest 10 entries are two days old, the next 10 just under a day.
    Age(u"Aged", 1, 10, 48 * kHour);
    // Ten minutes short of a day, so that these entries do not cross the limit while the test is
    // still running.
    Age(u"Aged", 11, 20, 24 * kHour - 600);
    int64_t more = 0;
    int32_t rc = 0;
    while ((rc = Log(u"Aged", message, u"Aged")) == 0) ++more;
    EXPECT_EQ(rc, 1502);
    // The ten expired entries made room for at least one more. When they are gone the log is full
    // again, as what is left is younger than a day.
    EXPECT_GT(more, 0);
    const Kept kept = Entries(u"Aged");
    EXPECT_EQ(kept.records.front(), 11) << "only the entries older than a day may go";
    EXPECT_EQ(kept.records.back(), stored + more + 1);
    EXPECT_EQ(Summary(u"Aged").usedBytes, CountedBytes(u"Aged"));
}

TEST_F(LimitsTest, LoweredLimitTrimsAtOnceAndKeepsCounting) {
    ASSERT_EQ(Log(u"Shrink", u"created", u"Shrink"), 0);
    for (int i = 1; i <= 3000; ++i) ASSERT_EQ(Log(u"Shrink", Numbered("m", i), u"Shrink"), 0);
    // The retention is left as it was, and a new log overwrites as needed. So the entries may go
    // as soon as the limit is lowered, without waiting for the next append.
    const auto change = Change(u"Shrink", 64 * kKiB, std::nullopt);
    EXPECT_EQ(change.limits.maxSizeBytes, 64 * kKiB);
    EXPECT_LE(change.usedBytes, 64 * kKiB);
    EXPECT_EQ(change.usedBytes, CountedBytes(u"Shrink"));
    const Kept kept = Entries(u"Shrink");
    // What is left and what the call reports as removed must add up to the 3000 numbered entries
    // and "created".
    EXPECT_EQ(static_cast<int64_t>(kept.records.size()) + change.removed, 3001);
    ExpectNewestUpTo(kept, 3001, "m");
    ASSERT_EQ(Log(u"Shrink", u"next", u"Shrink"), 0);
    EXPECT_EQ(Entries(u"Shrink").records.back(), 3002);
}

// A limit lowered while retention keeps the entries: the log stays over it
// until they age, then each append sheds a bounded chunk until it fits.
TEST_F(LimitsTest, LogOverALoweredLimitShedsItInBoundedChunks) {
    ASSERT_EQ(Log(u"Big", u"created", u"Big"), 0);
    // The longest message allowed, so that 200 entries are enough to exceed several trimming
    // budgets while staying within the default limit.
    const std::u16string big(scribon::platform::kMaxMessageUnits, u'b');
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Log(u"Big", big, u"Big"), 0);
    const int64_t before = Summary(u"Big").usedBytes;
    // Makes sure that a single call cannot bring the log under its limit; the loop below would
    // otherwise end after one round.
    ASSERT_GT(before, 3 * kMaxTrimBytesPerCall);
    // The limit and the retention change together, so the entries, all of them just written, are
    // protected from the trim that lowering a limit brings with it.
    const auto change = Change(u"Big", 1 * kMiB, 24 * kHour);
    EXPECT_EQ(change.removed, 0) << "young entries were trimmed";
    EXPECT_EQ(Log(u"Big", u"refused", u"Big"), 1502);

    // The range reaches well past the 201 entries there are, so all of them become old enough to
    // go.
    Age(u"Big", 1, 1000, 48 * kHour);
    int64_t previous = before;
    int calls = 0;
    while (Summary(u"Big").usedBytes > 1 * kMiB) {
        ASSERT_EQ(Log(u"Big", u"sheds", u"Big"), 0);
        const int64_t now = Summary(u"Big").usedBytes;
        // A call may go past its budget by at most 64 KiB, which leaves room for the last entry
        // deleted.
        EXPECT_GE(now, previous - kMaxTrimBytesPerCall - 64 * kKiB) << "one call deleted more than its budget";
        EXPECT_LT(now, previous);
        previous = now;
        // Counts the appends and also stops the test if the log shrinks too slowly to get below
        // its limit.
        ASSERT_LT(++calls, 100);
    }
    EXPECT_GE(calls, 2);
    EXPECT_EQ(Summary(u"Big").usedBytes, CountedBytes(u"Big"));
    // "created" and the 200 large entries make 201, and each append in the loop adds one. The
    // refused call took no number.
    EXPECT_EQ(Entries(u"Big").records.back(), 201 + calls);
}

// A writer's appends in a row skip their reads, which holds only while no
// other writer changed the store: after each change by another connection
// (or a change by the same one that was no append) the next call goes where
// the store says, with the next record number, within the limits as they
// are now and with the size counted exactly.
TEST_F(LimitsTest, AppendsFollowWhatOtherWritersChangedMeanwhile) {
    const std::u16string message(400, u'w');
    // Two appends in a row, so that the library's connection is already in the state where it
    // skips its reads when the first change comes.
    ASSERT_EQ(Log(u"Src", message, u"Watched"), 0);
    ASSERT_EQ(Log(u"Src", message, u"Watched"), 0);
    // Kept open for all steps: the changes come from one long-lived connection, which itself has
    // to notice what the library wrote in between.
    auto other = Manage();
    // The steps build on each other. The log filled by one is still full when the next allows
    // overwriting, so their order matters. expectedLog is null where the library's call is refused
    // and no log may change.
    const struct {
        const char* change;
        std::function<void()> run;
        int32_t next;                  // what the library's next call returns
        const char16_t* expectedLog;  // where its entry goes
    } steps[] = {
        {"another writer appends", [&] { other->AppendEntry(u"Src", u"other"); }, 0, u"Watched"},
        {"another writer clears", [&] { EXPECT_GT(other->ClearLog(u"Watched"), 0); }, 0, u"Watched"},
        {"another writer appends, clears and appends", [&] {
             other->AppendEntry(u"Src", message);
             other->ClearLog(u"Watched");
             other->AppendEntry(u"Src", message);
         }, 0, u"Watched"},
        {"another writer fills the log under a limit that lets nothing go", [&] {
             other->SetLogLimits(u"Watched", {64 * kKiB, kRetentionNeverOverwrite});
             // Ends with the first refusal, which has to carry the code for a full log. If 1000
             // entries go in without one, the limit was not enforced.
             for (int i = 0; i < 1000; ++i) {
                 try {
                     other->AppendEntry(u"Src", message);
                 } catch (const EventLogError& e) {
                     EXPECT_EQ(e.Code(), 1502u);
                     return;
                 }
             }
             ADD_FAILURE() << "the log never filled";
         }, 1502, nullptr},
        {"another writer lets the oldest go", [&] {
             other->SetLogLimits(u"Watched", {64 * kKiB, kRetentionOverwriteAsNeeded});
         }, 0, u"Watched"},
        {"another writer removes the log", [&] { EXPECT_GT(other->RemoveLog(u"Watched"), 0); }, 0, u"Watched"},
        {"another writer moves the source to another log", [&] {
             // The library still names Watched in its call, but the source is now registered for
             // Elsewhere, and the registration wins over the name in the call.
             other->RemoveSource(u"Src");
             other->RegisterSource(u"Src", u"Elsewhere");
         }, 0, u"Elsewhere"},
    };
    // Longer than message, so that the three entries that follow can be told from the first one
    // and from what the other writer left.
    const std::u16string more = message + u"more";
    // Looks through all logs, since ids are handed out for the whole store and not per log as
    // record numbers are.
    auto newestId = [&] {
        int64_t id = 0;
        StoreAdmin::Open(dir_, OpenMode::kReadOnly)->QueryEntries({}, [&](const Entry& e) {
            id = std::max(id, e.id);
            return true;
        });
        return id;
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.change);
        // Another writer takes the next id first: the library's come after it.
        other->AppendEntry(u"Marker", u"marker");
        const int64_t handedOut = newestId();
        step.run();
        // What the store says comes next, and what each log holds now.
        std::map<std::u16string, int64_t> next, newest;
        // Taken after the change and before the library writes: this is the number the library
        // must use, even if its connection remembers a different one. A removed log is not in the
        // map.
        for (const auto& l : StoreAdmin::Open(dir_, OpenMode::kReadOnly)->Logs()) next[l.name] = l.nextRecord;
        for (const char16_t* log : {u"Watched", u"Elsewhere"}) {
            const Kept kept = Entries(log);
            newest[log] = kept.records.empty() ? 0 : kept.records.back();
        }
        // As large as the entries that filled the log.
        ASSERT_EQ(Log(u"Src", message, u"Watched"), step.next);
        // The first call has to notice the change; these three go on from what it learned, which
        // checks that it remembered the right state.
        for (int i = 0; i < 3 && step.next == 0; ++i) ASSERT_EQ(Log(u"Src", more, u"Watched"), 0);
        if (step.next == 0) {
            EXPECT_GT(newestId(), handedOut) << "an id was handed out again";
        }
        for (const char16_t* log : {u"Watched", u"Elsewhere"}) {
            SCOPED_TRACE(scribon::platform::ToUtf8(log));
            const Kept kept = Entries(log);
            if (step.expectedLog && std::u16string(log) == step.expectedLog) {
                ASSERT_GE(kept.records.size(), 4u);
                EXPECT_EQ(kept.messages.back(), more);
                // Four entries were written, so the last has the announced number plus 3: if 7 was
                // next, they are 7 to 10. A log that did not exist starts at 1 and ends at 4.
                EXPECT_EQ(kept.records.back(), (next.count(log) ? next[log] : 1) + 3);
                for (std::size_t i = 1; i < kept.records.size(); ++i)
                    ASSERT_LT(kept.records[i - 1], kept.records[i]) << "record numbers out of order";
            } else {
                // Covers the refused call and the log the source has moved away from: their newest
                // entry must be the one from before the library's call.
                EXPECT_EQ(kept.records.empty() ? 0 : kept.records.back(), newest[log]) << "an entry went to the wrong log";
            }
            // Summary throws for a log that does not exist, as Watched after its removal or
            // Elsewhere in the early steps. Having entries proves that the log is there.
            if (!kept.records.empty()) {
                EXPECT_EQ(Summary(log).usedBytes, CountedBytes(log));
            }
        }
    }
    EXPECT_LE(Summary(u"Watched").usedBytes, 64 * kKiB);
}

TEST_F(LimitsTest, ConcurrentWritersAtTheLimitKeepExactCounts) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 1500;
    Limit(u"Busy", 64 * kKiB, kRetentionOverwriteAsNeeded);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread uses a source of its own, so new sources are registered while the other
            // threads are writing.
            const std::u16string source = Numbered("Busy", t);
            for (int i = 0; i < kPerThread; ++i)
                if (Log(source, Numbered("m", i), u"Busy") != 0) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    const Kept kept = Entries(u"Busy");
    // 1 + 8 * 1500 = 12001, the 1 being "created". A number lost or handed out twice would leave
    // the last one different or a gap in the run.
    const int64_t total = 1 + kThreads * kPerThread;
    ASSERT_FALSE(kept.records.empty());
    EXPECT_EQ(kept.records.back(), total);
    for (std::size_t i = 0; i < kept.records.size(); ++i)
        ASSERT_EQ(kept.records[i], kept.records.front() + static_cast<int64_t>(i));
    const LogSummary busy = Summary(u"Busy");
    EXPECT_EQ(busy.entryCount, static_cast<int64_t>(kept.records.size()));
    EXPECT_EQ(busy.usedBytes, CountedBytes(u"Busy"));
    EXPECT_LE(busy.usedBytes, 64 * kKiB);
}

TEST_F(LimitsTest, ClearAndRemoveLogGiveTheSpaceBack) {
    const std::u16string message(1000, u'c');
    for (const char16_t* log : {u"Cleared", u"Removed"})
        for (int i = 0; i < 2500; ++i) ASSERT_EQ(Log(log, message, log), 0);
    ASSERT_EQ(Log(u"Src", u"stays", u"Application"), 0);
    // Measured with the -wal included, since part of the 5000 entries may not be in the main file
    // yet. Their text alone, at two bytes a unit, comes to 10000000 bytes, which is more than 8
    // MiB.
    const int64_t full = StoreBytes();
    ASSERT_GT(full, 8 * kMiB);

    EXPECT_EQ(Manage()->ClearLog(u"Cleared"), 2500);
    // The two logs are equally large, so clearing one must give back about half, with 256 KiB to
    // spare. This looks at the file itself, so free pages kept inside it would not pass.
    EXPECT_LT(StoreFileSize(), full / 2 + 256 * kKiB);
    EXPECT_EQ(Summary(u"Cleared").usedBytes, 0);
    EXPECT_EQ(Manage()->RemoveLog(u"Removed"), 2500);
    EXPECT_LT(StoreFileSize(), 512 * kKiB);

    ASSERT_EQ(Log(u"Cleared", u"again", u"Cleared"), 0);
    EXPECT_EQ(Entries(u"Cleared").records, std::vector<int64_t>{2501}) << "record numbers keep counting";
    // Cleared with a backup, in one transaction: the count follows too.
    ASSERT_EQ(Log(u"Cleared", u"backed up", u"Cleared"), 0);
    // Two entries are left at this point: "again" with number 2501, and "backed up".
    EXPECT_EQ(Manage()->ClearLogWithBackup(u"Cleared", root_ + "/backup.db"), 2);
    EXPECT_EQ(Summary(u"Cleared").usedBytes, 0);
    ASSERT_EQ(Log(u"Cleared", u"again", u"Cleared"), 0);
    EXPECT_EQ(Entries(u"Application").messages, std::vector<std::u16string>{u"stays"});
    EXPECT_EQ(Summary(u"Cleared").usedBytes, CountedBytes(u"Cleared"));
}

TEST_F(LimitsTest, ImpossibleLimitsAreRefusedAndChangeNothing) {
    ASSERT_EQ(Log(u"Src", u"m", u"Application"), 0);
    // An empty value means that the limit is left as it is, so most cases show that one bad value
    // alone is enough for a refusal.
    struct Case {
        std::optional<int64_t> maxSize;
        std::optional<int64_t> retention;
    } cases[] = {
        {64 * kKiB - 1, std::nullopt},  {0, std::nullopt},          {-1, std::nullopt},
        {int64_t{1} << 32, std::nullopt}, {std::nullopt, -1},       {std::nullopt, int64_t{1} << 32},
        {64 * kKiB, -5},  // one bad value refuses both
    };
    for (const auto& c : cases) {
        try {
            Change(u"Application", c.maxSize, c.retention);
            // The -99 only marks a limit that was not given in the failure message.
            ADD_FAILURE() << "accepted " << c.maxSize.value_or(-99) << " / " << c.retention.value_or(-99);
        } catch (const EventLogError& e) {
            EXPECT_EQ(e.Code(), 87u) << e.what();
        }
    }
    EXPECT_EQ(Summary(u"Application").limits.maxSizeBytes, 20 * kMiB);
    EXPECT_EQ(Summary(u"Application").limits.retentionSeconds, 0);
    // The ends of the accepted ranges. 0xFFFFFFFE is the longest period, as 0xFFFFFFFF is the
    // value that means never overwrite.
    for (auto [size, retention] : {std::pair<int64_t, int64_t>{64 * kKiB, 1}, {0xFFFFFFFF, 0xFFFFFFFE}}) {
        const auto change = Change(u"Application", size, retention);
        EXPECT_EQ(change.limits.maxSizeBytes, size);
        EXPECT_EQ(change.limits.retentionSeconds, retention);
    }
    try {
        // There are no limits to start from, so Change passes on the defaults with the new size,
        // and SetLogLimits has to report the missing log.
        Change(u"NoSuchLog", 1 * kMiB, std::nullopt);
        ADD_FAILURE() << "a missing log got limits";
    } catch (const EventLogError& e) {
        EXPECT_EQ(e.Code(), scribon::platform::kErrorNotFound);
    }
}

// A store made by the version before running counts: its logs' counts are
// summed once by the first writer, and their limits kept.
TEST_F(LimitsTest, StoreOfTheVersionBeforeGetsItsCountsOnMigration) {
    const std::u16string message(300, u'v');
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Log(u"Older", message, u"Older"), 0);
    Limit(u"Capped", 64 * kKiB, kRetentionNeverOverwrite);
    // Goes back in two stages: the shared helper first makes it a version 4 store, and the
    // statements below take that back to version 2. The entries stay throughout.
    MakeVersion4(dir_ + "/eventlog.db");
    {
        // SQLite cannot add AUTOINCREMENT to an existing table, so the entries are copied into a
        // new one that then takes the old name. The copy uses SELECT *, which goes by position:
        // the columns must be listed in the order of the original. The trigger goes first and the
        // version number is set last.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((dir_ + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // Version 2 had entry ids by AUTOINCREMENT and no running counts.
        for (const char* sql :
             {"DROP TRIGGER entries_id_floor",
              "CREATE TABLE entries_v2(id INTEGER PRIMARY KEY AUTOINCREMENT, log_id INTEGER NOT NULL REFERENCES logs(id),"
              " record_number INTEGER NOT NULL, time_us INTEGER NOT NULL, source BLOB NOT NULL,"
              " source_key BLOB NOT NULL, type INTEGER NOT NULL, event_id INTEGER NOT NULL,"
              " category INTEGER NOT NULL, message BLOB NOT NULL, pid INTEGER NOT NULL, uid INTEGER NOT NULL,"
              " host TEXT NOT NULL, UNIQUE(log_id, record_number))",
              "INSERT INTO entries_v2 SELECT * FROM entries", "DROP TABLE entries",
              "ALTER TABLE entries_v2 RENAME TO entries", "ALTER TABLE store DROP COLUMN id_floor",
              "ALTER TABLE logs DROP COLUMN used_bytes", "PRAGMA user_version=2"})
            EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Summed from the entries, as the table of logs has no column for it any more.
    const int64_t counted = CountedBytes(u"Older");
    {
        auto reader = StoreAdmin::Open(dir_, OpenMode::kReadOnly);
        // Opening the store for reading must not migrate it, so the old version is still there to
        // be seen. The migration comes with the first opening for writing, below.
        EXPECT_EQ(reader->SchemaVersion(), 2);
        EXPECT_EQ(Summary(u"Older").usedBytes, counted) << "a reader of the older version counts as a writer would";
    }
    auto store = Manage();
    EXPECT_EQ(store->SchemaVersion(), kSchemaVersion);
    EXPECT_EQ(Summary(u"Older").usedBytes, counted);
    EXPECT_EQ(Summary(u"Capped").limits.maxSizeBytes, 64 * kKiB) << "the migration changed a log's limits";
    EXPECT_EQ(Summary(u"Capped").limits.retentionSeconds, kRetentionNeverOverwrite);
    ASSERT_EQ(Log(u"Older", message, u"Older"), 0);
    EXPECT_EQ(Summary(u"Older").usedBytes, CountedBytes(u"Older"));
}

// A store of the version before this one, written by the library with a
// log at its limit: each log's size is what it was, and stays exact through
// overwrites of the migrated entries, a lowered limit, clear and remove-log.
TEST_F(LimitsTest, CountsOfTheVersionBeforeStayExactAfterMigration) {
    const std::u16string message(300, u'v');
    // Only the number of names is used, to check that no other log exists. Each log has a part to
    // play: Full has already overwritten, Quiet is trimmed later, Gone is removed, and Empty was
    // cleared before the migration.
    const std::vector<std::u16string> logs = {u"Application", u"System", u"Full", u"Quiet", u"Gone", u"Empty"};
    Limit(u"Full", 64 * kKiB, kRetentionOverwriteAsNeeded);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Log(u"Full", Numbered("f", i) + message, u"Full"), 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Log(u"Quiet", message, u"Quiet"), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Log(u"Gone", message, u"Gone"), 0);
    ASSERT_EQ(Log(u"Src", message, u"Application"), 0);
    ASSERT_EQ(Log(u"Empty", message, u"Empty"), 0);
    Manage()->ClearLog(u"Empty");
    ASSERT_GT(Entries(u"Full").records.front(), 1) << "the log has not overwritten yet";
    // Returns the sizes the store reports. Given a map, it also adds up each log's entries afresh
    // into it; with nullptr that part is skipped.
    auto sizes = [&](std::map<std::u16string, int64_t>* counted) {
        std::map<std::u16string, int64_t> shown;
        for (const auto& l : StoreAdmin::Open(dir_, OpenMode::kReadOnly)->Logs()) {
            shown[l.name] = l.usedBytes;
            if (counted) (*counted)[l.name] = CountedBytes(l.name);
        }
        return shown;
    };
    std::map<std::u16string, int64_t> counted;
    const auto before = sizes(&counted);
    // The counts have to be exact before the store is taken back a version, or a later difference
    // could not be blamed on the migration.
    ASSERT_EQ(before, counted);
    ASSERT_EQ(before.size(), logs.size());

    MakeVersion4(dir_ + "/eventlog.db");
    {
        auto reader = StoreAdmin::Open(dir_, OpenMode::kReadOnly);
        EXPECT_EQ(reader->SchemaVersion(), 4);
        EXPECT_EQ(sizes(nullptr), before) << "a reader of the version before reads its counts";
    }
    EXPECT_EQ(Manage()->SchemaVersion(), kSchemaVersion);
    EXPECT_EQ(sizes(nullptr), before) << "the migration changed a log's size";

    // The steps run in this order on the same store, and after each one all logs are recounted.
    // Later steps count on earlier ones: Gone holds 11 entries when it is removed, 10 from before
    // the migration and 1 from the first step.
    const struct {
        const char* step;
        std::function<void()> run;
    } steps[] = {
        {"appends", [&] {
             for (const char16_t* log : {u"Application", u"Quiet", u"Gone", u"Empty"})
                 ASSERT_EQ(Log(log, message, log), 0);
         }},
        {"overwrites of some migrated entries", [&] {
             for (int i = 0; i < 20; ++i) ASSERT_EQ(Log(u"Full", Numbered("g", i) + message, u"Full"), 0);
         }},
        {"overwrites of every migrated entry", [&] {
             for (int i = 0; i < 200; ++i) ASSERT_EQ(Log(u"Full", Numbered("h", i) + message, u"Full"), 0);
             // The oldest entry left begins with "h", so the migrated ones beginning with "f" and
             // the "g" ones written after them are all gone.
             EXPECT_EQ(Entries(u"Full").messages.front().substr(0, 1), u"h");
         }},
        {"a lowered limit", [&] { EXPECT_GT(Change(u"Quiet", 64 * kKiB, std::nullopt).removed, 0); }},
        {"appends after the trim", [&] { ASSERT_EQ(Log(u"Quiet", message, u"Quiet"), 0); }},
        {"clear", [&] { EXPECT_GT(Manage()->ClearLog(u"Application"), 0); }},
        {"an append after clear", [&] { ASSERT_EQ(Log(u"Src", u"after", u"Application"), 0); }},
        {"clear with a backup", [&] {
             EXPECT_GT(Manage()->ClearLogWithBackup(u"Quiet", root_ + "/quiet.db"), 0);
             ASSERT_EQ(Log(u"Quiet", u"after", u"Quiet"), 0);
         }},
        {"remove-log", [&] { EXPECT_EQ(Manage()->RemoveLog(u"Gone"), 11); }},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        s.run();
        std::map<std::u16string, int64_t> exact;
        // The map is passed to the comparison by reference, and sizes fills it before the
        // comparison runs, so naming it twice in one line works.
        EXPECT_EQ(sizes(&exact), exact);
    }
    EXPECT_LE(Summary(u"Full").usedBytes, 64 * kKiB);
    EXPECT_EQ(Summary(u"Quiet").usedBytes, CountedBytes(u"Quiet"));
    EXPECT_EQ(sizes(nullptr).count(u"Gone"), 0u);
}

TEST(LimitTextTest, SizesAndRetentionsReadAsWritten) {
    // Units are powers of 1024 in either case, spaces around them are allowed, and a bare number
    // means bytes. "1.5m" gives 1572864. A fraction needs a unit: "1.5" alone is refused.
    const struct {
        const char* text;
        int64_t bytes;
    } sizes[] = {{"20M", 20 * kMiB}, {"512K", 512 * kKiB}, {"1G", 1024 * kMiB}, {"65536", 65536},
                 {"64KiB", 64 * kKiB}, {"1.5m", 3 * kMiB / 2}, {" 2 MB ", 2 * kMiB}, {"0", 0}, {"4T", 4 * kMiB * kMiB}};
    for (const auto& c : sizes) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;
    for (const char* bad : {"", "M", "20X", "-1K", "1.5", "20 M B", "1e3", "12345678901234567890123K", "20Mi"})
        EXPECT_THROW(ParseSize(bad), std::invalid_argument) << bad;

    // A bare number means seconds, and parts add up: "1h30m" is 3600 + 1800 = 5400. In "1h30" the
    // last part lacks its unit, so it is refused. "0" means overwrite as needed, but "0s" is no
    // valid period, and "200000w" exceeds 32 bits.
    const struct {
        const char* text;
        int64_t seconds;
    } retentions[] = {{"overwrite", 0}, {"never", 0xFFFFFFFF}, {"NEVER", 0xFFFFFFFF}, {"7d", 7 * 86400},
                      {"12h", 12 * 3600}, {"1h30m", 5400}, {"90s", 90}, {"3600", 3600}, {"2w", 14 * 86400},
                      {"0", 0}};
    for (const auto& c : retentions) EXPECT_EQ(ParseRetention(c.text), c.seconds) << c.text;
    for (const char* bad : {"", "d", "7x", "1h30", "-1d", "0s", "200000w", "forever", "1.5h"})
        EXPECT_THROW(ParseRetention(bad), std::invalid_argument) << bad;

    // The largest unit that divides the size evenly is used, so nothing is rounded away: 1536 KiB
    // is not a whole number of MiB and stays in KiB, and 1000 bytes stay bytes.
    EXPECT_EQ(FormatSize(20 * kMiB), "20 MiB");
    EXPECT_EQ(FormatSize(1536 * kKiB), "1536 KiB");
    EXPECT_EQ(FormatSize(1000), "1000 bytes");
    EXPECT_EQ(FormatRetention(0), "overwrite as needed");
    EXPECT_EQ(FormatRetention(0xFFFFFFFF), "never overwrite");
    EXPECT_EQ(FormatRetention(86400 + 2 * 3600), "overwrite after 1d2h");
    // Weeks can be read but are not written: two of them come back as 14 days.
    EXPECT_EQ(FormatRetention(14 * 86400), "overwrite after 14d");
    EXPECT_EQ(FormatRetention(90), "overwrite after 1m30s");
}

TEST(KeepFreeTest, FloorFromTheEnvironment) {
    // On 100 GiB, 5% would be 5 GiB, so the default floor is 1 GiB; on 1 GiB the 5% are smaller
    // and win. A size that is set explicitly is not cut down to the file system, as "2G" on 1 GiB
    // shows.
    const int64_t fs100g = 100 * 1024 * kMiB;
    const struct {
        const char* value;  // nullptr: unset
        int64_t floorOf100G;
        int64_t floorOf1G;
    } cases[] = {
        {nullptr, 1024 * kMiB, 1024 * kMiB / 20},  // 5% or 1 GiB, whichever is smaller
        {"2G", 2048 * kMiB, 2048 * kMiB},
        {"10%", fs100g / 10, 1024 * kMiB / 10},
        {"0", 0, 0},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("SCRIBON_EVENTLOG_KEEP_FREE", c.value, 1);
        else unsetenv("SCRIBON_EVENTLOG_KEEP_FREE");
        const KeepFree keep = KeepFreeFromEnvironment();
        EXPECT_EQ(KeepFreeFloor(keep, fs100g), c.floorOf100G) << (c.value ? c.value : "unset");
        EXPECT_EQ(KeepFreeFloor(keep, 1024 * kMiB), c.floorOf1G) << (c.value ? c.value : "unset");
    }
    for (const char* bad : {"lots", "150%", "-5%", "5 %%"}) {
        setenv("SCRIBON_EVENTLOG_KEEP_FREE", bad, 1);
        try {
            KeepFreeFromEnvironment();
            ADD_FAILURE() << "accepted " << bad;
        } catch (const EventLogError& e) {
            EXPECT_EQ(e.Code(), 1501u);
            // The message has to name the variable, as the code alone does not say what is set
            // wrongly.
            EXPECT_NE(std::string(e.what()).find("SCRIBON_EVENTLOG_KEEP_FREE"), std::string::npos);
        }
    }
    // These tests have no fixture to clean up, and a bad value left in the environment would make
    // the later tests in this process fail.
    unsetenv("SCRIBON_EVENTLOG_KEEP_FREE");
}

// The guard through the store's own append, with the free space it sees set
// by the test.
TEST_F(LimitsTest, ShortOfFreeSpaceALogOverwritesWhatItsPolicyLetsGoElseDiskFull) {
    const std::u16string message(200, u'g');
    for (const char16_t* log : {u"Rolling", u"Kept", u"Fresh"}) ASSERT_EQ(Log(log, u"created", log), 0);
    Change(u"Kept", std::nullopt, kRetentionNeverOverwrite);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Log(u"Rolling", message, u"Rolling"), 0);
        ASSERT_EQ(Log(u"Kept", message, u"Kept"), 0);
    }
    auto store = Manage();
    // 10 MiB free is below the floor of 51.2 MiB. The appends under test go through this same
    // object and not through LogInformation.
    store->SetFreeSpaceForTest(10 * kMiB, 1024 * kMiB);  // floor: 5% of 1 GiB
    // Nothing has been deleted yet, so the file has no free pages to take them.
    for (const char16_t* log : {u"Kept", u"Fresh"}) {
        const auto before = Entries(log).records;
        try {
            store->AppendEntry(log, message);
            ADD_FAILURE() << "stored although nothing may go";
        } catch (const EventLogError& e) {
            EXPECT_EQ(e.Code(), 112u) << e.what();
        }
        EXPECT_EQ(Entries(log).records, before) << "a refused append changed the log";
    }
    // From here on the log has entries its policy lets go, so each append has to pay for itself
    // with old ones.
    const int64_t rollingBefore = Summary(u"Rolling").usedBytes;
    for (int i = 0; i < 100; ++i) store->AppendEntry(u"Rolling", message);
    EXPECT_LE(Summary(u"Rolling").usedBytes, rollingBefore) << "the log grew while the file system was short";
    // 1 for "created", 200 written before the shortage and 100 during it.
    EXPECT_EQ(Entries(u"Rolling").records.back(), 301);
    EXPECT_EQ(Summary(u"Rolling").usedBytes, CountedBytes(u"Rolling"));
}

// A value that cannot be read fails the call instead of being replaced by the default. The second
// call works in the same process, so the bad value is not remembered.
TEST_F(LimitsTest, UnreadableFreeSpaceSettingFailsClearly) {
    setenv("SCRIBON_EVENTLOG_KEEP_FREE", "plenty", 1);
    EXPECT_EQ(Log(u"Src", u"m", u"Application"), 1501);
    unsetenv("SCRIBON_EVENTLOG_KEEP_FREE");
    EXPECT_EQ(Log(u"Src", u"m", u"Application"), 0);
}

class RootLimitsTest : public LimitsTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs; CI runs it as root";
        LimitsTest::SetUp();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after SetUp has skipped the test. Without root the base
        // class was not set up, so there are no paths to remove.
        if (geteuid() != 0) return;
        // Unmounted before the base class deletes the directory, since a mount point cannot be
        // removed. MNT_DETACH works even while files in it are still open, as those of a pooled
        // connection may be.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        LimitsTest::TearDown();
    }
    // Set only after mount has succeeded, so that a test skipped because of a failed mount does
    // not try to unmount.
    bool mounted_ = false;
};

// A real small file system: the store stops growing above the floor (5% of
// 32 MiB) and keeps writing a log that may overwrite.
TEST_F(RootLimitsTest, StoreStopsGrowingAtTheFreeSpaceFloor) {
    // The mount point has to exist, so here the store's directory is made before the library is
    // first called.
    fs::create_directories(dir_);
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=32m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    auto freeBytes = [&] {
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize, so the
        // product is in bytes.
        struct statvfs st;
        statvfs(dir_.c_str(), &st);
        return static_cast<int64_t>(st.f_bavail * st.f_frsize);
    };
    // 1677721 bytes. The checks accept half of it, as the store's files may still take something
    // after the guard has looked.
    const int64_t floor = 32 * kMiB / 20;
    const std::u16string message(4000, u'f');
    ASSERT_EQ(Log(u"Kept", u"created", u"Kept"), 0);
    Change(u"Kept", std::nullopt, kRetentionNeverOverwrite);
    ASSERT_EQ(Log(u"Rolling", u"created", u"Rolling"), 0);
    Change(u"Rolling", 1024 * kMiB, std::nullopt);  // only the file system bounds it
    // Far more than fits: every call succeeds by overwriting once the floor is reached.
    for (int i = 0; i < 6000; ++i) ASSERT_EQ(Log(u"Rolling", message, u"Rolling"), 0) << "entry " << i;
    EXPECT_GE(freeBytes(), floor / 2) << "the store grew into the floor";
    const Kept rolling = Entries(u"Rolling");
    EXPECT_LT(rolling.records.size(), 6000u);
    EXPECT_EQ(rolling.records.back(), 6001);
    // A log that may not overwrite gets no more room.
    int32_t rc = 0;
    // Stops at the first refusal, which has to be the code for a full disk and not the one for a
    // full log: the log is still far below its own limit.
    for (int i = 0; i < 200 && rc == 0; ++i) rc = Log(u"Kept", message, u"Kept");
    EXPECT_EQ(rc, 112);
    EXPECT_GE(freeBytes(), floor / 2);
}

}  // namespace
