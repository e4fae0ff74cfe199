// libscribon.so against a real store in a temporary directory: the rules and
// their codes, exact round trips, many writers, crashes, a full disk, other
// users and damaged files.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "name_cases.h"
#include "nobody.h"
#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/store_admin.h"
#include "platform/text.h"
#include "scribon.h"

namespace fs = std::filesystem;
using scribon::platform::ToUtf8;
using scribon::platform::posix::Entry;
using scribon::platform::posix::EntryFilter;
using scribon::platform::posix::OpenMode;
using scribon::platform::posix::StoreAdmin;

namespace {

// Passes fixed numbers 7, 8 and 9, so a test using this helper cannot depend on them; the tests
// that care about the numbers call LogInformation directly. The texts go over as c_str(), so an
// empty string arrives as a pointer to a terminator, not as null.
int32_t Log(const std::u16string& source, const std::u16string& message, const std::u16string& log) {
    return LogInformation(7, 8, 9, source.c_str(), message.c_str(), log.c_str());
}

// mkdtemp overwrites the X characters in place, which is why the pattern is a writable array and
// not a pointer to a literal. The new directory has mode 0700. A failure aborts the whole run,
// since a test without its own directory would have nowhere to put a store.
std::string MakeTempDir() {
    char pattern[] = "/tmp/scribon-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) std::abort();
    return dir;
}

// Looks at the effective user, the one the kernel checks for file access and mounts.
bool IsRoot() { return geteuid() == 0; }

// Runs a shell command and returns its standard output.
std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A shell that cannot be started gives the same empty string as a command that prints nothing.
    // The exit status and standard error are not returned, so callers compare the printed text
    // with a string that is not empty.
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// Only the first simple command of the string runs as nobody, since the prefix is plain shell
// text. Dropping root's supplementary groups as well leaves nobody with just the permission bits
// for others on files that root owns.
std::string AsNobody(const std::string& command) {
    return "setpriv --reuid=nobody --regid=nogroup --clear-groups -- " + command;
}

// Reads in binary, so two snapshots of a store file can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives a test its own store location through the environment. The library calls find the store
// that way, and so do helper programs, which inherit the variable. Entries and LogOfSource read
// the same dir_ through StoreAdmin instead, so a test that points the variable elsewhere must not
// expect them to follow.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeTempDir();
        // The store directory is only named here, not made. The first call must create it, or the
        // test does so when it wants special modes or contents.
        dir_ = root_ + "/store";
        setenv("SCRIBON_EVENTLOG_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SCRIBON_EVENTLOG_DIR");
        // The overload with an error code does not throw, so leftovers that cannot be removed do
        // not fail a test that passed.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Opens the store anew and read-only on each call, so it sees what has been committed to the
    // file now at that path, also after a test removed or replaced it. Entries come in the order
    // the query yields them; several tests rely on that being the order of writing.
    std::vector<Entry> Entries(const EntryFilter& filter = {}) {
        std::vector<Entry> entries;
        StoreAdmin::Open(dir_, OpenMode::kReadOnly)->QueryEntries(filter, [&](const Entry& e) {
            entries.push_back(e);
            return true;
        });
        return entries;
    }
    // The log a source is registered with, or "" when it is not registered.
    std::u16string LogOfSource(const std::u16string& source) {
        // No log is given to Sources, so a source registered with an unexpected log is still
        // found. SameName makes the lookup follow the library's own rule for names that differ in
        // case.
        for (const auto& s : StoreAdmin::Open(dir_, OpenMode::kReadOnly)->Sources(std::nullopt))
            if (scribon::platform::SameName(s.name, source)) return s.logName;
        return u"";
    }

    std::string root_;
    std::string dir_;
};

TEST_F(StoreTest, FirstCallCreatesAPrivateStoreWithTheStandardLogs) {
    ASSERT_EQ(Log(u"Src", u"m", u"MyLog"), 0);
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::set<std::u16string> logs;
    for (const auto& l : StoreAdmin::Open(dir_, OpenMode::kReadOnly)->Logs()) logs.insert(l.name);
    // Comparing whole sets also catches a surplus log: the two standard ones plus the one named in
    // the call, and nothing else.
    EXPECT_EQ(logs, (std::set<std::u16string>{u"Application", u"System", u"MyLog"}));
    // A new log gets a source of its own name.
    EXPECT_EQ(LogOfSource(u"MyLog"), u"MyLog");
    EXPECT_EQ(LogOfSource(u"Src"), u"MyLog");
}

TEST_F(StoreTest, EntryHoldsEveryField) {
    using namespace std::chrono;
    // The clock is read on both sides of the call and cut to microseconds, the unit of timeMicros.
    // The entry's time must lie between the two readings, both ends included, so the check needs
    // no tolerance for a slow machine.
    const int64_t before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(LogInformation(123, 2, 77, u"Src", u"hello", u"MyLog"), 0);
    const int64_t after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    const Entry& e = entries[0];
    EXPECT_EQ(e.recordNumber, 1);
    EXPECT_EQ(e.logName, u"MyLog");
    EXPECT_EQ(e.sourceName, u"Src");
    EXPECT_EQ(e.message, u"hello");
    // The numeric arguments change nothing.
    EXPECT_EQ(e.type, 4);
    EXPECT_EQ(e.eventId, 0);
    EXPECT_EQ(e.category, 0);
    EXPECT_GE(e.timeMicros, before);
    EXPECT_LE(e.timeMicros, after);
    EXPECT_EQ(e.processId, getpid());
    EXPECT_EQ(e.userId, static_cast<int64_t>(getuid()));
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld, so the name stays terminated even if
    // it gets cut.
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(e.hostName, host);
}

