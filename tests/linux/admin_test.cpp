// The store's code linked in (not libscribon.so): its management rules,
// its schema and the migration of stores made by earlier versions, in real
// stores in temporary directories.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/log_limits.h"
#include "platform/posix/store_admin.h"
#include "platform/text.h"
#include "older_stores.h"

namespace fs = std::filesystem;
using namespace scribon::platform;
using namespace scribon::platform::posix;

namespace {

// Runs the store's management code against real database files, each test in a temporary directory
// of its own. The tests change a store through StoreAdmin and then check it through its queries,
// through a second opening, or through plain SQLite reads that bypass the store's code. Tests of
// older stores first write the old layout by hand, close that connection, and let the next
// read-write opening migrate it. Openings made by Admin() share nothing but the directory, so one
// sees what another has committed.
class AdminTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/scribon-admin-XXXXXX";
        // mkdtemp replaces the X's in place, which is why the pattern is a writable array. The
        // store gets a subdirectory that does not exist yet, so the first opening has to create
        // it.
        root_ = mkdtemp(pattern);
        dir_ = root_ + "/store";
    }
    void TearDown() override {
        // With an error_code, remove_all reports a file system failure there and does not throw
        // out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Opens the store anew on each call and hands the caller ownership. A read-write opening also
    // creates a missing store or migrates an old one, so the first call in a test may do much more
    // than later ones.
    std::unique_ptr<StoreAdmin> Admin() { return StoreAdmin::Open(dir_, OpenMode::kReadWrite); }
    std::vector<std::u16string> SourceNames() {
        std::vector<std::u16string> names;
        // Reads through a fresh opening, so the names are those in the file and not what another
        // StoreAdmin may hold in memory. nullopt asks for the sources of all logs.
        for (const auto& s : Admin()->Sources(std::nullopt)) names.push_back(s.name);
        return names;
    }

    std::string root_;
    std::string dir_;
};

// The code an operation fails with, 0 when it succeeds.
uint32_t CodeOf(const std::function<void()>& operation) {
    try {
        // An exception of another type passes through and fails the test, so a result of 0 really
        // means that the operation returned.
        operation();
        return 0;
    } catch (const EventLogError& e) {
        return e.Code();
    }
}

TEST_F(AdminTest, StandardLogsAndALogsOwnSourceCannotBeRemoved) {
    auto admin = Admin();
    admin->AppendEntry(u"Src", u"m");
    admin->RegisterSource(u"Other", u"My Log");
    // Taken after the setup and compared again after the refusals: an operation that fails with
    // the right code but has already deleted something is caught as well.
    const std::vector<std::u16string> before = SourceNames();
    // The lower-case names show that the protection compares folded names: \"system\" is the
    // standard log System, and \"my log\" is the source that registering Other in My Log created
    // along with the log.
    struct {
        const char* what;
        std::function<void()> operation;
    } refused[] = {
        {"remove-log Application", [&] { admin->RemoveLog(u"Application"); }},
        {"remove-log system (other case)", [&] { admin->RemoveLog(u"system"); }},
        {"remove-log of the empty name", [&] { admin->RemoveLog(u""); }},
        {"remove-source of a log's own source", [&] { admin->RemoveSource(u"my log"); }},
        {"remove-source Application", [&] { admin->RemoveSource(u"Application"); }},
    };
    for (const auto& r : refused) EXPECT_EQ(CodeOf(r.operation), kErrorInvalidParameter) << r.what;
    EXPECT_EQ(SourceNames(), before) << "a refused operation changed the store";
    // Application is the first log listed. It holds the one entry of Src, which was registered
    // there because AppendEntry named no log.
    EXPECT_EQ(admin->Logs().front().entryCount, 1);

    // An unknown name gets a different code from a protected one, so a caller can tell \"not
    // there\" from \"not allowed\".
    EXPECT_EQ(CodeOf([&] { admin->RemoveSource(u"nobody"); }), kErrorNotFound);
    EXPECT_EQ(CodeOf([&] { admin->RemoveLog(u"No Such Log"); }), kErrorNotFound);
    // Src was registered by its append, not by a call to RegisterSource, and can be removed all
    // the same. The result names the log it belonged to.
    EXPECT_EQ(admin->RemoveSource(u"src"), u"Application");
    // No entry was ever written to My Log, hence 0. Its sources Other and My Log go with it, which
    // leaves the two names expected below.
    EXPECT_EQ(admin->RemoveLog(u"MY LOG"), 0);
    EXPECT_EQ(SourceNames(), (std::vector<std::u16string>{u"Application", u"System"}));
}

