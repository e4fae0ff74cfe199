// scribon-eventlogd started by each test in a temporary directory with a
// private socket, and the real libscribon.so writing through it from this
// process and from helper processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "children.h"
#include "name_cases.h"
#include "nobody.h"
#include "scribon.h"
#include "platform/posix/service_protocol.h"
#include "platform/posix/store_admin.h"

namespace fs = std::filesystem;
namespace proto = scribon::platform::posix::protocol;
using scribon::platform::FromUtf8;
using scribon::platform::ToUtf8;
using scribon::platform::posix::Entry;
using scribon::platform::posix::OpenMode;
using scribon::platform::posix::StoreAdmin;
using namespace std::chrono_literals;

namespace {

// Returns the library's own result code: 0 when the entry was stored, otherwise a number the tests
// compare, such as 87 or 1501. The environment variables set in this process decide where the call
// goes, so a test changes them just before calling.
int32_t Log(const std::u16string& source, const std::u16string& message, const std::u16string& log) {
    return LogInformation(0, 0, 0, source.c_str(), message.c_str(), log.c_str());
}

// Starts a program whose standard output can be read; it dies with the test.
struct Child {
    // Whoever holds a Child must close out and reap pid; nothing here does it on destruction.
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Standard output goes into the returned pipe, standard error is appended to errorFile. execv does
// not search PATH, so args[0] must be a full path.
Child Spawn(const std::vector<std::string>& args, const std::string& errorFile = "/dev/null") {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        // This setting survives execv, so the started program is still killed if the test process
        // dies before it can clean up.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(fds[1], 1);
        // O_APPEND keeps what earlier runs wrote: a daemon started several times in one test
        // leaves a single log with all of its output.
        int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, 2);
        // Descriptor 1 now refers to the pipe. The two originals are closed so that the program
        // does not hold extra ends that would delay end of file or hide a reader that has gone.
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which would otherwise run or be written a second time.
        _exit(127);
    }
    // The parent must give up its write end, or a read of the pipe would never see end of file
    // after the child exits.
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

// On a pipe this returns only once every write end is closed, usually when the child ends. It must
// not be used on a program that keeps running.
std::string ReadAll(FILE* f) {
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    return out;
}

// Runs a program to its end: its exit status and its output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args) {
    Child c = Spawn(args);
    // Reading comes before waiting: a program that fills the pipe blocks until someone reads, and
    // a waitpid placed first would then wait forever.
    std::string out = ReadAll(c.out);
    fclose(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    // A signal is reported the way a shell does it: SIGKILL, number 9, gives 137, which cannot be
    // mistaken for a successful 0.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

std::vector<std::string> AsNobody(std::vector<std::string> args) {
    // Clearing the supplementary groups matters as much as the user: groups kept from root could
    // still open files that nobody may not. The full path is needed because Spawn uses execv.
    std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

int ConnectRaw(const std::string& path) {
    // SOCK_SEQPACKET keeps packet borders, so one send on this side is one frame for the service
    // and one recv returns one frame of its answer.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is left alone, so the path stays terminated even
    // when it has to be cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // A recv gives up after 20 seconds, so that a service that neither answers nor closes cannot
    // hang the test run.
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// What the service sent next: a frame, or "" once it closed the connection.
std::string ReceiveRaw(int fd) {
    // A packet longer than the buffer loses its tail on this kind of socket. That is enough here
    // because the answers read through this are short greetings and replies.
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool SendRaw(int fd, const std::string& frame) {
    // MSG_NOSIGNAL turns a write to a closed connection into a plain failure; without it SIGPIPE
    // would end the whole test program.
    return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
}

// Sends the default greeting and consumes the service's reply, so the next frame read from the
// returned descriptor belongs to whatever the caller sends. Returns -1 if any step fails.
int Greet(const std::string& path) {
    int fd = ConnectRaw(path);
    if (fd < 0 || !SendRaw(fd, proto::EncodeHello({})) || ReceiveRaw(fd).empty()) return -1;
    return fd;
}

// One scribon-eventlogd; stopped (killed if need be) when it goes out of scope.
class Daemon {
public:
    Daemon(std::string store, std::string socket, std::string log) : store_(store), socket_(socket), log_(log) {}
    ~Daemon() {
        // pid_ is -1 once the process has been reaped. The check is essential, because kill with
        // -1 would signal every process this user may signal.
        if (pid_ > 0) Kill();
    }

    // The extra options follow the fixed ones and apply to this start only. Returns when a
    // connection succeeds, or fails the test after about 10 seconds (1000 tries, 10 ms apart).
    void Start(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {SCRIBON_EVENTLOGD, "--store", store_, "--socket", socket_};
        args.insert(args.end(), extra.begin(), extra.end());
        Child c = Spawn(args, log_);
        fclose(c.out);
        pid_ = c.pid;
        // Ready once it accepts a connection.
        for (int i = 0; i < 1000; ++i) {
            // The probe is closed without a greeting, so the service sees one short connection
            // that asks for nothing.
            int fd = ConnectRaw(socket_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            int status;
            // WNOHANG makes this a quick look: it returns the pid only if the service has already
            // died, for example on a bad option. It is then reaped, so pid_ must be forgotten.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << "scribon-eventlogd exited at start:\n" << Log();
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "scribon-eventlogd did not start listening:\n" << Log();
    }
    void Kill() {
        // SIGKILL cannot be caught, so the service has no chance to answer, checkpoint or remove
        // its socket. The wait makes sure it is gone before another one is started on the same
        // store.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // SIGTERM; the exit status, or -1 when it had to be killed.
    int Stop() {
        kill(pid_, SIGTERM);
        // Up to 20 seconds (2000 rounds of 10 ms) for the service to answer what it holds and
        // leave, before Kill ends it.
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        Kill();
        return -1;
    }
    bool Running() {
        // An exited child keeps its pid until it is reaped, so only waitpid can tell. Asking
        // therefore has a side effect: a dead service is reaped and pid_ cleared, after which Stop
        // and Kill must not be called.
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    pid_t Pid() const { return pid_; }
    std::string Log() const {
        // Covers every start of this Daemon, since Spawn appends to the file. A missing log reads
        // as empty text.
        FILE* f = fopen(log_.c_str(), "r");
        if (!f) return {};
        std::string text = ReadAll(f);
        fclose(f);
        return text;
    }

private:
    std::string store_, socket_, log_;
    pid_t pid_ = -1;
};

// Each test gets its own directory, store, socket and running service. The environment is shared
// by the whole process and inherited by the helpers it starts, which is how both they and the
// library find this test's socket.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/scribon-service-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // mkdtemp creates the directory with mode 0700, which would stop the writers that run as
        // nobody from passing through it.
        chmod(root_.c_str(), 0755);  // other users reach the socket
        store_ = root_ + "/store";
        socket_ = root_ + "/eventlog.sock";
        setenv("SCRIBON_EVENTLOG_SOCKET", socket_.c_str(), 1);
        // A value inherited from the shell that runs the tests must not reach the library or the
        // helpers.
        unsetenv("SCRIBON_EVENTLOG_DIR");
        daemon_ = std::make_unique<Daemon>(store_, socket_, root_ + "/daemon.log");
        // Options is virtual and is called from SetUp, not from a constructor, so a derived
        // fixture's override takes effect.
        daemon_->Start(Options());
    }
    void TearDown() override {
        if (daemon_) {
            // A clean stop also shows what a sanitizer found in the service.
            if (daemon_->Running()) {
                EXPECT_EQ(daemon_->Stop(), 0);
            }
            const std::string log = daemon_->Log();
            // Sanitizer reports go to standard error and so end up in the log. The stop above
            // comes first because leak reports, for one, are written only at exit.
            EXPECT_EQ(log.find("Sanitizer"), std::string::npos);
            EXPECT_EQ(log.find("runtime error"), std::string::npos);
            if (HasFailure()) std::fprintf(stderr, "daemon log:\n%s", log.c_str());
            // The Daemon goes before the directory is removed, so a service that still runs is
            // killed before its files disappear.
            daemon_.reset();
        }
        unsetenv("SCRIBON_EVENTLOG_SOCKET");
        std::error_code ignored;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not turn into a test failure.
        fs::remove_all(root_, ignored);
    }
    // One second instead of the default ten, so the test with a client that never greets does not
    // have to wait long.
    virtual std::vector<std::string> Options() { return {"--greeting-timeout", "1"}; }

    // Keeps the store and the socket path. The given options replace those of Options() rather
    // than adding to them, so the greeting timeout falls back to its default unless it is passed
    // again.
    void Restart(const std::vector<std::string>& options) {
        ASSERT_EQ(daemon_->Stop(), 0);
        daemon_->Start(options);
    }

    std::vector<Entry> Entries() {
        std::vector<Entry> entries;
        // Reads the store's files directly, not through the service, so it shows what was really
        // stored and works while the service runs. The tests rely on the order: index 0 is the
        // oldest entry and back() the newest.
        StoreAdmin::Open(store_, OpenMode::kReadOnly)->QueryEntries({}, [&](const Entry& e) {
            entries.push_back(e);
            return true;
        });
        return entries;
    }

    std::string root_, store_, socket_;
    std::unique_ptr<Daemon> daemon_;
};

bool IsRoot() { return geteuid() == 0; }

// --- The same rules as the embedded store -------------------------------

class ServiceNameTest : public ServiceTest, public ::testing::WithParamInterface<NameCase> {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Every case starts with the source Taken already registered to this log, so the cases can
        // include names that collide with it. The base SetUp has to run first because this call
        // needs the service.
        ASSERT_EQ(Log(u"Taken", u"setup", u"Scribon Test Log"), 0);
    }
};

TEST_P(ServiceNameTest, ResultAndWhereTheEntryLands) {
    const NameCase& c = GetParam();
    // The setup entry is already in the store, so the test compares counts before and after
    // instead of expecting an absolute number.
    std::size_t before = Entries().size();
    ASSERT_EQ(Log(c.source, u"probe", c.log), c.expected);
    auto entries = Entries();
    if (c.expected != 0) {
        // A refusal must leave no trace: not even an entry in some other log.
        EXPECT_EQ(entries.size(), before);
        return;
    }
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().logName, c.landsIn);
    EXPECT_EQ(entries.back().message, u"probe");
}

INSTANTIATE_TEST_SUITE_P(Service, ServiceNameTest, ::testing::ValuesIn(NameCases()), NameCaseName);

TEST_F(ServiceTest, MessagesRoundTripExactlyAndOverlongOnesAreRefusedWhole) {
    // The surrogates without a partner are not valid UTF-16, yet they must come back unit for
    // unit, so no step on the way may replace or reject them. The last case has the greatest
    // length that is accepted, 31839 units.
    const std::u16string cases[] = {
        u"<Event><Data>a &amp; b</Data></Event>",
        u"line one\r\nline two",
        u"",
        u"outside the BMP: \U0001F600",
        std::u16string(u"unpaired ") + char16_t(0xD800) + u" high",
        std::u16string(1, char16_t(0xDC00)),
        std::u16string(31839, u'x'),
    };
    for (const auto& message : cases) ASSERT_EQ(Log(u"Src", message, u"MyLog"), 0);
    // One unit over the limit is already refused with 87, and so is a message far beyond it.
    // Neither is cut to fit, which the entry count below confirms.
    EXPECT_EQ(Log(u"Src", std::u16string(31840, u'x'), u"MyLog"), 87);
    EXPECT_EQ(Log(u"Src", std::u16string(100000, u'x'), u"MyLog"), 87);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), std::size(cases));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].message, cases[i]) << i;
        // The seven accepted messages are numbered 1 to 7 in the order of the calls.
        EXPECT_EQ(entries[i].recordNumber, static_cast<int64_t>(i + 1));
        EXPECT_EQ(entries[i].logName, u"MyLog");
    }
}