TEST_F(StoreTest, NumericArgumentsNeverChangeTheEntry) {
    // Zero, negative numbers and both ends of the int32 range must be accepted like ordinary ones.
    // They are neither refused nor stored: five calls give five entries with type 4, event ID 0
    // and category 0.
    const int32_t numbers[][3] = {{0, 0, 0}, {1, 1, 1}, {-1, -1, -1}, {INT32_MAX, INT32_MIN, 42}, {1000, 16, 3}};
    for (const auto& n : numbers) ASSERT_EQ(LogInformation(n[0], n[1], n[2], u"Src", u"same", u"MyLog"), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), std::size(numbers));
    for (const auto& e : entries) {
        EXPECT_EQ(e.type, 4);
        EXPECT_EQ(e.eventId, 0);
        EXPECT_EQ(e.category, 0);
        EXPECT_EQ(e.message, u"same");
        EXPECT_EQ(e.sourceName, u"Src");
    }
}

TEST_F(StoreTest, MessagesRoundTripExactly) {
    // Unpaired surrogates have no valid UTF-8 form, so a store that converted strictly would
    // replace or refuse them. The last case is the longest message accepted, 31839 UTF-16 units.
    const std::u16string cases[] = {
        u"<Event><Data Name=\"x\">a &amp; b</Data></Event>",
        u"line one\r\nline two\nline three\r",
        u"",
        u"tab\there, quotes ' \" and a % sign %1 %%",
        u"outside the BMP: \U0001F600 \U00010348",
        std::u16string(u"unpaired high ") + char16_t(0xD800) + u" end",
        std::u16string(u"unpaired low ") + char16_t(0xDC00),
        std::u16string(1, char16_t(0xDBFF)),
        u"\uFFFE\uFFFF\uFEFF noncharacters and a BOM",
        std::u16string(31839, u'x'),
    };
    for (const auto& message : cases) ASSERT_EQ(Log(u"Src", message, u"MyLog"), 0) << ToUtf8(message.substr(0, 40));
    auto entries = Entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    // Compares by position, so the entries must come back in the order of the calls.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].message, cases[i]) << i;
}

TEST_F(StoreTest, OverlongMessageIsRefusedWholeButTheRegistrationStays) {
    // One unit above the longest accepted message, 31839. The call returns 87 and cuts nothing to
    // fit, yet the source and log are registered by then, so a failed call can still change the
    // store.
    EXPECT_EQ(Log(u"NewSrc", std::u16string(31840, u'x'), u"NewLog"), 87);
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(LogOfSource(u"NewSrc"), u"NewLog");
}

TEST_F(StoreTest, NullPointersAreEmptyTexts) {
    EXPECT_EQ(LogInformation(0, 0, 0, nullptr, u"m", u"MyLog"), 87);  // empty source name
    // Two nulls at once: the message is stored as empty text, and the null log name leads to
    // Application just as an empty one does. The refused call before it left nothing, so one entry
    // is expected.
    ASSERT_EQ(LogInformation(0, 0, 0, u"Src", nullptr, nullptr), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, u"");
    EXPECT_EQ(entries[0].logName, u"Application");
}

class NameTest : public StoreTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override {
        // The base must run first, because it sets the directory the registration below is written
        // to.
        StoreTest::SetUp();
        // Present in every case: Taken is registered with Scribon Test Log.
        ASSERT_EQ(Log(u"Taken", u"setup", u"Scribon Test Log"), 0);
    }
};

TEST_P(NameTest, ResultAndWhereTheEntryLands) {
    const NameCase& c = GetParam();
    // This is 1, the entry written by SetUp. Counting before and after the probe shows that a
    // refused name stores nothing, whichever log it might have gone to.
    std::size_t before = Entries().size();
    ASSERT_EQ(Log(c.source, u"probe", c.log), c.expected);
    auto entries = Entries();
    if (c.expected != 0) {
        EXPECT_EQ(entries.size(), before);
        return;
    }
    ASSERT_EQ(entries.size(), before + 1);
    // The last entry must be the probe. Its log can differ from the one asked for: source Taken
    // with log System succeeds but lands in Scribon Test Log.
    EXPECT_EQ(entries.back().logName, c.landsIn);
    EXPECT_EQ(entries.back().message, u"probe");
}

// NameCaseName turns each character that is not a letter or digit into an underscore, so "empty
// source name" becomes empty_source_name. Descriptions must stay distinct after that change, as
// gtest refuses duplicate test names.
INSTANTIATE_TEST_SUITE_P(Store, NameTest, ::testing::ValuesIn(NameCases()), NameCaseName);