TEST_F(AdminTest, EntryIdsNeverRepeatAfterClearOrRemoveLog) {
    auto admin = Admin();
    // Asks for one entry and stops at it by returning false. The result is 0 if the store has no
    // entries.
    auto newestId = [&] {
        EntryFilter filter;
        filter.newest = 1;
        int64_t id = 0;
        admin->QueryEntries(filter, [&](const Entry& e) {
            id = e.id;
            return false;
        });
        return id;
    };
    for (int i = 0; i < 3; ++i) admin->AppendEntry(u"Src", u"m");
    admin->RegisterSource(u"Other", u"My Log");
    admin->AppendEntry(u"Other", u"m");
    // The newest id belongs to the entry in My Log, which the next line removes. An id chosen as
    // the largest present plus one would hand out this same id again.
    const int64_t before = newestId();
    admin->RemoveLog(u"My Log");
    admin->AppendEntry(u"Src", u"after remove-log");
    const int64_t afterRemove = newestId();
    EXPECT_GT(afterRemove, before);
    // Now no entry is left in any log, the hardest case: with nothing to count from, a plain
    // INTEGER PRIMARY KEY would start again at 1.
    admin->ClearLog(u"Application");
    admin->AppendEntry(u"Src", u"after clear");
    EXPECT_GT(newestId(), afterRemove);
}

TEST_F(AdminTest, OpenerChoosesTheModeAndGroupOfWhatItCreates) {
    StoreOptions options;
    options.fileMode = 0640;
    options.directoryMode = 0750;
    options.group = getegid();
    // This umask would turn 0640 into 0600 and 0750 into 0700, so the expected modes appear only
    // if the store sets them itself. The umask belongs to the whole process and is put back once
    // the files exist.
    const mode_t saved = umask(077);
    // The temporary StoreAdmin is destroyed at the end of this statement, before the files are
    // examined. The -wal and -shm files must therefore outlast the connection, although SQLite by
    // default deletes them when the last one closes.
    StoreAdmin::Open(dir_, OpenMode::kReadWrite, options)->AppendEntry(u"Src", u"m");
    umask(saved);
    struct {
        std::string path;
        mode_t mode;
    } expected[] = {{dir_, 0750},
                    {dir_ + "/eventlog.db", 0640},
                    {dir_ + "/eventlog.db-wal", 0640},
                    {dir_ + "/eventlog.db-shm", 0640},
                    {dir_ + "/eventlog.lock", 0640}};
    for (const auto& e : expected) {
        struct stat st;
        ASSERT_EQ(stat(e.path.c_str(), &st), 0) << e.path;
        // The mask drops the file type and keeps the permission bits with setuid, setgid and
        // sticky, so an unexpected special bit fails the test too.
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(st.st_gid, getegid()) << e.path;
    }
}