// --- Who wrote it -----------------------------------------------------------

TEST_F(ServiceTest, WriterIsTakenFromTheSocket) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to run a writer as nobody; CI runs as root";
    if (!OthersCanReach(SCRIBON_WRITER_HELPER)) GTEST_SKIP() << "nobody cannot reach " << SCRIBON_WRITER_HELPER;
    // Both writers run the same helper with the same arguments apart from the text, so a
    // difference in the stored user can come only from who runs it. 65534 is the uid expected for
    // nobody.
    struct Writer {
        std::vector<std::string> args;
        int64_t uid;
    } writers[] = {
        {{SCRIBON_WRITER_HELPER, "once", "Src", "MyLog", "as root"}, 0},
        {AsNobody({SCRIBON_WRITER_HELPER, "once", "Src", "MyLog", "as nobody"}), 65534},
    };
    std::vector<pid_t> pids;
    for (const auto& w : writers) {
        Child c = Spawn(w.args);
        // The helper prints the result code of its call and a line break. Reading to the end also
        // means that the call has finished before the store is examined.
        EXPECT_EQ(ReadAll(c.out), "0\n");
        fclose(c.out);
        waitpid(c.pid, nullptr, 0);
        pids.push_back(c.pid);  // setpriv execs the helper in the same process
    }
    auto entries = Entries();
    ASSERT_EQ(entries.size(), std::size(writers));
    // The array is zeroed and its last byte withheld from gethostname, because a name that had to
    // be cut may come back without a terminator.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].userId, writers[i].uid) << i;
        EXPECT_EQ(entries[i].processId, pids[i]) << i;
        EXPECT_EQ(entries[i].hostName, host);
    }
}