TEST_F(StoreTest, NamesKeepTheCaseOfTheirFirstRegistration) {
    ASSERT_EQ(Log(u"MySource", u"one", u"MyLog"), 0);
    ASSERT_EQ(Log(u"MYSOURCE", u"two", u"MYLOG"), 0);
    ASSERT_EQ(Log(u"mysource", u"three", u"mylog"), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    // The second and third calls spell the log differently but must find the first registration,
    // so no log named MYLOG or mylog appears.
    for (const auto& e : entries) EXPECT_EQ(e.logName, u"MyLog");
    EXPECT_EQ(LogOfSource(u"mysource"), u"MyLog");
}

TEST_F(StoreTest, EmptyLogNameWorksOnEveryCall) {
    // The first call registers the source and the next two must find it again. The empty name has
    // to mean Application both times, or a later call would see a mismatch with the registered
    // log.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Log(u"Src", u"m", u""), 0) << "call " << i;
    EXPECT_EQ(LogOfSource(u"Src"), u"Application");
}

TEST_F(StoreTest, RecordNumbersCountPerLogFromOne) {
    for (int i = 0; i < 5; ++i) {
        // The two logs are written in turn on purpose. With one counter for the whole store, Log A
        // would get 1, 3, 5, 7, 9 instead of 1 to 5.
        ASSERT_EQ(Log(u"A", u"a", u"Log A"), 0);
        ASSERT_EQ(Log(u"B", u"b", u"Log B"), 0);
    }
    for (const char16_t* log : {u"Log A", u"Log B"}) {
        EntryFilter filter;
        filter.logName = log;
        auto entries = Entries(filter);
        ASSERT_EQ(entries.size(), 5u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i].recordNumber, i + 1);
    }
}

// Record numbers of one log are exactly 1..n and every message appears once.
void ExpectExactlyOnce(const std::vector<Entry>& entries, const std::set<std::u16string>& messages) {
    std::set<int64_t> records;
    std::multiset<std::u16string> seen;
    for (const auto& e : entries) {
        records.insert(e.recordNumber);
        seen.insert(e.message);
    }
    // The set drops repeats, so equal sizes mean the numbers are distinct. Together with a
    // smallest of 1 and a largest of n this leaves no gap: n different whole numbers from 1 to n
    // must be all of them.
    EXPECT_EQ(records.size(), entries.size()) << "duplicate record numbers";
    if (!records.empty()) {
        EXPECT_EQ(*records.begin(), 1);
        EXPECT_EQ(*records.rbegin(), static_cast<int64_t>(entries.size()));
    }
    // The total must match too, since the loop below looks only for expected messages and would
    // not notice a stray one.
    EXPECT_EQ(seen.size(), messages.size());
    for (const auto& m : messages) EXPECT_EQ(seen.count(m), 1u) << ToUtf8(m);
}

TEST_F(StoreTest, ManyThreadsAtOnceLoseAndDuplicateNothing) {
    constexpr int kThreads = 16, kCalls = 100;
    std::vector<std::thread> threads;
    // Each thread counts in its own slot, so the counters need no lock, and they are read only
    // after the joins. gtest's checks stay out of the threads.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                auto message = scribon::platform::FromUtf8(std::to_string(t) + "-" + std::to_string(i));
                // Every thread registers the same new source at first.
                if (Log(u"Shared Source", message, u"Threads Log") != 0) ++failures[t];
            }
        });
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
    std::set<std::u16string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCalls; ++i) expected.insert(scribon::platform::FromUtf8(std::to_string(t) + "-" + std::to_string(i)));
    // 16 threads times 100 calls: 1600 messages with record numbers 1 to 1600.
    ExpectExactlyOnce(Entries(), expected);
}

TEST_F(StoreTest, ForkedProcessesWriteAtOnceWithoutTheParentsConnection) {
    // The parent has a pooled connection before it forks.
    ASSERT_EQ(Log(u"Proc", u"parent-before", u"Processes Log"), 0);
    constexpr int kChildren = 8, kCalls = 100;
    ExpectChildrenSucceeded(ForkChildren(kChildren, [&](int c) {
        int failures = 0;
        for (int i = 0; i < kCalls; ++i) {
            auto message = scribon::platform::FromUtf8(std::to_string(c) + "-" + std::to_string(i));
            failures += Log(u"Proc", message, u"Processes Log") != 0;
        }
        return failures;
    }));
    // The parent's own connection must still work after the children have written and gone. With
    // its two entries the log holds 8 * 100 + 2 = 802, numbered without a gap across nine
    // processes.
    ASSERT_EQ(Log(u"Proc", u"parent-after", u"Processes Log"), 0);
    std::set<std::u16string> expected = {u"parent-before", u"parent-after"};
    for (int c = 0; c < kChildren; ++c)
        for (int i = 0; i < kCalls; ++i) expected.insert(scribon::platform::FromUtf8(std::to_string(c) + "-" + std::to_string(i)));
    ExpectExactlyOnce(Entries(), expected);
}