// A raw look at the database file, beside the store's own connection.
int64_t PragmaOf(const std::string& path, const char* pragma) {
    sqlite3* db = nullptr;
    // Read-only, so that looking at the store cannot change it.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, (std::string("PRAGMA ") + pragma).c_str(), -1, &stmt, nullptr), SQLITE_OK);
    const int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

TEST_F(AdminTest, NewStoreHasARandomIdIncrementalVacuumAndDefaultLogLimits) {
    auto admin = Admin();
    EXPECT_EQ(admin->SchemaVersion(), kSchemaVersion);
    // SQLite reports auto_vacuum as 0 for none, 1 for full and 2 for incremental. The mode has to
    // be chosen before the first table is created; later it takes a VACUUM to change it.
    EXPECT_EQ(PragmaOf(admin->DatabasePath(), "auto_vacuum"), 2) << "not INCREMENTAL";
    const std::string id = admin->StoreId();
    // 32 lower-case hex digits, that is 16 bytes. The second opening shows that the id is stored,
    // and the second store that it is not a constant.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(StoreAdmin::Open(dir_, OpenMode::kReadOnly)->StoreId(), id) << "the id is not kept";
    const std::string other = root_ + "/other";
    EXPECT_NE(StoreAdmin::Open(other, OpenMode::kReadWrite)->StoreId(), id);

    admin->RegisterSource(u"Src", u"My Log");
    // 20971520 is 20 * 1024 * 1024, or 20 MiB. The loop covers the standard logs as well as the
    // one just registered.
    for (const auto& log : admin->Logs()) {
        EXPECT_EQ(log.limits.maxSizeBytes, 20971520) << ToUtf8(log.name);
        EXPECT_EQ(log.limits.retentionSeconds, 0) << ToUtf8(log.name);
    }
    // Set and read back under different spellings, since logs are found by folded name. The value
    // read back shows that kRetentionNeverOverwrite is 0xFFFFFFFF, the largest retention accepted.
    admin->SetLogLimits(u"my log", {65536, kRetentionNeverOverwrite});
    ASSERT_TRUE(admin->LimitsOf(u"MY LOG"));
    EXPECT_EQ(admin->LimitsOf(u"MY LOG")->maxSizeBytes, 65536);
    EXPECT_EQ(admin->LimitsOf(u"MY LOG")->retentionSeconds, 0xFFFFFFFF);
    // The empty name finds a log here, while the unknown name two lines below gives an empty
    // result.
    EXPECT_EQ(admin->LimitsOf(u"")->maxSizeBytes, 20971520) << "another log's settings changed";
    EXPECT_FALSE(admin->LimitsOf(u"No Such Log"));

    // Values just outside the limits: a size must be above 0, and a retention must lie between 0
    // and 0xFFFFFFFF, so 0x100000000 is one too many. The last row has valid limits, so its code
    // comes from the missing log.
    struct {
        const char16_t* log;
        LogLimits limits;
        uint32_t expected;
    } refused[] = {
        {u"My Log", {0, 0}, kErrorInvalidParameter},
        {u"My Log", {-1, 0}, kErrorInvalidParameter},
        {u"My Log", {65536, -1}, kErrorInvalidParameter},
        {u"My Log", {65536, 0x100000000}, kErrorInvalidParameter},
        {u"No Such Log", {65536, 0}, kErrorNotFound},
    };
    for (const auto& r : refused)
        EXPECT_EQ(CodeOf([&] { admin->SetLogLimits(r.log, r.limits); }), r.expected)
            << r.limits.maxSizeBytes << "/" << r.limits.retentionSeconds;
    // The size set earlier is still there, so none of the refused calls stored its values.
    EXPECT_EQ(admin->LimitsOf(u"My Log")->maxSizeBytes, 65536);
}

// A store as version 1 made it: its schema, and name keys folded with the
// case table of that version, which left U+1F80-1F87, U+1F90-1F97,
// U+1FA0-1FA7, U+1FB3, U+1FC3 and U+1FF3 as they are.
class Version1Store {
public:
    explicit Version1Store(const std::string& directory) {
        fs::create_directories(directory);
        EXPECT_EQ(sqlite3_open_v2((directory + "/eventlog.db").c_str(), &db_,
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        // Run one by one in this order: the index and the references need their tables, and
        // user_version is set once the whole layout exists. There is no column for a store id,
        // limits or used bytes, so a later version has to supply those itself.
        for (const char* sql : {
                 "PRAGMA journal_mode=WAL",
                 "CREATE TABLE logs(id INTEGER PRIMARY KEY, name BLOB NOT NULL, name_key BLOB NOT NULL UNIQUE,"
                 " next_record INTEGER NOT NULL DEFAULT 1, created_us INTEGER NOT NULL)",
                 "CREATE TABLE sources(id INTEGER PRIMARY KEY, name BLOB NOT NULL, name_key BLOB NOT NULL UNIQUE,"
                 " log_id INTEGER NOT NULL REFERENCES logs(id), created_us INTEGER NOT NULL)",
                 "CREATE INDEX sources_log ON sources(log_id)",
                 "CREATE TABLE entries(id INTEGER PRIMARY KEY, log_id INTEGER NOT NULL REFERENCES logs(id),"
                 " record_number INTEGER NOT NULL, time_us INTEGER NOT NULL, source BLOB NOT NULL,"
                 " source_key BLOB NOT NULL, type INTEGER NOT NULL, event_id INTEGER NOT NULL,"
                 " category INTEGER NOT NULL, message BLOB NOT NULL, pid INTEGER NOT NULL, uid INTEGER NOT NULL,"
                 " host TEXT NOT NULL, UNIQUE(log_id, record_number))",
                 "PRAGMA application_id=1396920898",
                 "PRAGMA user_version=1",
             })
            EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // Run finalizes its statements, which matters here: sqlite3_close refuses to close a
    // connection that still has one open.
    ~Version1Store() { sqlite3_close(db_); }

    // Builds the old key one UTF-16 unit at a time. U+1F80 stays as it is, while U+1F88 goes
    // through the current table. The UNIQUE name_key accepts both logs of MakeVersion1Store
    // because these two results differ; with the current table alone the second insert would fail.
    static std::string Key(const std::u16string& name) {
        std::u16string key;
        for (char16_t c : name) {
            const bool unfolded = (c >= 0x1F80 && c <= 0x1F87) || (c >= 0x1F90 && c <= 0x1F97) ||
                                  (c >= 0x1FA0 && c <= 0x1FA7) || c == 0x1FB3 || c == 0x1FC3 || c == 0x1FF3;
            key += unfolded ? c : FoldName(std::u16string(1, c))[0];
        }
        return Blob(key);
    }
    static std::string Blob(const std::u16string& text) {
        std::string bytes;
        // Low byte first, whatever the byte order of the machine: U+1F80 becomes the bytes 80 1F.
        for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        return bytes;
    }
    // Takes the id from the caller, so that sources and entries can refer to the log by a known
    // number. It also adds the source that bears the log's own name, as every log here has one.
    void AddLog(int64_t id, const std::u16string& name) {
        Run("INSERT INTO logs(id, name, name_key, created_us) VALUES(?1, ?2, ?3, 0)", {id}, {Blob(name), Key(name)});
        AddSource(name, id);
    }
    void AddSource(const std::u16string& name, int64_t logId) {
        // Run binds numbers before blobs, so the log id is ?1 although it is the third column.
        Run("INSERT INTO sources(name, name_key, log_id, created_us) VALUES(?2, ?3, ?1, 0)", {logId},
            {Blob(name), Key(name)});
    }
    void AddEntry(int64_t logId, int64_t record, const std::u16string& source, const std::u16string& message) {
        // Whatever the tests do not look at is fixed: time 0, type 4, event and category 0, pid 1,
        // uid 0. The entry's id is left to SQLite, so entries get their ids in the order they are
        // added.
        Run("INSERT INTO entries(log_id, record_number, time_us, source, source_key, type, event_id, category,"
            " message, pid, uid, host) VALUES(?1, ?2, 0, ?3, ?4, 4, 0, 0, ?5, 1, 0, 'h')",
            {logId, record}, {Blob(source), Key(source), Blob(message)});
    }

private:
    void Run(const char* sql, std::vector<int64_t> numbers, std::vector<std::string> blobs) {
        sqlite3_stmt* stmt = nullptr;
        // A failed ASSERT leaves just this function. The test goes on, but is marked as failed.
        ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
        int index = 1;
        // One index runs through both lists: with two numbers and three blobs, the numbers are ?1
        // and ?2 and the blobs ?3 to ?5. The SQL passed in has to be numbered to match.
        for (int64_t n : numbers) sqlite3_bind_int64(stmt, index++, n);
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call.
        for (const auto& b : blobs) sqlite3_bind_blob(stmt, index++, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
    }
    sqlite3* db_ = nullptr;
};

class MigrationTest : public AdminTest {
protected:
    // Two logs, two sources of one log and two sources of different logs
    // whose names fold together with the current table and did not before.
    void MakeVersion1Store() {
        // A local object, so its connection is closed when this function returns, before a test
        // opens the store.
        Version1Store v1(dir_);
        v1.AddLog(1, u"Application");
        v1.AddLog(2, u"System");
        v1.AddLog(3, u"\u1F80log");
        v1.AddLog(4, u"\u1F88Log");
        v1.AddLog(5, u"Plain");
        // The first pair shares log 1 and can be merged. The second is split between logs 5 and 1,
        // so one of the two must give way; U+1F90y is added first and is therefore the older.
        v1.AddSource(u"\u1F80x", 1);
        v1.AddSource(u"\u1F88x", 1);
        v1.AddSource(u"\u1F90y", 5);
        v1.AddSource(u"\u1F98y", 1);
        v1.AddEntry(3, 1, u"\u1F80log", u"a1");
        v1.AddEntry(3, 2, u"\u1F80log", u"a2");
        // These numbers collide with those of log 3, where 1 and 2 are taken. Merged behind them,
        // 1 to 3 have to become 3 to 5.
        v1.AddEntry(4, 1, u"\u1F88Log", u"b1");
        v1.AddEntry(4, 2, u"\u1F88Log", u"b2");
        v1.AddEntry(4, 3, u"\u1F88Log", u"b3");
        v1.AddEntry(1, 1, u"\u1F80x", u"x1");
        v1.AddEntry(1, 2, u"\u1F88x", u"x2");
        v1.AddEntry(1, 3, u"\u1F98y", u"y1");
        v1.AddEntry(5, 1, u"\u1F90y", u"y2");
    }
    std::vector<Entry> Query(StoreAdmin& admin, EntryFilter filter) {
        std::vector<Entry> entries;
        // Returning true asks for the next entry. The entries are copied out, so they can be used
        // after the query has ended. The tests rely on the order being oldest first: back() is the
        // newest.
        admin.QueryEntries(filter, [&](const Entry& e) {
            entries.push_back(e);
            return true;
        });
        return entries;
    }
    std::vector<Entry> InLog(StoreAdmin& admin, const std::u16string& log) {
        EntryFilter filter;
        filter.logName = log;
        return Query(admin, filter);
    }
};

TEST_F(MigrationTest, ReaderReadsAVersion1StoreAsItIs) {
    MakeVersion1Store();
    auto reader = StoreAdmin::Open(dir_, OpenMode::kReadOnly);
    EXPECT_EQ(reader->SchemaVersion(), 1);
    // Version 1 has nowhere to keep an id, and a reader must not make one up, so it reports an
    // empty one.
    EXPECT_EQ(reader->StoreId(), "");
    EXPECT_EQ(reader->Logs().size(), 5u);
    // The old logs table has no limits either. The reader reports the defaults that a new log
    // would get.
    EXPECT_EQ(reader->Logs().back().limits.maxSizeBytes, 20971520);
    EXPECT_EQ(reader->LimitsOf(u"Plain")->retentionSeconds, 0);
    EXPECT_EQ(InLog(*reader, u"Plain").size(), 1u);
    // Read past the store's code, because SchemaVersion alone could not show whether the file
    // itself was left alone.
    EXPECT_EQ(PragmaOf(reader->DatabasePath(), "user_version"), 1) << "a reader changed the store";
}

TEST_F(MigrationTest, FirstWriterMigratesMergingNamesThatNowFoldTogetherAndSaysHow) {
    MakeVersion1Store();
    auto admin = Admin();
    EXPECT_EQ(admin->SchemaVersion(), kSchemaVersion);
    EXPECT_EQ(admin->StoreId().size(), 32u);

    // The two logs are one, the younger's entries numbered after the older's.
    std::vector<std::u16string> logs;
    for (const auto& l : admin->Logs()) {
        logs.push_back(l.name);
        EXPECT_EQ(l.limits.maxSizeBytes, 20971520);
        EXPECT_EQ(l.limits.retentionSeconds, 0);
    }
    // U+1F88Log is gone: the merged log keeps the name and the place of the older one.
    EXPECT_EQ(logs, (std::vector<std::u16string>{u"Application", u"System", u"\u1F80log", u"Plain"}));
    std::vector<std::pair<int64_t, std::u16string>> merged;
    // Asks with a third spelling, which matches neither original name exactly, so the log must be
    // found by its new key.
    for (const auto& e : InLog(*admin, u"\u1F88LOG")) merged.emplace_back(e.recordNumber, e.message);
    EXPECT_EQ(merged, (std::vector<std::pair<int64_t, std::u16string>>{
                          {1, u"a1"}, {2, u"a2"}, {3, u"b1"}, {4, u"b2"}, {5, u"b3"}}));

    // Sources of one log merged; of two logs, the older stays.
    EXPECT_EQ(SourceNames(), (std::vector<std::u16string>{u"Application", u"\u1F80x", u"System", u"\u1F80log",
                                                          u"Plain", u"\u1F90y"}));
    EntryFilter bySource;
    // x1 and x2 were stored under two different keys. One filter finds both only if the migration
    // gave them the same key.
    bySource.sourceName = u"\u1F88X";
    EXPECT_EQ(Query(*admin, bySource).size(), 2u) << "entries of both spellings are the source's";
    // This is the spelling that was dropped from Application. It now folds to the source kept in
    // Plain, so the entry goes there without a new registration.
    admin->AppendEntry(u"\u1F98y", u"y3");
    EXPECT_EQ(InLog(*admin, u"Plain").back().message, u"y3") << "the kept source's log";
    // x1, x2 and y1. Unregistering a source does not move what it has already written.
    EXPECT_EQ(InLog(*admin, u"Application").size(), 3u) << "the dropped source's entries stay";

    // What was merged or dropped is in the System log, once.
    std::vector<std::string> notes;
    for (const auto& e : InLog(*admin, u"System")) notes.push_back(ToUtf8(e.message));
    // One note for the merged logs, one for the merged sources and one for the dropped source, in
    // that order. ASSERT, since the lines below index into the list.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_NE(notes[0].find("logs \"\u1F80log\" and \"\u1F88Log\" now have the same name"), std::string::npos)
        << notes[0];
    EXPECT_NE(notes[0].find("record numbers 3 to 5"), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("sources \"\u1F80x\" and \"\u1F88x\""), std::string::npos) << notes[1];
    EXPECT_NE(notes[2].find("\"\u1F98y\" was unregistered"), std::string::npos) << notes[2];
    // Closes the migrating writer first, so the count comes from a fresh opening that finds the
    // store already up to date.
    admin.reset();
    EXPECT_EQ(InLog(*Admin(), u"System").size(), 3u) << "migrated again";
}

TEST_F(MigrationTest, WritersOpeningAtOnceMigrateOnce) {
    MakeVersion1Store();
    constexpr int kWriters = 4;
    // Starts at 1, so a thread that never stored its result cannot pass for a success.
    std::vector<uint32_t> codes(kWriters, 1);
    std::vector<std::thread> writers;
    // Each thread opens its own StoreAdmin and writes its own slot of codes, so no lock is needed.
    // CodeOf matters here: an EventLogError that escaped from a thread would end the whole
    // process.
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] { codes[i] = CodeOf([&] { Admin()->AppendEntry(u"Plain", u"after"); }); });
    for (auto& w : writers) w.join();
    EXPECT_EQ(codes, std::vector<uint32_t>(kWriters, 0));
    auto admin = Admin();
    EXPECT_EQ(InLog(*admin, u"System").size(), 3u) << "migrated more than once";
    // The entry y2 from the old store and one from each of the four writers.
    EXPECT_EQ(InLog(*admin, u"Plain").size(), 1u + kWriters);
}

// What the entries of each log count for, summed afresh from the file.
std::map<std::u16string, int64_t> CountedBytesByLog(const std::string& path) {
    std::map<std::u16string, int64_t> counted;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // sum over no rows is NULL, so coalesce gives an empty log 0 and keeps it in the map.
    // SCRIBON_ENTRY_BYTES_SQL is pasted into the query as text, so the size rule used here is the
    // one the macro defines.
    EXPECT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT l.name, (SELECT coalesce(sum(" SCRIBON_ENTRY_BYTES_SQL "), 0) FROM entries"
                                 " WHERE log_id = l.id) FROM logs l",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* units = static_cast<const char16_t*>(sqlite3_column_blob(stmt, 0));
        // The blob has no terminator, so the length comes from its size in bytes, two for each
        // unit.
        counted[std::u16string(units, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)) / 2)] =
            sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return counted;
}

TEST_F(MigrationTest, MigratedLogsCountTheirEntriesAndKeepThemWithinTheirLimits) {
    MakeVersion1Store();
    std::map<std::u16string, int64_t> read;
    // Has to run before Admin() below, which migrates the store and would leave no version 1 to
    // read.
    for (const auto& l : StoreAdmin::Open(dir_, OpenMode::kReadOnly)->Logs()) read[l.name] = l.usedBytes;
    EXPECT_EQ(read, CountedBytesByLog(dir_ + "/eventlog.db")) << "a reader of version 1 counts as a writer would";
    // Without this, two maps full of zeros would agree and prove nothing.
    EXPECT_GT(read[u"Plain"], 0);

    auto admin = Admin();
    std::map<std::u16string, int64_t> migrated;
    for (const auto& l : admin->Logs()) migrated[l.name] = l.usedBytes;
    EXPECT_EQ(migrated, CountedBytesByLog(admin->DatabasePath()));
    // The old System log had no entries, so what is counted there was written during the
    // migration.
    EXPECT_GT(migrated[u"System"], 0) << "the migration's notes are counted too";

    // The counts are right from the first append: a full log overwrites its oldest.
    admin->SetLogLimits(u"Plain", {64 * 1024, kRetentionOverwriteAsNeeded});
    const std::u16string message(2000, u'p');
    for (int i = 0; i < 40; ++i) admin->AppendEntry(u"Plain", message);
    const auto plain = InLog(*admin, u"Plain");
    EXPECT_NE(plain.front().message, u"y2") << "the migrated entry was not overwritten";
    for (const auto& l : admin->Logs()) {
        if (l.name == u"Plain") {
            EXPECT_LE(l.usedBytes, 64 * 1024);
        }
    }
}

TEST_F(MigrationTest, IdsContinueAfterTheLargestKeptAndNeverRepeat) {
    MakeVersion1Store();
    auto admin = Admin();
    int64_t largest = 0;
    // An empty filter covers every log, so the notes the migration wrote to System are included.
    for (const auto& e : Query(*admin, {})) largest = std::max(largest, e.id);
    admin->AppendEntry(u"Plain", u"new");
    const int64_t first = Query(*admin, {}).back().id;
    EXPECT_GT(first, largest);
    // Removes the newest entry of the store, so its id is no longer there to count from.
    admin->ClearLog(u"Plain");
    admin->AppendEntry(u"Plain", u"after clear");
    EXPECT_GT(Query(*admin, {}).back().id, first);
}

// What version 3 made of a store: entry ids by AUTOINCREMENT, whose
// counter holds the largest id ever handed out.
void MakeVersion3(const std::string& dir) {
    // Goes by way of version 4, whose trigger and id_floor column the statements below take away
    // again.
    MakeVersion4(dir + "/eventlog.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The order matters. The copy relies on both tables having the same columns in the same order.
    // The counter is worked out while id_floor and the old table still exist: with ids up to 3
    // kept and a floor of 5, it becomes 5. Its row is deleted and inserted afresh because copying
    // an empty table leaves no row to update. The rename then carries the row over to the name
    // entries.
    for (const char* sql : {
             "BEGIN",
             "DROP TRIGGER entries_id_floor",
             "CREATE TABLE entries_v3(id INTEGER PRIMARY KEY AUTOINCREMENT, log_id INTEGER NOT NULL REFERENCES logs(id),"
             " record_number INTEGER NOT NULL, time_us INTEGER NOT NULL, source BLOB NOT NULL,"
             " source_key BLOB NOT NULL, type INTEGER NOT NULL, event_id INTEGER NOT NULL,"
             " category INTEGER NOT NULL, message BLOB NOT NULL, pid INTEGER NOT NULL, uid INTEGER NOT NULL,"
             " host TEXT NOT NULL, UNIQUE(log_id, record_number))",
             "INSERT INTO entries_v3 SELECT * FROM entries",
             "DELETE FROM sqlite_sequence WHERE name = 'entries_v3'",
             "INSERT INTO sqlite_sequence(name, seq) VALUES('entries_v3',"
             " max((SELECT id_floor FROM store), coalesce((SELECT max(id) FROM entries), 0)))",
             "DROP TABLE entries",
             "ALTER TABLE entries_v3 RENAME TO entries",
             "ALTER TABLE store DROP COLUMN id_floor",
             "PRAGMA user_version=3",
             "COMMIT",
         })
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// One number from the store, read with SQLite directly.
int64_t ReadNumber(const std::string& dir, const char* sql) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    EXPECT_EQ(sqlite3_open_v2((dir + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    // EXPECT goes on after a failure, so stmt may be null here; the result then stays -1.
    if (stmt && sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// A store of the version before whose newest entries went with their log:
// the first writer rebuilds the entries as they were, and ids go on after
// the largest ever handed out, through later clears and removals too.
TEST_F(MigrationTest, IdsWithoutTheirCounterStayNeverReused) {
    std::vector<Entry> kept;
    int64_t removedNewest = 0;
    int64_t usedBytes = 0;
    {
        // Lives in a block of its own, so the store is closed before MakeVersion3 rewrites the
        // file.
        auto admin = Admin();
        for (int i = 0; i < 3; ++i) admin->AppendEntry(u"Src", u"kept " + std::u16string(1, u'0' + i));
        admin->RegisterSource(u"Other", u"My Log");
        for (int i = 0; i < 2; ++i) admin->AppendEntry(u"Other", u"removed");
        // Noted before the removal, because afterwards no entry shows that this id was ever used.
        removedNewest = Query(*admin, {}).back().id;
        admin->RemoveLog(u"My Log");
        kept = Query(*admin, {});
        for (const auto& l : admin->Logs())
            if (l.name == u"Application") usedBytes = l.usedBytes;
    }
    MakeVersion3(dir_);
    // Checks the starting point itself: the counter must stand above the largest id kept, or the
    // test would pass without proving anything.
    ASSERT_EQ(ReadNumber(dir_, "SELECT seq FROM sqlite_sequence WHERE name = 'entries'"), removedNewest);
    ASSERT_LT(kept.back().id, removedNewest);
    {
        auto reader = StoreAdmin::Open(dir_, OpenMode::kReadOnly);
        EXPECT_EQ(reader->SchemaVersion(), 3);
        EXPECT_EQ(Query(*reader, {}).size(), kept.size());
    }

    auto admin = Admin();
    EXPECT_EQ(admin->SchemaVersion(), kSchemaVersion);
    // sqlite_master holds the text of each CREATE statement, so 0 means that the table was really
    // rebuilt without AUTOINCREMENT.
    EXPECT_EQ(ReadNumber(dir_, "SELECT count(*) FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"), 0);
    const auto migrated = Query(*admin, {});
    ASSERT_EQ(migrated.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(migrated[i].id, kept[i].id);
        EXPECT_EQ(migrated[i].recordNumber, kept[i].recordNumber);
        EXPECT_EQ(migrated[i].message, kept[i].message);
        EXPECT_EQ(migrated[i].timeMicros, kept[i].timeMicros);
    }
    for (const auto& l : admin->Logs()) {
        if (l.name == u"Application") {
            EXPECT_EQ(l.usedBytes, usedBytes);
        }
    }

    admin->AppendEntry(u"Src", u"after migration");
    const Entry first = Query(*admin, {}).back();
    // Exactly one more, not just larger: ids carry on from the removed entry and skip none. Record
    // numbers belong to the log, so they follow the last entry kept in Application.
    EXPECT_EQ(first.id, removedNewest + 1);
    EXPECT_EQ(first.recordNumber, kept.back().recordNumber + 1);
    admin->ClearLog(u"Application");
    admin->AppendEntry(u"Src", u"after clear");
    const Entry afterClear = Query(*admin, {}).back();
    // The clear emptied the only log with entries, yet both the id and the record number go on
    // from the entry it removed.
    EXPECT_EQ(afterClear.id, first.id + 1);
    EXPECT_EQ(afterClear.recordNumber, first.recordNumber + 1);
}

}  // namespace
