// Every wait of a call ends by the call's deadline, measured from its
// start, whoever holds the store: a writer stopped while it holds the
// writers' lock, or a foreign program holding SQLite's lock. The store's
// code is linked in so that the deadline can be shortened: the waits are
// the real ones.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "entry/entry.h"
#include "platform/error.h"
#include "platform/posix/deadline.h"
#include "platform/posix/store_admin.h"
#include "scribon.h"

namespace fs = std::filesystem;
using namespace scribon::platform::posix;
using scribon::platform::EventLogError;

namespace {

class DeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        scribon::EntryHook(nullptr, scribon::kProcessAttach, nullptr);
        char pattern[] = "/tmp/scribon-deadline-XXXXXX";
        root_ = mkdtemp(pattern);
        store_ = root_ + "/store";
        setenv("SCRIBON_EVENTLOG_DIR", store_.c_str(), 1);
        g_callTimeout = std::chrono::milliseconds(500);
    }
    void TearDown() override {
        g_callTimeout = kCallTimeout;
        unsetenv("SCRIBON_EVENTLOG_DIR");
        fs::remove_all(root_);
        scribon::EntryHook(nullptr, scribon::kProcessDetach, nullptr);
    }
    static int32_t Log(const char16_t* message) { return LogInformation(0, 0, 0, u"Src", message, u"MyLog"); }
    std::vector<std::u16string> Messages() {
        std::vector<std::u16string> messages;
        StoreAdmin::Open(store_, OpenMode::kReadOnly)->QueryEntries({}, [&](const Entry& e) {
            messages.push_back(e.message);
            return true;
        });
        return messages;
    }
    std::string root_;
    std::string store_;
};

// An entry of source Src for MyLog.
AppendRequest MyLogEntry(const std::u16string& message) {
    AppendRequest request;
    request.sourceName = u"Src";
    request.message = message;
    request.logName = u"MyLog";
    return request;
}

// A child that writes "before", then takes the writers' lock, begins a
// write transaction and stops. Forked before this process opens the store,
// so that the child's SQLite shares no state of the parent's on its files.
pid_t StopWhileHoldingTheLock(const std::string& store) {
    pid_t pid = fork();
    if (pid == 0) {
        auto connection = StoreConnection::Open(store, OpenMode::kReadWrite);
        if (connection->AppendEntries({MyLogEntry(u"before")}).front().code != 0) _exit(1);
        connection->BeginAppend(CallDeadline());
        raise(SIGSTOP);
        _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    return pid;
}

TEST_F(DeadlineTest, WriterStoppedHoldingTheLockHoldsNobodyPastTheDeadline) {
    const pid_t holder = StopWhileHoldingTheLock(store_);

    EXPECT_EQ(Log(u"while stopped"), 1501);
    try {
        StoreAdmin::Open(store_, OpenMode::kReadWrite)->ClearLog(u"MyLog");
        ADD_FAILURE() << "a management command got the store";
    } catch (const EventLogError& e) {
        EXPECT_EQ(e.Code(), 1501u) << e.what();
    }
    // A fork waits for the threads inside the store, which give up at their deadline.
    std::atomic<int32_t> waiting{-1};
    std::thread writer([&] { waiting = Log(u"from a thread"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/true", "true", nullptr);
        _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    writer.join();
    EXPECT_EQ(waiting, 1501);

    // Killed with the lock held: the next writer takes it over.
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(Log(u"after"), 0);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"before", u"after"}));
}

TEST_F(DeadlineTest, ForeignSqliteLockFailsEveryQueuedWriterByItsOwnDeadline) {
    ASSERT_EQ(Log(u"before"), 0);
    sqlite3* foreign = nullptr;
    ASSERT_EQ(sqlite3_open((store_ + "/eventlog.db").c_str(), &foreign), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(foreign, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Four writers start together and queue behind one another. Each gives
    // up at its own deadline; had each waited its turn and then a deadline
    // of its own, the later ones would still be waiting when the lock is
    // released at twice the deadline, and would succeed.
    g_callTimeout = std::chrono::milliseconds(1000);
    constexpr int kWriters = 4;
    std::atomic<bool> go{false};
    std::vector<int32_t> results(kWriters, -1);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            results[w] = Log(u"queued");
        });
    go = true;
    std::this_thread::sleep_for(2 * g_callTimeout);
    ASSERT_EQ(sqlite3_exec(foreign, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(foreign);
    for (auto& w : writers) w.join();
    EXPECT_EQ(results, std::vector<int32_t>(kWriters, 1501));
    EXPECT_EQ(Log(u"after"), 0);
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"before", u"after"}));
}

// Tickets drawn so far from the writers' lock page (the word after its
// magic number and layout): a writer draws one when it starts to wait.
uint32_t TicketsDrawn(const std::string& store) {
    uint32_t words[3] = {};
    const int fd = open((store + "/eventlog.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (pread(fd, words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) words[2] = 0;
        close(fd);
    }
    return words[2];
}

// A child that appends message through a connection of its own, with the
// full call deadline; exits with the result code.
pid_t AppendInChild(const std::string& store, const std::u16string& message) {
    pid_t pid = fork();
    if (pid == 0) {
        g_callTimeout = kCallTimeout;
        try {
            _exit(static_cast<int>(
                StoreConnection::Open(store, OpenMode::kReadWrite)->AppendEntries({MyLogEntry(message)}).front().code));
        } catch (const EventLogError& e) {
            _exit(static_cast<int>(e.Code() & 0xFF) | 1);
        }
    }
    return pid;
}

// Writers of several processes queued behind a holder get the lock in the
// order they came, and one killed while it waits holds none of them up.
TEST_F(DeadlineTest, QueuedWritersOfOtherProcessesGetTheLockInTheOrderTheyCame) {
    int holding[2], release[2];
    ASSERT_EQ(pipe(holding), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(holding[0]);
        close(release[1]);
        auto connection = StoreConnection::Open(store_, OpenMode::kReadWrite);
        if (connection->AppendEntries({MyLogEntry(u"before")}).front().code != 0) _exit(1);
        connection->BeginAppend(Clock::now() + kCallTimeout);
        if (connection->Append(MyLogEntry(u"held")).code != 0) _exit(1);
        char byte = 'h';
        if (write(holding[1], &byte, 1) != 1 || read(release[0], &byte, 1) != 1) _exit(1);
        connection->CommitAppend();
        _exit(0);
    }
    close(holding[1]);
    close(release[0]);
    char byte;
    ASSERT_EQ(read(holding[0], &byte, 1), 1) << "the holder did not get the lock";
    close(holding[0]);
    // Each writer starts once the one before it waits.
    auto waitForTicket = [&](uint32_t drawn) {
        for (int i = 0; i < 10000 && TicketsDrawn(store_) <= drawn; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return TicketsDrawn(store_) > drawn;
    };
    std::vector<pid_t> writers;
    for (const char16_t* message : {u"killed", u"first", u"second", u"third"}) {
        const uint32_t drawn = TicketsDrawn(store_);
        writers.push_back(AppendInChild(store_, message));
        ASSERT_TRUE(waitForTicket(drawn)) << "a writer never started to wait";
    }
    int status = 0;
    kill(writers[0], SIGKILL);
    ASSERT_EQ(waitpid(writers[0], &status, 0), writers[0]);

    ASSERT_EQ(write(release[1], "x", 1), 1);
    close(release[1]);
    for (pid_t pid : {holder, writers[1], writers[2], writers[3]}) {
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(Messages(), (std::vector<std::u16string>{u"before", u"held", u"first", u"second", u"third"}));
}

}  // namespace