// Several processes writing steadily: a passive checkpoint never catches up
// with them, so the WAL would grow with every commit unless one, holding the
// writers' lock, lets it start over.
TEST_F(StoreTest, SeveralProcessesWritingSteadilyKeepTheWalBounded) {
    // The parent keeps its connection open, so the -wal keeps its size at the end.
    ASSERT_EQ(Log(u"Steady", u"first", u"Steady Log"), 0);
    constexpr int kChildren = 4, kCalls = 3000;
    const std::u16string message(200, u'w');
    const std::vector<pid_t> children = ForkChildren(kChildren, [&](int) {
        int failures = 0;
        for (int i = 0; i < kCalls; ++i) failures += Log(u"Steady", message, u"Steady Log") != 0;
        return failures;
    });
    // The largest the -wal got while they wrote.
    off_t largest = 0;
    // Polls instead of waiting so that the file size can be sampled while the children write.
    // WNOHANG returns 0 while none has ended, and the loop then sleeps a millisecond; running
    // falls by one for each child collected.
    for (std::size_t running = children.size(); running > 0;) {
        struct stat st;
        if (stat((dir_ + "/eventlog.db-wal").c_str(), &st) == 0) largest = std::max(largest, st.st_size);
        int status = 0;
        const pid_t done = waitpid(-1, &status, WNOHANG);
        if (done > 0) {
            --running;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed calls in child " << done;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // 12,000 commits write about 28,000 frames of 4 KiB; the WAL starts over
    // at about 4,000.
    EXPECT_LT(largest, off_t{8000} * 4120) << "the WAL grew with the commits";
    EXPECT_EQ(Entries().size(), 1u + kChildren * kCalls);
}

TEST_F(StoreTest, EntriesAcknowledgedBeforeKillNineSurviveAndTheStoreStaysSound) {
    ASSERT_EQ(Log(u"Crash", u"first", u"Crash Log"), 0);
    std::set<std::u16string> acknowledged = {u"first"};
    constexpr int kWriters = 4, kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        // One helper process with the read end of its output pipe. The tag, such as r1w2, begins
        // its messages, so an output line can be matched to a stored entry.
        struct Writer {
            pid_t pid;
            FILE* out;
            std::string tag;
        };
        std::vector<Writer> writers;
        for (int w = 0; w < kWriters; ++w) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            std::string tag = "r" + std::to_string(round) + "w" + std::to_string(w);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // The helper reports on standard output, so the pipe takes its place before the
                // exec. The original descriptors are then closed, leaving standard output as the
                // child's only write end.
                dup2(fds[1], 1);
                close(fds[0]);
                close(fds[1]);
                execl(SCRIBON_WRITER_HELPER, SCRIBON_WRITER_HELPER, "loop", "Crash", "Crash Log", tag.c_str(), nullptr);
                // Reached only when the exec fails. _exit skips the exit handlers and stdio
                // buffers copied from the test process, which a normal exit would run and flush a
                // second time.
                _exit(127);
            }
            // Without this the parent would hold a write end itself, and the reading loop after
            // the kill would wait for an end of file that never comes.
            close(fds[1]);
            writers.push_back({pid, fdopen(fds[0], "r"), tag});
        }
        // Each has stored an entry before the kills start, however slow the machine.
        for (auto& w : writers) {
            char line[64];
            ASSERT_NE(fgets(line, sizeof line, w.out), nullptr) << "writer " << w.tag << " wrote nothing";
            std::string text(line);
            // The helper's first line is the number 0, which stands for the message tag-0. A
            // number is taken as acknowledged once its whole line has arrived.
            ASSERT_EQ(text, "0\n") << w.tag;
            acknowledged.insert(scribon::platform::FromUtf8(w.tag + "-0"));
        }
        // Let them write, then kill each at a different moment.
        for (int w = 0; w < kWriters; ++w) {
            // The pauses grow with the writer and the round: 40, 77, 114 and 151 ms in round 0,
            // and 11 ms more each in round 1. The kills thus hit different points of the writers'
            // work.
            std::this_thread::sleep_for(std::chrono::milliseconds(40 + 37 * w + 11 * round));
            kill(writers[w].pid, SIGKILL);
        }
        for (auto& w : writers) {
            int status = 0;
            waitpid(w.pid, &status, 0);
            // Ending by a signal proves the writer was still running when killed. One that had
            // exited earlier would not have tested a crash.
            EXPECT_TRUE(WIFSIGNALED(status)) << "writer " << w.tag << " stopped by itself";
            char line[64];
            // The pipe keeps what was written before the kill, so these lines can still be read
            // after the process is gone. They are entries the library had already reported as
            // stored.
            while (fgets(line, sizeof line, w.out)) {
                std::string text(line);
                if (text.empty() || text.back() != '\n') break;  // cut off by the kill: not acknowledged
                text.pop_back();
                ASSERT_EQ(text.find("fail"), std::string::npos) << w.tag << ": " << text;
                acknowledged.insert(scribon::platform::FromUtf8(w.tag + "-" + text));
            }
            fclose(w.out);
        }
    }
    // At least the first entry plus one for each of the 4 * 3 writers, 13 in all. This keeps the
    // checks below from passing on a nearly empty set.
    ASSERT_GE(acknowledged.size(), 1u + kWriters * kRounds);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ + "/eventlog.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    // SQLite walks the whole file and returns one row with "ok" when it finds no damage. It runs
    // over a connection of its own, not through the library under test.
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);

    // Every acknowledged entry is there once; a call cut off by the kill left at most itself.
    auto entries = Entries();
    std::multiset<std::u16string> stored;
    for (const auto& e : entries) stored.insert(e.message);
    for (const auto& m : acknowledged) EXPECT_EQ(stored.count(m), 1u) << ToUtf8(m);
    // A killed writer may have committed an entry without getting its line out, at most one each.
    // With 12 kills the store may hold up to 12 entries more than were acknowledged.
    EXPECT_LE(entries.size(), acknowledged.size() + kWriters * kRounds);
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].recordNumber, static_cast<int64_t>(i + 1));
    EXPECT_EQ(Log(u"Crash", u"after", u"Crash Log"), 0);
}