// --- Many writers -----------------------------------------------------------

void ExpectExactlyOnce(const std::vector<Entry>& entries, const std::set<std::u16string>& messages) {
    // A multiset keeps repeats, so a message stored twice has a count of 2. Equal totals together
    // with a count of 1 for every expected message leave no room for a lost, doubled or foreign
    // entry.
    std::multiset<std::u16string> seen;
    std::set<int64_t> records;
    for (const auto& e : entries) {
        seen.insert(e.message);
        records.insert(e.recordNumber);
    }
    EXPECT_EQ(records.size(), entries.size()) << "duplicate record numbers";
    EXPECT_EQ(seen.size(), messages.size());
    for (const auto& m : messages) EXPECT_EQ(seen.count(m), 1u) << ToUtf8(m);
}

TEST_F(ServiceTest, ProcessesAndThreadsAtOnceLoseAndDuplicateNothing) {
    // The parent keeps a connection before it forks; the children must not use it.
    ASSERT_EQ(Log(u"Many", u"parent", u"Many Log"), 0);
    constexpr int kChildren = 8, kThreads = 8, kCalls = 100;
    // The children are forked before the threads exist. A fork copies only the calling thread, so
    // a lock held by another one at that moment would stay locked in the child.
    const std::vector<pid_t> children = ForkChildren(kChildren, [&](int c) {
        int failures = 0;
        for (int i = 0; i < kCalls; ++i)
            failures += Log(u"Many", FromUtf8("p" + std::to_string(c) + "-" + std::to_string(i)), u"Many Log") != 0;
        return failures;
    });
    std::vector<std::thread> threads;
    std::atomic<int> threadFailures{0};
    // t is captured by value, since the loop changes it while the threads already started are
    // building their messages.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i)
                threadFailures += Log(u"Many", FromUtf8("t" + std::to_string(t) + "-" + std::to_string(i)), u"Many Log") != 0;
        });
    for (auto& t : threads) t.join();
    ExpectChildrenSucceeded(children);
    EXPECT_EQ(threadFailures, 0);
    // Each text is unique, such as p3-57 for a child or t0-99 for a thread. With the parent's
    // entry that makes 1 + 8 * 100 + 8 * 100 = 1601 messages.
    std::set<std::u16string> expected = {u"parent"};
    for (int c = 0; c < kChildren; ++c)
        for (int i = 0; i < kCalls; ++i) expected.insert(FromUtf8("p" + std::to_string(c) + "-" + std::to_string(i)));
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCalls; ++i) expected.insert(FromUtf8("t" + std::to_string(t) + "-" + std::to_string(i)));
    ExpectExactlyOnce(Entries(), expected);
}

// A steady stream of commits (one entry each, the most WAL per entry) passes
// the point where the WAL is started over several times: the file stays
// bounded and every entry is there.
TEST_F(ServiceTest, SteadyStreamKeepsTheWalBounded) {
    // The calls come one after another from a single thread, each waiting for its result, so the
    // service cannot gather them into larger commits.
    constexpr int kCalls = 12000;
    const std::u16string message(200, u'w');
    const std::string wal = store_ + "/eventlog.db-wal";
    off_t largest = 0;
    int failures = 0;
    for (int i = 0; i < kCalls; ++i) {
        failures += Log(u"Stream", message, u"Stream Log") != 0;
        struct stat st;
        // The size is sampled on every 200th call, 60 times in all, to catch the peak rather than
        // the size at the end. A failed stat is skipped.
        if (i % 200 == 0 && stat(wal.c_str(), &st) == 0) largest = std::max(largest, st.st_size);
    }
    EXPECT_EQ(failures, 0);
    // Without restarts these entries take ~200 MiB of WAL.
    EXPECT_LT(largest, off_t{96} << 20);
    EXPECT_EQ(static_cast<int>(Entries().size()), kCalls);
}

// A service that empties its WAL after a second without writes.
class QuietServiceTest : public ServiceTest {
protected:
    std::vector<std::string> Options() override { return {"--greeting-timeout", "1", "--idle-checkpoint", "1"}; }
};

