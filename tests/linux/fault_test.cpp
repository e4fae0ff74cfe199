// Failures of SQLite and the file system, injected through the store's call
// table, and the codes they come back as.
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "scribon.h"
#include "platform/posix/store_admin.h"
#include "platform/error.h"
#include "platform/posix/store_calls.h"

namespace fs = std::filesystem;
using namespace scribon::platform::posix;

namespace {

// What the injected calls fail on and with, and how often they did.
enum class FileCall { kNone, kOpen, kStat, kLstat, kFstat, kMkdir, kFlock, kFsync, kRename };

// Describes one fault at a time. A default-constructed value injects nothing: empty strings match
// no statement, and no wrapper asks about kNone. Assigning {} therefore disarms whatever was set.
// The SQLite wrappers return rc, and the file wrappers leave err in errno.
struct Injection {
    std::string statementPrefix;  // step of a statement whose SQL starts so
    std::string preparePrefix;    // prepare of SQL that starts so
    std::string execSql;          // exec of exactly this SQL
    int rc = SQLITE_OK;
    bool failOpen = false;
    bool openReadOnly = false;  // as SQLite does when it cannot open the file read-write
    bool failClose = false;
    FileCall fileCall = FileCall::kNone;  // fails with err
    std::string pathEnd;                  // only on paths ending so, when set
    int err = 0;
} g_injection;
// Counts how often the fault fired. Without it a case could pass because the library failed for
// some other reason with the same code, or because the replaced call was not used at all.
int g_hits = 0;

// An empty prefix matches nothing here, though every string starts with it. That is what keeps an
// unset fault inert. The check for null covers sqlite3_sql, which gives null for a null statement.
bool StartsWith(const char* text, const std::string& prefix) {
    return !prefix.empty() && text && std::strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// Decides for the file wrappers whether this call fails, and if so counts the hit and sets errno.
// The calls on a descriptor pass no path, so pathEnd does not narrow them. With a path,
// "/eventlog.db" fails ".../store/eventlog.db" but lets ".../store/.eventlog.db.new" through.
bool FailsFile(FileCall call, const char* path = nullptr) {
    if (g_injection.fileCall != call) return false;
    if (path && !g_injection.pathEnd.empty()) {
        const std::string p = path;
        const std::string& end = g_injection.pathEnd;
        // The sizes are compared first, because the subtraction is unsigned: for a path shorter
        // than the ending it would wrap around and compare would throw out_of_range.
        if (p.size() < end.size() || p.compare(p.size() - end.size(), end.size(), end) != 0) return false;
    }
    ++g_hits;
    errno = g_injection.err;
    return true;
}

// On a hit the statement is not run at all, so an injected COMMIT failure leaves SQLite's
// transaction open, and the connection's own error state does not show the injected code.
// sqlite3_sql gives the text as it was prepared, with ?1 and ?2 still in it, so prefixes have to
// be written that way.
int InjectedStep(sqlite3_stmt* stmt) {
    if (StartsWith(sqlite3_sql(stmt), g_injection.statementPrefix)) {
        ++g_hits;
        return g_injection.rc;
    }
    return sqlite3_step(stmt);
}

int InjectedPrepare(sqlite3* db, const char* sql, int bytes, unsigned flags, sqlite3_stmt** stmt, const char** tail) {
    // A failed sqlite3_prepare_v3 sets the statement to null, so the injected failure does too.
    // Otherwise the caller could go on to finalize whatever the pointer held before.
    if (StartsWith(sql, g_injection.preparePrefix)) {
        ++g_hits;
        *stmt = nullptr;
        return g_injection.rc;
    }
    return sqlite3_prepare_v3(db, sql, bytes, flags, stmt, tail);
}

// Compares the whole text, not a prefix. On a hit nothing is executed, the callback is not called
// and *err stays as the caller left it.
int InjectedExec(sqlite3* db, const char* sql, int (*cb)(void*, int, char**, char**), void* arg, char** err) {
    if (!g_injection.execSql.empty() && g_injection.execSql == sql) {
        ++g_hits;
        return g_injection.rc;
    }
    return sqlite3_exec(db, sql, cb, arg, err);
}

int InjectedOpen(const char* path, sqlite3** db, int flags, const char* vfs) {
    // Only opens for writing are turned into read-only ones, and the real open below then decides
    // the result. So the call can succeed, and the store has to find out from the handle that it
    // cannot write.
    if (g_injection.openReadOnly && (flags & SQLITE_OPEN_READWRITE)) {
        ++g_hits;
        // CREATE has to go along with READWRITE, because SQLite accepts it only together with
        // READWRITE and would refuse the open as misuse.
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    if (g_injection.failOpen) {
        ++g_hits;
        // A failed sqlite3_open_v2 usually still hands out a handle, which the caller must close.
        // The in-memory database stands for that handle, so the store's cleanup has something real
        // to close.
        sqlite3_open_v2(":memory:", db, SQLITE_OPEN_READWRITE, nullptr);
        return g_injection.rc;
    }
    return sqlite3_open_v2(path, db, flags, vfs);
}

// Closes, as a failed close of a finished handle still releases it, and
// reports the failure.
int InjectedClose(sqlite3* db) {
    // The real close comes first, so that an injected failure leaks no handle. A null handle is
    // passed on but does not count as a hit.
    const int rc = sqlite3_close(db);
    if (g_injection.failClose && db) {
        ++g_hits;
        return g_injection.rc;
    }
    return rc;
}

int InjectedMkdir(const char* path, mode_t mode) {
    return FailsFile(FileCall::kMkdir, path) ? -1 : ::mkdir(path, mode);
}
int InjectedFileOpen(const char* path, int flags, mode_t mode) {
    return FailsFile(FileCall::kOpen, path) ? -1 : DefaultStoreCalls().openFile(path, flags, mode);
}
int InjectedStat(const char* path, struct stat* st) {
    return FailsFile(FileCall::kStat, path) ? -1 : ::stat(path, st);
}
int InjectedLstat(const char* path, struct stat* st) {
    return FailsFile(FileCall::kLstat, path) ? -1 : ::lstat(path, st);
}
int InjectedFstat(int fd, struct stat* st) { return FailsFile(FileCall::kFstat) ? -1 : ::fstat(fd, st); }
// The && binds tighter than the ?:, so FailsFile is asked only for operations that take a lock. An
// unlock thus neither counts as a hit nor changes errno.
int InjectedFlock(int fd, int operation) {
    // Unlocking does not fail.
    return !(operation & LOCK_UN) && FailsFile(FileCall::kFlock) ? -1 : ::flock(fd, operation);
}
int InjectedFsync(int fd) { return FailsFile(FileCall::kFsync) ? -1 : ::fsync(fd); }
// The ending is matched against the new name, so "/eventlog.db" fails the rename that puts a file
// in place under that name.
int InjectedRename(const char* from, const char* to) {
    return FailsFile(FileCall::kRename, to) ? -1 : std::rename(from, to);
}

// What there is before the fault: nothing, a store the library has written
// to (its connection is pooled), the same after another writer changed it
// (so that the library reads again what its connection knew), or a store
// made without the library.
enum Before { kNothing, kWritten, kWrittenThenChanged, kMadeElsewhere };

struct FaultCase {
    const char* name;
    Injection injection;
    int32_t expected;
    Before before;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class FaultTest : public ::testing::TestWithParam<FaultCase> {
protected:
    // Each test gets a fresh directory, but the store's own subdirectory does not exist yet, so
    // that the cases starting from nothing reach the mkdir call. The table starts from the
    // defaults, so a call that is not replaced here keeps working.
    void SetUp() override {
        scribon::EntryHook(nullptr, scribon::kProcessAttach, nullptr);
        char pattern[] = "/tmp/scribon-fault-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("SCRIBON_EVENTLOG_DIR", (dir_ + "/store").c_str(), 1);
        g_storeCalls = DefaultStoreCalls();
        g_storeCalls.sqliteOpen = InjectedOpen;
        g_storeCalls.sqliteExec = InjectedExec;
        g_storeCalls.sqlitePrepare = InjectedPrepare;
        g_storeCalls.sqliteStep = InjectedStep;
        g_storeCalls.sqliteClose = InjectedClose;
        g_storeCalls.makeDirectory = InjectedMkdir;
        g_storeCalls.openFile = InjectedFileOpen;
        g_storeCalls.statPath = InjectedStat;
        g_storeCalls.lstatPath = InjectedLstat;
        g_storeCalls.fstatFile = InjectedFstat;
        g_storeCalls.lockFile = InjectedFlock;
        g_storeCalls.syncFile = InjectedFsync;
        g_storeCalls.renamePath = InjectedRename;
    }
    // The fault is disarmed and the default table put back before the detach hook runs, so that
    // nothing done there can meet an injected failure or count as a hit of the next test.
    void TearDown() override {
        g_injection = {};
        g_hits = 0;
        g_storeCalls = DefaultStoreCalls();
        unsetenv("SCRIBON_EVENTLOG_DIR");
        fs::remove_all(dir_);
        scribon::EntryHook(nullptr, scribon::kProcessDetach, nullptr);
    }
    // Counts the entries of all logs and checks that they are numbered 1, 2, 3 and so on. That
    // works because the tests calling it put entries into one log only. After "before" and "after"
    // the numbers must be 1 and 2; had the failed call taken 2, "after" would carry 3.
    int64_t EntryCount() {
        int64_t n = 0;
        StoreAdmin::Open(dir_ + "/store", OpenMode::kReadOnly)->QueryEntries({}, [&](const Entry& e) {
            ++n;
            EXPECT_EQ(e.recordNumber, n) << "a failed call used up a record number";
            return true;
        });
        return n;
    }
    std::string dir_;
};

// Runs each case in three steps: bring the store into the state the case needs, make one call with
// the fault armed, then make one without it. The last call shows that the failure left no lock,
// transaction or broken connection behind that would stop the same process from writing.
TEST_P(FaultTest, FailsWithItsCodeLeavesNoEntryAndTheNextCallWorks) {
    const FaultCase& c = GetParam();
    if (c.before == kWritten || c.before == kWrittenThenChanged) {
        ASSERT_EQ(LogInformation(0, 0, 0, u"Src", u"before", u"MyLog"), 0);
        // Registering a source through a second connection changes the store without adding an
        // entry, so the count at the end is the same as for kWritten.
        if (c.before == kWrittenThenChanged)
            StoreConnection::Open(dir_ + "/store", OpenMode::kReadWrite)->RegisterSource(u"Other", u"MyLog");
    } else if (c.before == kMadeElsewhere) {
        // The connection is a temporary and is gone at the end of the statement. The store's files
        // remain, while LogInformation has not yet been called in this test.
        StoreConnection::Open(dir_ + "/store", OpenMode::kReadWrite);
    }
    // Armed only after the preparation, which uses the same call table and would otherwise run
    // into the fault itself.
    g_injection = c.injection;
    g_hits = 0;
    EXPECT_EQ(LogInformation(0, 0, 0, u"Src", u"failed", u"MyLog"), c.expected);
    // The replaced call is the one the library under test made.
    EXPECT_GT(g_hits, 0) << "the injected failure was never reached";
    g_injection = {};
    ASSERT_EQ(LogInformation(0, 0, 0, u"Src", u"after", u"MyLog"), 0);
    // With an entry written beforehand, "before" and "after" make 2; otherwise "after" alone makes
    // 1. The entry of the failed call must be in neither count.
    EXPECT_EQ(EntryCount(), c.before == kWritten || c.before == kWrittenThenChanged ? 2 : 1);
}

// The builders from here on set one fault each and leave the rest at its inert default. This one
// hits every statement that starts with the prefix, so a longer prefix is needed to single one
// out.
Injection Step(const char* prefix, int rc) {
    Injection i;
    i.statementPrefix = prefix;
    i.rc = rc;
    return i;
}
Injection Exec(const char* sql, int rc) {
    Injection i;
    i.execSql = sql;
    i.rc = rc;
    return i;
}
Injection Open(int rc) {
    Injection i;
    i.failOpen = true;
    i.rc = rc;
    return i;
}
// rc stays SQLITE_OK, because this open does not fail by itself.
Injection OpenReadOnly() {
    Injection i;
    i.openReadOnly = true;
    return i;
}
// Fails earlier than Step does: no statement comes into being, so the caller has nothing to step
// or reset.
Injection Prepare(const char* prefix, int rc) {
    Injection i;
    i.preparePrefix = prefix;
    i.rc = rc;
    return i;
}
Injection Close(int rc) {
    Injection i;
    i.failClose = true;
    i.rc = rc;
    return i;
}
// With the default pathEnd every path matches. For kFstat, kFlock and kFsync an ending would have
// no effect, as their wrappers pass no path.
Injection File(FileCall call, int err, const char* pathEnd = "") {
    Injection i;
    i.fileCall = call;
    i.err = err;
    i.pathEnd = pathEnd;
    return i;
}

// The starting state decides whether a fault can be reached. Faults while creating need kNothing,
// and faults while opening need kMadeElsewhere, since a pooled connection would not be opened
// again. The lookups need kWrittenThenChanged, since a connection that knows the store skips them.
// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Store, FaultTest,
    ::testing::Values(
        FaultCase{"InsertDiskFull", Step("INSERT INTO entries", SQLITE_FULL), 112, kWritten},
        FaultCase{"InsertOutOfMemory", Step("INSERT INTO entries", SQLITE_NOMEM), 8, kWritten},
        FaultCase{"InsertCorrupt", Step("INSERT INTO entries", SQLITE_CORRUPT), 1500, kWritten},
        FaultCase{"RecordNumberIoError", Step("SELECT l.max_size_bytes", SQLITE_IOERR), 1501, kWrittenThenChanged},
        FaultCase{"LookupIoError", Step("SELECT id FROM logs", SQLITE_IOERR), 1501, kWrittenThenChanged},
        FaultCase{"CommitDiskFull", Step("COMMIT", SQLITE_FULL), 112, kWritten},
        FaultCase{"BeginBusy", Step("BEGIN IMMEDIATE", SQLITE_BUSY), 1501, kWritten},
        FaultCase{"OpenCannotOpen", Open(SQLITE_CANTOPEN), 1501, kMadeElsewhere},
        FaultCase{"OpenOutOfMemory", Open(SQLITE_NOMEM), 8, kMadeElsewhere},
        FaultCase{"CreateCannotOpen", Open(SQLITE_CANTOPEN), 1501, kNothing},
        // SQLite opens a file it may write read-only when it is short of a
        // descriptor: that is no denied access.
        FaultCase{"OpenReadOnlyForWantOfADescriptor", OpenReadOnly(), 1501, kMadeElsewhere},
        FaultCase{"CreateWalModeIoError", Exec("PRAGMA journal_mode=WAL", SQLITE_IOERR), 1501, kNothing},
        FaultCase{"CreateSchemaDiskFull", Step("INSERT INTO logs", SQLITE_FULL), 112, kNothing},
        FaultCase{"OpenPrepareOutOfMemory", Prepare("SELECT id FROM logs", SQLITE_NOMEM), 8, kMadeElsewhere},
        FaultCase{"CreatePrepareOutOfMemory", Prepare("INSERT INTO logs", SQLITE_NOMEM), 8, kNothing},
        FaultCase{"CreateCloseIoError", Close(SQLITE_IOERR), 1501, kNothing},
        FaultCase{"DirectoryDenied", File(FileCall::kMkdir, EACCES), 5, kNothing},
        FaultCase{"DirectoryDiskFull", File(FileCall::kMkdir, ENOSPC), 112, kNothing},
        FaultCase{"LockFileDenied", File(FileCall::kOpen, EACCES, "eventlog.lock"), 5, kNothing},
        FaultCase{"LockFileReadOnlyFileSystem", File(FileCall::kOpen, EROFS, "eventlog.lock"), 5, kNothing},
        FaultCase{"StoreFileDenied", File(FileCall::kLstat, EACCES, "/eventlog.db"), 5, kMadeElsewhere},
        FaultCase{"StoreDirectoryDenied", File(FileCall::kStat, EACCES, "/store"), 5, kMadeElsewhere},
        FaultCase{"LockFileUnreadable", File(FileCall::kFstat, EIO), 1501, kNothing},
        FaultCase{"NewStoreFileDiskFull", File(FileCall::kOpen, ENOSPC, "/.eventlog.db.new"), 112, kNothing},
        FaultCase{"WriterLockFails", File(FileCall::kFlock, ENOLCK), 1501, kWritten},
        FaultCase{"CreatorLockFails", File(FileCall::kFlock, ENOLCK), 1501, kNothing},
        FaultCase{"CreateSyncIoError", File(FileCall::kFsync, EIO), 1501, kNothing},
        FaultCase{"CreateSyncDiskFull", File(FileCall::kFsync, ENOSPC), 112, kNothing},
        FaultCase{"CreateRenameDiskFull", File(FileCall::kRename, ENOSPC, "/eventlog.db"), 112, kNothing}),
    [](const auto& info) { return std::string(info.param.name); });

int g_opens = 0;
int CountingOpen(const char* path, sqlite3** db, int flags, const char* vfs) {
    ++g_opens;
    return sqlite3_open_v2(path, db, flags, vfs);
}

// Logs from its destructor, as cleanup code does while an exception unwinds.
struct LogsWhenDestroyed {
    // Runs while the exception is in flight. Several calls are made, so that an extra open on a
    // later one shows up too.
    ~LogsWhenDestroyed() {
        for (int i = 0; i < 5; ++i) results.push_back(LogInformation(0, 0, 0, u"Src", u"unwinding", u"MyLog"));
    }
    // A reference, because the test reads the results after this object is gone.
    std::vector<int32_t>& results;
};

TEST_F(FaultTest, CallsDuringUnwindingReuseTheirConnection) {
    ASSERT_EQ(LogInformation(0, 0, 0, u"Src", u"before", u"MyLog"), 0);
    // Replaced only after the first call, whose own opening of the store must not be counted.
    g_storeCalls.sqliteOpen = CountingOpen;
    g_opens = 0;
    std::vector<int32_t> results;
    try {
        // Destroyed when the throw leaves the try block, before the handler is entered, which is
        // when its five calls are made.
        LogsWhenDestroyed logs{results};
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(results, std::vector<int32_t>(5, 0));
    EXPECT_EQ(g_opens, 0) << "a connection was opened anew during unwinding";
}

TEST_F(FaultTest, FailedStatementCarriesItsPartsApart) {
    auto store = StoreAdmin::Open(dir_ + "/store", OpenMode::kReadWrite);
    // Armed after the store is open, so that it is the lookup by LogExists that meets the fault.
    g_injection = Step("SELECT id FROM logs", SQLITE_IOERR);
    try {
        store->LogExists(u"MyLog");
        FAIL() << "the injected failure did not fail the lookup";
    } catch (const scribon::platform::EventLogError& e) {
        EXPECT_EQ(e.Code(), 1501u);
        // rfind with position 0 looks only at the start of the string, so this checks that the
        // statement begins with the text.
        EXPECT_EQ(e.Statement().rfind("SELECT id FROM logs", 0), 0u) << e.Statement();
        EXPECT_FALSE(e.Detail().empty());
        EXPECT_EQ(e.Path(), store->DatabasePath());
        EXPECT_EQ(std::string(e.what()), e.Statement() + ": " + e.Detail() + " (" + e.Path() + ")");
    }
    // A failure that is not a statement's has no parts.
    try {
        scribon::platform::Fail(5, "plain");
    } catch (const scribon::platform::EventLogError& e) {
        EXPECT_TRUE(e.Statement().empty() && e.Detail().empty() && e.Path().empty());
    }
}

// A log at its size limit: the append that must delete its oldest entries
// fails at each step of making room, and the log loses nothing.
TEST_F(FaultTest, FullLogThatCannotMakeRoomLosesNothing) {
    // Each case works on a log named after it, so all of them share one store without disturbing
    // one another. The prefixes of the last two reach into the WHERE clause, to hit the trimming
    // DELETE and not some other one on the same table.
    const struct {
        const char* name;
        Injection injection;
        int32_t expected;
    } cases[] = {
        {"ReadLimitsIoError", Step("SELECT l.max_size_bytes", SQLITE_IOERR), 1501},
        {"OldestEntriesIoError", Step("SELECT record_number, time_us", SQLITE_IOERR), 1501},
        {"CountDiskFull", Step("UPDATE logs SET deleted_bytes = deleted_bytes + ?2", SQLITE_FULL), 112},
        {"DeleteOutOfMemory", Step("DELETE FROM entries WHERE log_id = ?1 AND record_number < ?2", SQLITE_NOMEM), 8},
        {"DeleteCorrupt", Step("DELETE FROM entries WHERE log_id = ?1 AND record_number < ?2", SQLITE_CORRUPT), 1500},
    };
    const std::u16string message(1000, u'f');
    auto records = [&](const std::u16string& log) {
        std::vector<int64_t> kept;
        EntryFilter filter;
        filter.logName = log;
        StoreAdmin::Open(dir_ + "/store", OpenMode::kReadOnly)->QueryEntries(filter, [&](const Entry& e) {
            kept.push_back(e.recordNumber);
            return true;
        });
        return kept;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Widens the name character by character, which is correct because the names are plain
        // ASCII.
        const std::u16string log(c.name, c.name + std::strlen(c.name));  // first 8 characters differ
        ASSERT_EQ(LogInformation(0, 0, 0, log.c_str(), u"first", log.c_str()), 0);
        StoreAdmin::Open(dir_ + "/store", OpenMode::kReadWrite)->SetLogLimits(log, {64 * 1024, kRetentionOverwriteAsNeeded});
        auto used = [&] {
            for (const auto& l : StoreAdmin::Open(dir_ + "/store", OpenMode::kReadOnly)->Logs())
                if (l.name == log) return l.usedBytes;
            return int64_t{-1};
        };
        // Filled until the next entry no longer fits.
        int64_t size = used();
        ASSERT_EQ(LogInformation(0, 0, 0, log.c_str(), message.c_str(), log.c_str()), 0);
        // The difference is what one such entry counts for. If the log went from 100 to 2200
        // bytes, size is 2100, and the loop adds entries while 2100 more still fit into 65536. The
        // next append then has to delete something first.
        size = used() - size;
        while (used() + size <= 64 * 1024)
            ASSERT_EQ(LogInformation(0, 0, 0, log.c_str(), message.c_str(), log.c_str()), 0);
        // Record 1 still being there proves that filling the log has trimmed nothing, so the
        // append under the fault is the first that has to make room.
        const std::vector<int64_t> before = records(log);
        ASSERT_EQ(before.front(), 1) << "the log is not yet at its limit";
        g_injection = c.injection;
        g_hits = 0;
        EXPECT_EQ(LogInformation(0, 0, 0, log.c_str(), message.c_str(), log.c_str()), c.expected);
        EXPECT_GT(g_hits, 0) << "the injected failure was never reached";
        g_injection = {};
        EXPECT_EQ(records(log), before) << "a failed append changed the log";
        // The same append without the fault now makes room and takes the number right after the
        // last one, so the failed attempt used none up.
        ASSERT_EQ(LogInformation(0, 0, 0, log.c_str(), message.c_str(), log.c_str()), 0);
        const std::vector<int64_t> after = records(log);
        EXPECT_GT(after.front(), 1) << "the append at the limit deleted nothing";
        EXPECT_EQ(after.back(), before.back() + 1);
    }
}

// The same SQLite result can lead to different codes depending on errno: SQLITE_CANTOPEN gives 5
// with EACCES but 1501 with ENOENT, and an I/O error gives 112 with ENOSPC or EDQUOT but 1501 with
// EIO. Out of memory needs no errno, even when it is reported as SQLITE_IOERR_NOMEM.
TEST(TranslateTest, SqliteResultsAndErrnoToCodes) {
    struct {
        int rc;
        int err;
        uint32_t expected;
    } cases[] = {
        {SQLITE_NOMEM, 0, 8},
        {SQLITE_IOERR_NOMEM, 0, 8},
        {SQLITE_FULL, 0, 112},
        {SQLITE_IOERR_WRITE, ENOSPC, 112},
        {SQLITE_IOERR_SHMSIZE, ENOSPC, 112},
        {SQLITE_IOERR_FSYNC, EDQUOT, 112},
        {SQLITE_CANTOPEN, EACCES, 5},
        {SQLITE_CANTOPEN, EROFS, 5},
        {SQLITE_READONLY, 0, 5},
        {SQLITE_PERM, 0, 5},
        {SQLITE_CORRUPT, 0, 1500},
        {SQLITE_NOTADB, 0, 1500},
        {SQLITE_CANTOPEN, ENOENT, 1501},
        {SQLITE_CANTOPEN_SYMLINK, 0, 5},
        {SQLITE_IOERR_READ, EIO, 1501},
        {SQLITE_BUSY, 0, 1501},
        {SQLITE_LOCKED, 0, 1501},
    };
    for (const auto& c : cases) EXPECT_EQ(TranslateSqliteError(c.rc, c.err), c.expected) << c.rc << "/" << c.err;
}

}  // namespace