// Removing the writer's source or its log while another process writes
// under them in a loop: a call that races a removal may lose its log for
// that call only; the source never ends up registered with a log the calls
// did not name, and no later call fails.
TEST_F(StoreTest, RemovalsRacingAWriterNeverMoveItsSourceNorFailLaterCalls) {
    for (const bool removeLog : {false, true}) {
        SCOPED_TRACE(removeLog ? "remove-log" : "remove-source");
        ASSERT_EQ(Log(u"RaceSrc", u"first", u"RaceLog"), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(SCRIBON_WRITER_HELPER, SCRIBON_WRITER_HELPER, "loop", "RaceSrc", "RaceLog", "w", nullptr);
            _exit(127);
        }
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[64];
        // Waits for the first stored entry, so that the removals below meet a writer already at
        // work and not one still starting.
        ASSERT_NE(fgets(line, sizeof line, out), nullptr);
        int moved = 0;  // removals after which the source sat in Application
        {
            auto admin = StoreAdmin::Open(dir_, OpenMode::kReadWrite);
            for (int i = 0; i < 40; ++i) {
                try {
                    if (removeLog) admin->RemoveLog(u"RaceLog");
                    else admin->RemoveSource(u"RaceSrc");
                } catch (const scribon::platform::EventLogError& e) {
                    // Not found is a fair result here: the writer may not have registered the name
                    // again since the previous removal. Another code fails the test.
                    EXPECT_EQ(e.Code(), scribon::platform::kErrorNotFound) << e.what();
                }
                // Empty is fine, as the source may be gone at this moment. Only Application
                // counts: that would mean a call raced by the removal fell back to the default log
                // and registered the source there for good.
                moved += LogOfSource(u"RaceSrc") == u"Application";
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        EXPECT_EQ(moved, 0);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        std::string lines;
        while (fgets(line, sizeof line, out)) lines += line;
        fclose(out);
        // The text after << is evaluated only when the check fails, so substr is not reached with
        // npos.
        EXPECT_EQ(lines.find("fail"), std::string::npos) << lines.substr(lines.find("fail"), 40);

        EntryFilter application;
        application.logName = u"Application";
        application.sourceName = u"RaceSrc";
        // Looks for entries as well as the registration, because a stray entry in Application
        // would remain even if the source were later registered correctly again.
        EXPECT_TRUE(Entries(application).empty()) << "entries moved to Application";
        EXPECT_EQ(Log(u"RaceSrc", u"after", u"RaceLog"), 0);
        EXPECT_EQ(LogOfSource(u"RaceSrc"), u"RaceLog");
    }
}

TEST_F(StoreTest, ChildKeepsWritingAfterTheParentThatForkedItExits) {
    // The parent's last connection closes while the child writes: the child
    // must hold real locks of its own, or the parent would checkpoint and
    // delete the write-ahead log under it and the child's entries would be lost.
    std::string out = RunCommand(std::string(SCRIBON_WRITER_HELPER) + " fork Src 'Fork Log' f");
    // Ten zeros, one for each of the child's calls. The stored entries are compared too, since a
    // call could return 0 and its entry still vanish with a deleted write-ahead log.
    EXPECT_EQ(out, "0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n");
    std::set<std::u16string> expected = {u"f-parent"};
    for (int i = 0; i < 10; ++i) expected.insert(scribon::platform::FromUtf8("f-child-" + std::to_string(i)));
    ExpectExactlyOnce(Entries(), expected);
}

struct DamageCase {
    const char* what;
    std::function<void(const std::string& path)> make;
    int32_t expected;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class DamagedStoreTest : public StoreTest, public ::testing::WithParamInterface<DamageCase> {};

// Compares the file's bytes before and after, so a damaged store must be neither repaired nor
// replaced. The call is made twice because the first failure must not leave something behind in
// the process that changes the second result.
TEST_P(DamagedStoreTest, IsReportedAndLeftAlone) {
    fs::create_directories(dir_);
    const std::string path = dir_ + "/eventlog.db";
    GetParam().make(path);
    const std::string before = ReadFile(path);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), GetParam().expected);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), GetParam().expected) << "the second call must fail the same way";
    EXPECT_EQ(ReadFile(path), before) << "the store file was changed";
}

void WriteBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The damaged files share code 1500, however different they are. The empty one matters most:
// SQLite itself takes a file of zero bytes for a new database, so the refusal has to come from the
// library.
INSTANTIATE_TEST_SUITE_P(
    Store, DamagedStoreTest,
    ::testing::Values(
        DamageCase{"Empty", [](const std::string& p) { WriteBytes(p, ""); }, 1500},
        DamageCase{"Garbage", [](const std::string& p) { WriteBytes(p, std::string(8192, '\x5A')); }, 1500},
        DamageCase{"TextFile", [](const std::string& p) { WriteBytes(p, "not a database\n"); }, 1500},
        DamageCase{"ForeignDatabase",
                   [](const std::string& p) {
                       sqlite3* db = nullptr;
                       // A sound SQLite file with somebody else's table. SQLite opens it without
                       // complaint, so the library must notice by its content that this is not its
                       // store, and must not add its own tables.
                       sqlite3_open(p.c_str(), &db);
                       sqlite3_exec(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine')", nullptr, nullptr,
                                    nullptr);
                       sqlite3_close(db);
                   },
                   1500},
        DamageCase{"HeaderDamaged",
                   [](const std::string& p) {
                       // A real store whose SQLite header was overwritten.
                       setenv("SCRIBON_EVENTLOG_DIR", (p + ".d").c_str(), 1);
                       ASSERT_EQ(Log(u"Src", u"m", u"MyLog"), 0);
                       std::string bytes = ReadFile(p + ".d/eventlog.db");
                       // SQLite's file header is the first 100 bytes, beginning with the text that
                       // marks the format. The pages after it stay as they were, so only the
                       // header gives the damage away.
                       std::fill(bytes.begin(), bytes.begin() + 100, '\xEE');
                       WriteBytes(p, bytes);
                       // Points the library back at the directory under test. Without it the calls
                       // in the test body would use the intact store in the .d directory and
                       // succeed.
                       setenv("SCRIBON_EVENTLOG_DIR", fs::path(p).parent_path().c_str(), 1);
                   },
                   1500}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(StoreTest, StoreThatCannotStartIsReported) {
    const std::string file = root_ + "/plain-file";
    WriteBytes(file, "x");
    setenv("SCRIBON_EVENTLOG_DIR", file.c_str(), 1);
    // 1501 is for a store that cannot be set up at all, unlike 1500 for a file that is there but
    // unusable. First the directory is itself a plain file, then its parent is one.
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 1501);
    setenv("SCRIBON_EVENTLOG_DIR", (file + "/below").c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 1501);
}

TEST_F(StoreTest, LocationFollowsTheEnvironment) {
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"XDG_STATE_HOME", {}}, {"HOME", {}}};
    // The values are copied, since the pointer from getenv may no longer be valid once setenv
    // changes the variable. A variable that was not set stays empty here and is left unset at the
    // end.
    for (auto& s : saved)
        if (const char* v = getenv(s.name)) s.value = v;
    // SetUp set this variable and it takes precedence over the others, so it has to go before they
    // can have an effect.
    unsetenv("SCRIBON_EVENTLOG_DIR");

    setenv("XDG_STATE_HOME", (root_ + "/xdg").c_str(), 1);
    setenv("HOME", (root_ + "/home").c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"xdg", u""), 0);
    EXPECT_TRUE(fs::exists(root_ + "/xdg/scribon/eventlog.db"));

    // A relative XDG_STATE_HOME counts as not set, so the store goes below HOME.
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(Log(u"Src", u"home", u""), 0);
    EXPECT_TRUE(fs::exists(root_ + "/home/.local/state/scribon/eventlog.db"));

    unsetenv("XDG_STATE_HOME");
    unsetenv("HOME");
    // With none of the three variables there is no place for a store, and the call reports that
    // instead of picking a directory of its own.
    EXPECT_EQ(Log(u"Src", u"nowhere", u""), 1501);

    for (auto& s : saved)
        if (s.value) setenv(s.name, s.value->c_str(), 1);
}

TEST_F(StoreTest, ProcessExitingWhileThreadsWriteExitsCleanly) {
    // Run in the sanitizer builds, this catches calls reaching objects that
    // static destruction has already freed.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(std::system((std::string(SCRIBON_WRITER_HELPER) + " exit Src 'Exit Log' x").c_str()), 0) << "run " << i;
}

TEST_F(StoreTest, ThreadsBeyondTheDescriptorLimitShareBoundedConnections) {
    // 64 threads, 40 descriptors: a connection each would run out.
    EXPECT_EQ(RunCommand(std::string(SCRIBON_WRITER_HELPER) + " fdlimit Src 'Limit Log' x"), "failed 0\n");
    EntryFilter filter;
    filter.logName = u"Limit Log";
    // 64 threads with 20 entries each, 1280 in all. The printed count shows that no call failed,
    // and this shows that the entries were really stored.
    EXPECT_EQ(Entries(filter).size(), 64u * 20u);
}

TEST_F(StoreTest, ChildForkedWhileThreadsWriteCanWrite) {
    EXPECT_EQ(RunCommand(std::string(SCRIBON_WRITER_HELPER) + " forks Src 'Fork Log' x"), "hung 0 failed 0\n");
    EntryFilter children;
    children.messageContains = u"from a child";
    EXPECT_EQ(Entries(children).size(), 20u);
}

// A fork while the threads make their first calls, when the process's
// shared state is being made: the child must get it with its fork handlers
// run (made lazily, it went to the child as used by threads it lacks, and
// the child's call waited until its deadline). Processes at once make that
// moment likely.
TEST_F(StoreTest, ChildForkedWhileTheFirstCallsRunCanWrite) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator does not lock around fork: a child forked while threads"
                    " allocate can wait for its lock for good";
#endif
    constexpr int kProcesses = 16;
    const std::string helper = std::string(SCRIBON_WRITER_HELPER) + " forks-at-start Src 'Fork Log' x";
    std::string expected;
    for (int i = 0; i < kProcesses; ++i) expected += "hung 0 failed 0\n";
    // The processes run in the background and wait collects them, so their output comes in no
    // fixed order. The expected lines are identical, which lets one plain comparison cover any
    // order.
    EXPECT_EQ(RunCommand("for i in $(seq " + std::to_string(kProcesses) + "); do " + helper + " & done; wait"), expected);
    EntryFilter children;
    children.messageContains = u"from a child";
    // Three entries from children for each process, 48 together.
    EXPECT_EQ(Entries(children).size(), 3u * kProcesses);
}