TEST_F(QuietServiceTest, WalIsEmptiedOnceWritesStopAndWritingGoesOn) {
    const std::string wal = store_ + "/eventlog.db-wal";
    // A missing file gives -1, not 0, so a WAL that has been deleted does not pass for one that
    // has been emptied.
    auto walBytes = [&] {
        struct stat st;
        return stat(wal.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    auto waitForEmptyWal = [&] {
        // Polls for up to 20 seconds and then returns the size it finds, so a failed comparison
        // shows how many bytes were left.
        for (int i = 0; i < 2000 && walBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
        return walBytes();
    };
    const std::u16string message(200, u'q');
    // The second round shows that writing works again after the WAL was emptied and that the idle
    // timer starts anew.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 1500; ++i) ASSERT_EQ(Log(u"Quiet", message, u"Quiet Log"), 0);
        // Proves that there was something to empty; without it the wait below could succeed on a
        // WAL that never grew. It has to be read at once, before a second without writes has
        // passed.
        EXPECT_GT(walBytes(), off_t{1} << 20) << "round " << round;
        EXPECT_EQ(waitForEmptyWal(), 0) << "round " << round;
        // Everything written is in the database file, and the service goes on.
        EXPECT_EQ(Entries().size(), static_cast<std::size_t>(1500 * (round + 1)));
    }
    EXPECT_TRUE(daemon_->Running());
}

// Writers in "keep" mode: each call's number and result, as the helper printed them.
struct KeepWriter {
    Child child;
    std::string tag;
    // Ordered by call number, so rbegin() is the latest call whose result was read.
    std::map<long, int> results;
    // Holds a line that fgets delivered in pieces until its line break arrives.
    std::string partial;

    // Reads what is printed so far; true once a line satisfies until.
    bool ReadUntil(const std::function<bool(long, int)>& until) {
        char line[128];
        // Blocks while the writer is silent and ends only at end of file. On a match it stops
        // right there, so later lines stay in the stream for the next call.
        while (fgets(line, sizeof line, child.out)) {
            partial += line;
            if (partial.back() != '\n') continue;
            long n;
            int rc;
            if (std::sscanf(partial.c_str(), "%ld %d", &n, &rc) == 2) results[n] = rc;
            partial.clear();
            if (until(n, rc)) return true;
        }
        return false;
    }
};

// The tags are the prefix and an index, w0 to w7 for example. Each writer's messages begin with
// its tag, so one store can be checked writer by writer.
std::vector<KeepWriter> StartKeepWriters(int count, const std::string& prefix) {
    std::vector<KeepWriter> writers;
    for (int w = 0; w < count; ++w) {
        std::string tag = prefix + std::to_string(w);
        writers.push_back({Spawn({SCRIBON_WRITER_HELPER, "keep", "Crash", "Crash Log", tag}), tag, {}, {}});
    }
    return writers;
}

// Stops the writers and checks the store against what each call returned:
// every 0 stored once, nothing stored twice, only 0 and 1501 seen.
std::vector<Entry> CheckAgainstResults(std::vector<KeepWriter>& writers,
                                       const std::function<std::vector<Entry>()>& readEntries, int* failedButStored) {
    for (auto& w : writers) {
        // Each writer must be dead before its output is read to the end, or the read would never
        // finish.
        kill(w.child.pid, SIGKILL);
        waitpid(w.child.pid, nullptr, 0);
        // The pipe keeps what the writer printed before it died. Reading it to the end collects
        // the last results, and the false answer keeps the loop from stopping early.
        w.ReadUntil([](long, int) { return false; });
        fclose(w.child.out);
    }
    // Read only after all writers are gone, so no new entry can appear that has no matching
    // result.
    const std::vector<Entry> entries = readEntries();
    std::multiset<std::u16string> stored;
    for (const auto& e : entries) stored.insert(e.message);
    *failedButStored = 0;
    for (auto& w : writers) {
        for (const auto& [n, rc] : w.results) {
            const std::u16string message = FromUtf8(w.tag + "-" + std::to_string(n));
            // 0 promises that the entry is in the store. 1501 says that the service could not be
            // reached, and any other code here is an error.
            EXPECT_TRUE(rc == 0 || rc == 1501) << w.tag << " call " << n << " returned " << rc;
            if (rc == 0) EXPECT_EQ(stored.count(message), 1u) << ToUtf8(message);
            else EXPECT_LE(stored.count(message), 1u) << ToUtf8(message);
            // Counts calls that reported failure although their entry was stored. The callers
            // decide whether that is acceptable.
            if (rc != 0 && stored.count(message) == 1) ++*failedButStored;
        }
    }
    // The loop above sees only calls whose result was printed. This one also covers a write that
    // was stored just before its writer was killed.
    for (const auto& m : stored) EXPECT_EQ(stored.count(m), 1u) << "stored twice: " << ToUtf8(m);
    return entries;
}

TEST_F(ServiceTest, KilledWhileEightProcessesWriteLosesNothingAcknowledgedAndComesBack) {
    std::vector<KeepWriter> writers = StartKeepWriters(8, "w");
    for (int round = 0; round < 3; ++round) {
        // Every writer has stored something since the last restart.
        for (auto& w : writers) {
            // Asking for a success with a higher number than the last one read makes sure that a
            // new result is consumed. -1 stands for a writer with no results yet, so that its call
            // 0 also counts.
            long last = w.results.empty() ? -1 : w.results.rbegin()->first;
            ASSERT_TRUE(w.ReadUntil([&](long n, int rc) { return n > last && rc == 0; })) << w.tag;
        }
        // 30, 50 and 70 ms in the three rounds, so the kill falls at different points of the
        // writers' work.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 20 * round));
        daemon_->Kill();
        // Down for a moment: new calls fail with 1501, writes in flight wait
        // to be sent again.
        std::this_thread::sleep_for(100ms);
        // Restart cannot be used here, because it demands a clean stop with status 0.
        daemon_->Start(Options());
    }
    for (auto& w : writers) {
        long last = w.results.rbegin()->first;
        ASSERT_TRUE(w.ReadUntil([&](long n, int rc) { return n > last && rc == 0; })) << w.tag << " after the restart";
    }
    int failedButStored = 0;
    auto entries = CheckAgainstResults(writers, [this] { return Entries(); }, &failedButStored);
    // A write whose answer was lost was sent again and stored once, or not at all.
    EXPECT_EQ(failedButStored, 0);
    // Record numbers run from 1 without a gap, so the kills left no number used up by a write that
    // was lost.
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].recordNumber, static_cast<int64_t>(i + 1));
}

TEST_F(ServiceTest, SigtermAnswersWhatIsInFlightAndExitsZero) {
    std::vector<KeepWriter> writers = StartKeepWriters(8, "t");
    // Waiting until each writer has passed call 20 means that all eight have been served and are
    // likely to be in the middle of a call when the signal arrives.
    for (auto& w : writers) ASSERT_TRUE(w.ReadUntil([](long n, int rc) { return n >= 20 && rc == 0; })) << w.tag;
    EXPECT_EQ(daemon_->Stop(), 0);
    EXPECT_FALSE(fs::exists(socket_)) << "the socket was left behind";
    daemon_->Start(Options());
    // The writers were not told of the stop. Each must get a success from the new service without
    // being started again.
    for (auto& w : writers) {
        long last = w.results.rbegin()->first;
        ASSERT_TRUE(w.ReadUntil([&](long n, int rc) { return n > last && rc == 0; })) << w.tag << " after the restart";
    }
    int failedButStored = 0;
    CheckAgainstResults(writers, [this] { return Entries(); }, &failedButStored);
    EXPECT_EQ(failedButStored, 0);
}

// The service's side of sending a write again: the same writer and
// sequence, on any connection, is stored once and answered 0 each time.
TEST_F(ServiceTest, WriteSentAgainIsStoredOnce) {
    auto write = [&](const std::string& writer, uint64_t sequence, const std::u16string& message) {
        // Every write uses a new connection, so a repeat can be recognised only by writer and
        // sequence, not by anything remembered for a connection.
        int fd = Greet(socket_);
        proto::Request request{proto::Kind::kWriteEntry, 7, u"Src", message};
        request.writerId = writer;
        request.sequence = sequence;
        EXPECT_TRUE(SendRaw(fd, proto::EncodeRequest(request)));
        std::string frame = ReceiveRaw(fd);
        close(fd);
        proto::Reply reply;
        EXPECT_TRUE(proto::DecodeReply(frame.data(), frame.size(), reply));
        return reply.code;
    };
    const std::string a(16, 'a'), b(16, 'b');
    EXPECT_EQ(write(a, 1, u"a1"), 0u);
    EXPECT_EQ(write(a, 1, u"a1"), 0u);  // sent again
    EXPECT_EQ(write(b, 1, u"b1"), 0u);  // another writer, the same number
    EXPECT_EQ(write(a, 2, u"a2"), 0u);
    EXPECT_EQ(write(a, 2, u"a2"), 0u);
    std::vector<std::u16string> messages;
    for (const auto& e : Entries()) messages.push_back(e.message);
    // Five writes leave three entries, in the order in which each was first sent. The repeats were
    // answered 0 but added nothing.
    EXPECT_EQ(messages, (std::vector<std::u16string>{u"a1", u"b1", u"a2"}));
}

// --- When the service is not there -----------------------------------------

TEST_F(ServiceTest, ServiceConfiguredButNotAnsweringGives1501AndNoOtherStore) {
    // Nothing creates this directory, so if it exists later, a call has written to an embedded
    // store instead of failing.
    const std::string fallback = root_ + "/fallback";
    setenv("SCRIBON_EVENTLOG_DIR", fallback.c_str(), 1);  // the socket still wins
    ASSERT_EQ(Log(u"Src", u"through the service", u""), 0);
    EXPECT_EQ(Entries().size(), 1u);

    setenv("SCRIBON_EVENTLOG_SOCKET", (root_ + "/nothing-here.sock").c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"m", u""), 1501);
    // A socket file nobody listens on.
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (root_ + "/stale.sock").c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Closing the socket leaves the file that bind created, and a connect to it is refused. A
        // crashed service leaves the same state.
        close(fd);
    }
    setenv("SCRIBON_EVENTLOG_SOCKET", (root_ + "/stale.sock").c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"m", u""), 1501);
    // This path has 1 + 200 + 14 = 215 characters, more than a socket address can hold on Linux.
    // It must give the ordinary 1501 and not be cut to some other path.
    setenv("SCRIBON_EVENTLOG_SOCKET", ("/" + std::string(200, 'x') + "/too-long.sock").c_str(), 1);
    EXPECT_EQ(Log(u"Src", u"m", u""), 1501);
    EXPECT_FALSE(fs::exists(fallback)) << "a call fell back to the embedded store";

    // The service gone under a kept connection, and back.
    setenv("SCRIBON_EVENTLOG_SOCKET", socket_.c_str(), 1);
    // The library may still hold a connection from the first call. It must notice that this one is
    // dead, report 1501 while nobody listens, and connect anew once the service is back.
    daemon_->Kill();
    EXPECT_EQ(Log(u"Src", u"m", u""), 1501);
    daemon_->Start(Options());
    EXPECT_EQ(Log(u"Src", u"back", u""), 0);
    // Only the two successful calls are stored; none of the failed ones turns up later.
    EXPECT_EQ(Entries().size(), 2u);
}

// --- Versions ---------------------------------------------------------------

TEST_F(ServiceTest, ServiceRefusesAClientOfAnotherVersionWithACode) {
    int fd = ConnectRaw(socket_);
    ASSERT_GE(fd, 0);
    // Both ends of the offered range lie above the service's highest version, so there is no
    // version in common.
    ASSERT_TRUE(SendRaw(fd, proto::EncodeHello({proto::kMaxVersion + 1, proto::kMaxVersion + 5})));
    std::string frame = ReceiveRaw(fd);
    proto::HelloReply reply;
    ASSERT_TRUE(proto::DecodeHelloReply(frame.data(), frame.size(), reply));
    EXPECT_EQ(reply.code, 1306u);
    // The refusal carries the range the service speaks, so a client can tell which side is older.
    EXPECT_EQ(reply.minVersion, proto::kMinVersion);
    EXPECT_EQ(reply.maxVersion, proto::kMaxVersion);
    EXPECT_EQ(ReceiveRaw(fd), "") << "the connection stays open";
    close(fd);
    EXPECT_EQ(Log(u"Src", u"still served", u""), 0);
}