TEST_F(StoreTest, DatabaseFileRemovedUnderARunningProcessStartsACleanStore) {
    // The kept -wal and -shm of the removed store must not be replayed onto the new one.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(Log(u"Src", u"old", u"MyLog"), 0);
    // Only the database file goes; its -wal and -shm stay, and this process has been using the old
    // store.
    fs::remove(dir_ + "/eventlog.db");
    ASSERT_EQ(Log(u"Src", u"new", u"MyLog"), 0);
    ASSERT_EQ(Log(u"Src", u"newer", u"MyLog"), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, u"new");
    // Numbering starts again at 1. A number of 51 would mean that the old log's entries or its
    // counter had come through.
    EXPECT_EQ(entries[0].recordNumber, 1);
}

TEST_F(StoreTest, StoreReplacedUnderARunningProcessIsOpenedAgain) {
    ASSERT_EQ(Log(u"Src", u"old", u"MyLog"), 0);
    // Here the -wal, the -shm, the lock file and the directory go as well, so the next call has to
    // build everything anew and not write on into files that no longer have a name.
    fs::remove_all(dir_);
    ASSERT_EQ(Log(u"Src", u"new", u"MyLog"), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, u"new");
}

// What a user who may write a shared directory could plant there: links
// where the store's files go. None is followed; no file appears at the
// link's target, and whatever the target holds is left alone.
TEST_F(StoreTest, PlantedLinksAreNeverFollowed) {
    // Each row plants one link and gives the code expected from the call. eventlog.db comes twice
    // because an existing target could be opened and changed, while a missing one could be
    // created.
    struct {
        const char* name;  // planted in the store directory
        bool targetExists;
        int32_t expected;
    } cases[] = {
        {"eventlog.lock", false, 5},
        {"eventlog.db", true, 5},
        {"eventlog.db", false, 5},
        {".eventlog.db.new", false, 0},  // a leftover is replaced
    };
    for (const auto& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Sets the mode outright, since the umask decides what create_directories gives. A
        // directory writable by others would be refused for that reason and the link would go
        // untested.
        chmod(dir_.c_str(), 0700);
        const std::string target = root_ + "/planter's file";
        fs::remove(target);
        if (c.targetExists) WriteBytes(target, "the planter's data");
        fs::create_symlink(target, dir_ + "/" + c.name);
        EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), c.expected) << c.name;
        // fs::exists follows links, so it looks at the target: true for a dangling link would mean
        // that the call had created a file through it.
        EXPECT_EQ(fs::exists(target), c.targetExists) << c.name << ": created through the link";
        if (c.targetExists) {
            EXPECT_EQ(ReadFile(target), "the planter's data") << c.name;
        }
    }
    // A store's -wal and -shm, planted while no writer has it open.
    fs::remove_all(dir_);
    ASSERT_EQ(Log(u"Src", u"m", u"MyLog"), 0);
    ASSERT_EQ(std::system((std::string(SCRIBON_WRITER_HELPER) + " once Src MyLog other > /dev/null").c_str()), 0);
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string target = root_ + "/planted" + suffix;
        fs::remove(dir_ + "/eventlog.db" + suffix);
        fs::create_symlink(target, dir_ + "/eventlog.db" + suffix);
        // Checks only that the shell could be started. Whether the helper's call succeeds is left
        // open; what counts is the next line, that the link's target was not created.
        EXPECT_NE(std::system((std::string(SCRIBON_WRITER_HELPER) + " once Src MyLog x > /dev/null").c_str()), -1);
        EXPECT_FALSE(fs::exists(target)) << suffix << ": created through the link";
        fs::remove(dir_ + "/eventlog.db" + suffix);
    }
}

TEST_F(StoreTest, DirectoryOtherUsersMayWriteIsRefused) {
    // Each mode has a write bit for the group or for others. 01777 shows that the sticky bit of a
    // directory like /tmp does not make it acceptable.
    for (mode_t mode : {0777, 0770, 0730, 0702, 01777}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        chmod(dir_.c_str(), mode);
        EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 5) << std::oct << mode;
        EXPECT_TRUE(fs::is_empty(dir_)) << std::oct << mode << ": something was created";
    }
    // Read and search bits for other people are fine; only write access leads to a refusal.
    for (mode_t mode : {0700, 0750, 0755}) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        chmod(dir_.c_str(), mode);
        EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 0) << std::oct << mode;
    }
}