// A stand-in for a service of another version (or another program) that
// answers every greeting with the given frame.
class FakeService {
public:
    FakeService(const std::string& path, std::string answer) : answer_(std::move(answer)) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // The socket listens before the constructor returns, so a test may connect at once: the
        // connection waits in the backlog until the thread accepts it.
        listen(fd_, 8);
        thread_ = std::thread([this] {
            for (;;) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                char buffer[256];
                // The greeting is read first, so the answer arrives as the reply to it, and the
                // connection closes after that one exchange.
                if (recv(c, buffer, sizeof buffer, 0) > 0) send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~FakeService() {
        // On Linux this wakes the thread blocked in accept with an error, which ends its loop. The
        // descriptor is closed only after the join, so its number cannot be reused while the
        // thread still holds it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

private:
    int fd_;
    std::string answer_;
    std::thread thread_;
};

TEST_F(ServiceTest, LibraryFailsClearlyAgainstAServiceOfAnotherVersion) {
    proto::HelloReply refused;
    refused.code = 1306;
    refused.minVersion = refused.maxVersion = 7;
    proto::HelloReply newer;  // claims a version this library does not speak
    newer.version = 9;
    struct Case {
        const char* what;
        std::string answer;
    } cases[] = {
        {"refused", proto::EncodeHelloReply(refused)},
        {"chose a version this library lacks", proto::EncodeHelloReply(newer)},
        {"not a Scribon service", std::string("HTTP/1.0 400 Bad Request\r\n\r\n")},
        {"empty packet", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        const std::string path = root_ + "/fake.sock";
        FakeService fake(path, c.answer);
        setenv("SCRIBON_EVENTLOG_SOCKET", path.c_str(), 1);
        // Something answers at this path in all four cases, but it cannot be used. That gives
        // 1306, as distinct from the 1501 of a service that is absent.
        EXPECT_EQ(Log(u"Src", u"m", u""), 1306) << c.what;
        // A bind fails when the file already exists, and the next case uses the same path.
        unlink(path.c_str());
    }
}

// --- Bad clients --------------------------------------------------------------

std::string WriteFrame(const std::u16string& source, const std::u16string& message) {
    // A well-formed write with writer and sequence left at their defaults, which the bad client
    // cases then damage or send out of turn.
    return proto::EncodeRequest({proto::Kind::kWriteEntry, 1, source, message});
}

TEST_F(ServiceTest, BadClientsAreCutOffWhileOthersAreServed) {
    const std::string good = WriteFrame(u"Src", u"from a bad client");
    std::string badCount = good;
    // Byte 8 belongs to the count of source units. With 0x7F there the frame claims at least 127
    // units although Src has 3, so a service that trusted the count would read past the end.
    badCount[8] = '\x7F';  // more source units than the frame holds
    std::string badReserved = good;
    badReserved[2] = 1;
    struct Case {
        const char* what;
        bool greet;
        std::string frame;
    } cases[] = {
        {"garbage instead of a greeting", false, "GET / HTTP/1.1\r\n\r\n"},
        {"request before the greeting", false, good},
        {"garbage after the greeting", true, std::string(40, '\xFF')},
        {"truncated frame", true, good.substr(0, good.size() / 2)},
        {"frame one byte short", true, good.substr(0, good.size() - 1)},
        {"frame with trailing bytes", true, good + "x"},
        {"count larger than the frame", true, badCount},
        {"reserved field set", true, badReserved},
        {"unknown kind", true, proto::EncodeReply({1, 0, 0})},
        {"oversize frame", true, std::string(proto::kMaxFrameBytes + 100, '\x06')},
        {"message over the limit", true, WriteFrame(u"Src", std::u16string(proto::kMaxMessageUnits + 1, u'x'))},
        {"second greeting", true, proto::EncodeHello({})},
    };
    for (const auto& c : cases) {
        // greet chooses how far the connection gets before the bad frame, since the same bytes may
        // be wrong only before the greeting or only after it.
        int fd = c.greet ? Greet(socket_) : ConnectRaw(socket_);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(SendRaw(fd, c.frame)) << c.what;
        // The service must close without a reply, so any frame received here fails the case.
        EXPECT_EQ(ReceiveRaw(fd), "") << c.what << ": the connection was not closed";
        close(fd);
        // A good call after each case shows at once which bad frame hurt the service, instead of
        // only at the end.
        EXPECT_EQ(Log(u"Src", u"good", u""), 0) << "after " << c.what;
    }
    EXPECT_TRUE(daemon_->Running());
    // Several of the bad frames carry the text of a real write. None of it may have been stored,
    // not even from the one that was complete but came before the greeting.
    for (const auto& e : Entries()) EXPECT_EQ(e.message, u"good");
}

TEST_F(ServiceTest, SilentStalledAndIdleClientsDoNotHurtOthers) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 1200) GTEST_SKIP() << "needs 1,200 descriptors";
    // The idle connections take 1000 descriptors in this process alone, and the usual soft limit
    // of 1024 leaves too little beside them. The service started earlier keeps the limit it had.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    // A thousand greeted, idle connections.
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
        // These have greeted, so the greeting timeout does not apply to them and they stay open
        // during the rest of the test.
        int fd = Greet(socket_);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // One that never greets, and one that asks and never reads the answers.
    int silent = ConnectRaw(socket_);
    int deaf = Greet(socket_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(deaf, 0);
    // Once the answers nobody reads have filled the buffers, a blocking send could wait forever.
    // Now it fails instead, and the loop below ends there or after 10000 requests.
    fcntl(deaf, F_SETFL, O_NONBLOCK);
    const std::string lookup = proto::EncodeRequest({proto::Kind::kExists, 1, u"Application", {}});
    for (int sent = 0; sent < 10000 && send(deaf, lookup.data(), lookup.size(), MSG_NOSIGNAL) > 0;) ++sent;
    // One killed right after sending a write, before its answer.
    pid_t killed = fork();
    if (killed == 0) {
        int fd = Greet(socket_);
        SendRaw(fd, WriteFrame(u"Src", u"killed before the answer"));
        // _exit leaves at once, so the child neither runs the rest of the test nor the fixture's
        // cleanup, which would stop the parent's service.
        _exit(0);
    }
    waitpid(killed, nullptr, 0);

    for (int i = 0; i < 20; ++i) ASSERT_EQ(Log(u"Src", u"good", u""), 0) << i;
    // The silent one is closed after the greeting timeout (1 s here).
    EXPECT_EQ(ReceiveRaw(silent), "");
    EXPECT_EQ(Log(u"Src", u"good", u""), 0);
    EXPECT_TRUE(daemon_->Running());
    // A thousand connections end at nearly the same time, and the last call shows that the service
    // copes with that too.
    for (int fd : idle) close(fd);
    close(silent);
    close(deaf);
    EXPECT_EQ(Log(u"Src", u"good", u""), 0);
}

// --- Permissions --------------------------------------------------------------

TEST_F(ServiceTest, NobodyMayWriteButNotReadChangeOrClearTheStore) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to run as nobody; CI runs as root";
    if (!OthersCanReach(SCRIBON_WRITER_HELPER)) GTEST_SKIP() << "nobody cannot reach " << SCRIBON_WRITER_HELPER;
    ASSERT_EQ(Log(u"Src", u"root's", u"MyLog"), 0);
    EXPECT_EQ(RunProgram(AsNobody({SCRIBON_WRITER_HELPER, "once", "Src", "MyLog", "nobody's"})).second, "0\n");
    // The store's files: 0640, the reader group's, not nobody's.
    struct stat st;
    ASSERT_EQ(stat((store_ + "/eventlog.db").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves only the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_uid, 0u);
    for (const char* file : {"/eventlog.db", "/eventlog.db-wal"}) {
        // Reading, appending and deleting are tried one by one, because deleting depends on the
        // directory's permissions and not on the file's. rm -f ignores only missing files, so it
        // still reports a refusal.
        EXPECT_NE(RunProgram(AsNobody({"/bin/cat", store_ + file})).first, 0) << file;
        EXPECT_NE(RunProgram(AsNobody({"/bin/sh", "-c", "echo x >> " + store_ + file})).first, 0) << file;
        EXPECT_NE(RunProgram(AsNobody({"/bin/rm", "-f", store_ + file})).first, 0) << file;
    }
    // The tool opens the store's files itself and does not ask the service, so here the file
    // permissions are what must stop it.
    auto [status, out] = RunProgram(AsNobody({SCRIBON_EVENTLOG_TOOL, "--store", store_, "clear", "MyLog"}));
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(Entries().size(), 2u);
    // Root may, while the service runs, and the next call sees it.
    EXPECT_EQ(RunProgram({SCRIBON_EVENTLOG_TOOL, "--store", store_, "clear", "MyLog"}).first, 0);
    ASSERT_EQ(Log(u"Src", u"after the clear", u"MyLog"), 0);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    // Clearing removes entries 1 and 2 but keeps the log's numbering, so the next entry is 3.
    EXPECT_EQ(entries[0].recordNumber, 3);
    // This process has seen Src registered: the write alone finds it gone
    // and registers it with the log the call names again.
    EXPECT_EQ(RunProgram({SCRIBON_EVENTLOG_TOOL, "--store", store_, "remove-source", "Src"}).first, 0);
    ASSERT_EQ(Log(u"Src", u"after the source's removal", u"MyLog"), 0);
    EXPECT_EQ(Entries().back().logName, u"MyLog");
    EXPECT_EQ(RunProgram({SCRIBON_EVENTLOG_TOOL, "--store", store_, "remove-log", "MyLog"}).first, 0);
    ASSERT_EQ(Log(u"Src", u"after the removal", u"MyLog"), 0);
    EXPECT_EQ(Entries().back().logName, u"MyLog");
    // Removing the log removes its numbering as well. The log is registered anew by this call and
    // starts at 1.
    EXPECT_EQ(Entries().back().recordNumber, 1);
}

TEST_F(ServiceTest, RegistrationCanBeRestrictedToRootAndAGroup) {
    if (!IsRoot()) GTEST_SKIP() << "needs root to run as nobody; CI runs as root";
    if (!OthersCanReach(SCRIBON_WRITER_HELPER)) GTEST_SKIP() << "nobody cannot reach " << SCRIBON_WRITER_HELPER;
    // Registered while everyone still may, so that nobody has a known source to write to after the
    // restart.
    ASSERT_EQ(Log(u"Known", u"registered by root", u"Known Log"), 0);
    Restart({"--register-group", "adm"});
    // Returns what the helper printed, which is the result code and a line break. AsNobody gives
    // it nogroup and no other group, so it is not a member of adm.
    auto nobody = [](const std::string& source, const std::string& log) {
        return RunProgram(AsNobody({SCRIBON_WRITER_HELPER, "once", source, log, "m"})).second;
    };
    EXPECT_EQ(nobody("Known", "Known Log"), "0\n");
    EXPECT_EQ(nobody("Known", ""), "0\n") << "a registered source writes to its log";
    EXPECT_EQ(nobody("New Source", "Known Log"), "5\n");
    EXPECT_EQ(nobody("New Source", ""), "5\n") << "writing would register it with Application";
    EXPECT_EQ(nobody("New Source", "New Log"), "5\n");
    EXPECT_EQ(nobody("Bad\\Name", ""), "123\n") << "the naming rules come first";
    EXPECT_EQ(RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=adm", "--clear-groups", "--", SCRIBON_WRITER_HELPER,
                   "once", "Adm Source", "Adm Log", "m"})
                  .second,
              "0\n")
        << "a member of the group may";
    EXPECT_EQ(Log(u"Root Source", u"m", u"Root Log"), 0);
}

TEST_F(ServiceTest, CapsOnLogsAndSourcesKeepOneUserFromBloatingTheStore) {
    // A new store holds Application and System, each with its own source.
    Restart({"--max-logs", "3", "--max-sources", "5"});
    // A new log brings a source of its own: the count goes from 2 to 4 with Log A's and One, while
    // the logs go from 2 to 3.
    EXPECT_EQ(Log(u"One", u"m", u"Log A"), 0);   // logs 3, sources 4
    // Log B would be the fourth log. The refused call registers nothing, so Two can still become
    // the fifth source on the next line.
    EXPECT_EQ(Log(u"Two", u"m", u"Log B"), 1816);
    EXPECT_EQ(Log(u"Two", u"m", u"Log A"), 0);   // sources 5
    // Three would be the sixth source. The caps apply to new names only, which is why One can
    // still write below.
    EXPECT_EQ(Log(u"Three", u"m", u""), 1816);
    EXPECT_EQ(Log(u"One", u"m", u"Log A"), 0);
    EXPECT_EQ(Entries().size(), 3u);
}

// The service appends through the same limits as a process's own store: a
// full log that may not overwrite refuses with 1502, one that may keeps its
// newest entries.
TEST_F(ServiceTest, FullLogGives1502OrOverwritesItsOldestAsItsRetentionSays) {
    ASSERT_EQ(Log(u"Capped", u"first", u"Capped"), 0);
    // The first write has created the log, so there is something to set limits on. They are
    // changed in the store while the service runs, and it must follow them without a restart.
    StoreAdmin::Open(store_, OpenMode::kReadWrite)
        ->SetLogLimits(u"Capped", {64 * 1024, scribon::platform::posix::kRetentionNeverOverwrite});
    const std::u16string message(500, u'c');
    // Counts the large messages that fit into the 64 KiB. The bound of 1000 ends the loop even if
    // the limit is not applied, and rc then fails the check.
    int stored = 0;
    int32_t rc = 0;
    while (stored < 1000 && (rc = Log(u"Capped", message, u"Capped")) == 0) ++stored;
    EXPECT_EQ(rc, 1502);
    const std::size_t full = Entries().size();
    EXPECT_EQ(full, static_cast<std::size_t>(1 + stored));
    EXPECT_EQ(Log(u"Capped", message, u"Capped"), 1502);
    EXPECT_EQ(Entries().size(), full) << "a refused write changed the log";

    StoreAdmin::Open(store_, OpenMode::kReadWrite)
        ->SetLogLimits(u"Capped", {64 * 1024, scribon::platform::posix::kRetentionOverwriteAsNeeded});
    ASSERT_EQ(Log(u"Capped", u"newest", u"Capped"), 0);
    const auto entries = Entries();
    EXPECT_NE(entries.front().message, u"first") << "the oldest entry was not overwritten";
    EXPECT_EQ(entries.back().message, u"newest");
    // The first entry has number 1, the large ones 2 to stored + 1, and the refused writes use
    // none. With 50 large ones the newest is therefore number 52.
    EXPECT_EQ(entries.back().recordNumber, static_cast<int64_t>(stored) + 2);
}

}  // namespace

namespace {

// The machine's socket path, in a private mount namespace with its own /run,
// so that the machine's /run is never seen nor touched.
TEST_F(ServiceTest, WithoutEnvironmentTheSystemSocketIsUsedWhenItExists) {
    if (!IsRoot()) GTEST_SKIP() << "needs root for a private mount namespace; CI runs as root";
    const std::string home = root_ + "/home";
    const std::string systemStore = root_ + "/system-store";
    // The helper runs three times: before /run has a socket, while the service listens there, and
    // after a kill that leaves the socket file. The loop waits up to about 5 seconds for the
    // socket. The killed service makes wait return a failure, which set -e would take as the end
    // of the script without the "|| true".
    const std::string script =
        "set -e; mount -t tmpfs tmpfs /run; mkdir /run/scribon; "
        "export HOME=" + home + "; unset SCRIBON_EVENTLOG_SOCKET SCRIBON_EVENTLOG_DIR XDG_STATE_HOME; "
        "'" SCRIBON_WRITER_HELPER "' once Src '' 'per-user store'; "
        "'" SCRIBON_EVENTLOGD "' --store " + systemStore + " 2>/dev/null & d=$!; "
        "i=0; while [ ! -S /run/scribon/eventlog.sock ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; "
        "'" SCRIBON_WRITER_HELPER "' once Src '' 'system service'; "
        "kill -9 $d; wait $d || true; "
        "'" SCRIBON_WRITER_HELPER "' once Src '' 'service gone'";
    // Private propagation keeps the tmpfs mounted on /run inside this namespace, so it does not
    // appear on the machine.
    auto [status, out] = RunProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    // A failure with no output means that not even the first helper ran, as when unshare or mount
    // is not permitted. A failure after some output goes on to the checks.
    if (status != 0 && out.empty()) GTEST_SKIP() << "cannot make a private mount namespace here";
    // The socket left by the killed service still chooses the service: 1501,
    // never a silent switch to the per-user store.
    EXPECT_EQ(out, "0\n0\n1501\n");
    auto messages = [](const std::string& dir) {
        std::vector<std::u16string> found;
        StoreAdmin::Open(dir, OpenMode::kReadOnly)->QueryEntries({}, [&](const Entry& e) {
            found.push_back(e.message);
            return true;
        });
        return found;
    };
    // With XDG_STATE_HOME unset, the per-user store lies under HOME. Each store holds exactly its
    // own entry, so the call that returned 1501 wrote to neither.
    EXPECT_EQ(messages(home + "/.local/state/scribon"), std::vector<std::u16string>{u"per-user store"});
    EXPECT_EQ(messages(systemStore), std::vector<std::u16string>{u"system service"});
}

}  // namespace