TEST_F(StoreTest, FilesAreCreatedPrivateWhateverTheUmaskAndTheDirectory) {
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    // With a umask of 0 nothing is masked off, so the files end up as 0600 only if the library
    // asks for that itself. The old mask is put back right after the call, as it applies to the
    // whole process.
    const mode_t saved = umask(0);
    ASSERT_EQ(Log(u"Src", u"m", u"MyLog"), 0);
    umask(saved);
    // The -wal and -shm are there to be checked because this process still has its connection
    // open. The mask 07777 also covers the setuid, setgid and sticky bits.
    for (const char* name : {"eventlog.db", "eventlog.db-wal", "eventlog.db-shm", "eventlog.lock"}) {
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
}

TEST_F(StoreTest, OverlongStoreDirectoryIsAnInvalidNameAndCreatesNothing) {
    // The limit counts the absolute path.
    auto directoryOf = [&](std::size_t bytes) {
        std::string d = root_ + "/";
        while (d.size() < bytes) d += (d.size() % 100 == 99) ? '/' : 'd';
        return d;
    };
    // 487 bytes is the longest directory path accepted, and one byte more gives 123.
    const std::string longest = directoryOf(487);
    setenv("SCRIBON_EVENTLOG_DIR", longest.c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 0);
    const std::string tooLong = directoryOf(488);
    setenv("SCRIBON_EVENTLOG_DIR", tooLong.c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 123);
    EXPECT_FALSE(fs::exists(tooLong)) << "created before the path was checked";
    // The topmost directory below root_, which both long paths share. The successful call left it
    // behind, so it has to be removed before the refused call is repeated; otherwise parents
    // created too early would go unnoticed.
    const std::string first = longest.substr(0, longest.find('/', root_.size() + 1));
    fs::remove_all(first);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 123);
    EXPECT_FALSE(fs::exists(first)) << "created before the path was checked";
}

// Tests that need root: other users and mounts.
class RootStoreTest : public StoreTest {
protected:
    void SetUp() override {
        if (!IsRoot()) GTEST_SKIP() << "needs root (runs as nobody or mounts a tmpfs); CI runs it as root";
        StoreTest::SetUp();
        // mkdtemp made root_ private. Opening it for searching lets nobody get as far as the store
        // directory, so that a refusal comes from there and not from the folder above.
        chmod(root_.c_str(), 0755);
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped the test, and then there is neither a directory
        // nor a variable to clean up.
        if (!IsRoot()) return;
        // Unmounting comes before the base removes the tree. MNT_DETACH works even while files on
        // the mount are still open, where a plain unmount would report it as busy.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
        StoreTest::TearDown();
    }
    std::string Helper(const std::string& args) { return std::string(SCRIBON_WRITER_HELPER) + " " + args; }
    bool mounted_ = false;
};

TEST_F(RootStoreTest, UserWhoMayNotWriteTheStoreGetsAccessDenied) {
    // If nobody could not even start the helper, its output would be empty and the comparison
    // would fail for a reason unrelated to the store.
    if (!OthersCanReach(SCRIBON_WRITER_HELPER)) GTEST_SKIP() << "nobody cannot reach " << SCRIBON_WRITER_HELPER;
    ASSERT_EQ(Log(u"Src", u"root's", u"MyLog"), 0);
    // The store directory is private to root.
    EXPECT_EQ(RunCommand(AsNobody(Helper("once Src MyLog intruder"))), "5\n");
    // Readable but not writable.
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/eventlog.db").c_str(), 0644);
    chmod((dir_ + "/eventlog.lock").c_str(), 0644);
    EXPECT_EQ(RunCommand(AsNobody(Helper("once Src MyLog intruder"))), "5\n");
    // A store directory nobody may create.
    setenv("SCRIBON_EVENTLOG_DIR", (dir_ + "/sub").c_str(), 1);
    EXPECT_EQ(RunCommand(AsNobody(Helper("once Src MyLog intruder"))), "5\n");
    setenv("SCRIBON_EVENTLOG_DIR", dir_.c_str(), 1);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, u"root's");
}

TEST_F(RootStoreTest, DirectoryOfAnotherUserIsRefused) {
    fs::create_directories(dir_);
    // Permission bits do not stop root, and 0755 passes the check on modes. Only a look at the
    // owner can lead to the refusal expected here.
    ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);  // nobody
    chmod(dir_.c_str(), 0755);
    EXPECT_EQ(Log(u"Src", u"m", u"MyLog"), 5);
    EXPECT_TRUE(fs::is_empty(dir_)) << "root created a file in another user's directory";
}

TEST_F(RootStoreTest, FullDiskGivesDiskFullAndRecoversWhenSpaceIsFreed) {
    fs::create_directories(dir_);
    // The mode has to be given, because a tmpfs is otherwise writable by everyone, which the
    // library refuses with 5. One megabyte fills quickly.
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
    ASSERT_EQ(Log(u"Src", u"before", u"MyLog"), 0);
    {
        // Fill what is left.
        std::ofstream filler(dir_ + "/filler", std::ios::binary);
        std::string block(4096, 'f');
        // Writes until the stream fails, which happens when the file system is full. The enclosing
        // block then closes the file, so it can be removed later to free the space.
        while (filler.write(block.data(), block.size())) {
        }
    }
    const std::u16string big(31839, u'b');
    int32_t rc = 0;
    int stored = 0;
    // Some calls may still succeed in space the store already holds, so the loop counts them and
    // stops at the first failure. 200 is only a ceiling: that many messages of 31839 characters
    // could not fit in one megabyte.
    for (int i = 0; i < 200 && rc == 0; ++i) {
        rc = Log(u"Src", big, u"MyLog");
        stored += rc == 0;
    }
    EXPECT_EQ(rc, 112);
    EXPECT_EQ(Entries().size(), static_cast<std::size_t>(1 + stored)) << "a failed call left an entry";
    fs::remove(dir_ + "/filler");
    EXPECT_EQ(Log(u"Src", u"after", u"MyLog"), 0);
    auto entries = Entries();
    // The entry from before the disk filled, the stored big ones and the new one. The failed call
    // must not reappear once there is room again.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(2 + stored));
    EXPECT_EQ(entries.back().message, u"after");
}

}  // namespace