namespace {

// Under systemd the service takes the socket it is given (LISTEN_FDS).
TEST_F(ServiceTest, TakesTheSocketSystemdGivesIt) {
    const char* activate = "/usr/bin/systemd-socket-activate";
    if (access(activate, X_OK) != 0) GTEST_SKIP() << "needs systemd-socket-activate (package systemd)";
    // The fixture's service has to leave the store first, because the activated one is given the
    // same directory.
    ASSERT_EQ(daemon_->Stop(), 0);
    const std::string passed = root_ + "/passed.sock";
    // systemd-socket-activate listens itself and becomes the service through exec when the first
    // connection arrives. The pid therefore stays the same, and the signal and exit status below
    // are the service's own.
    Child service = Spawn({activate, "--seqpacket", "--listen=" + passed, SCRIBON_EVENTLOGD, "--store", store_},
                          root_ + "/activated.log");
    fclose(service.out);
    // Waits for the socket file instead of trying to connect, since a trial connection would
    // already start the service.
    for (int i = 0; i < 1000 && !fs::exists(passed); ++i) std::this_thread::sleep_for(10ms);
    setenv("SCRIBON_EVENTLOG_SOCKET", passed.c_str(), 1);
    // The first connection starts the service on the passed socket.
    EXPECT_EQ(Log(u"Src", u"through the passed socket", u"MyLog"), 0);
    EXPECT_EQ(Log(u"Src", u"again", u"MyLog"), 0);
    kill(service.pid, SIGTERM);
    int status = 0;
    waitpid(service.pid, &status, 0);
    // SIGTERM must end the service as cleanly with a passed socket as with one it has bound
    // itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, u"through the passed socket");
}

}  // namespace
