// scribon_bench: throughput and latency of LogInformation in libscribon.so
// for one thread, many threads and many processes, next to raw SQLite doing
// the same work and a plain O_APPEND write(2) of the same record; and, with
// --memory, the resident size over a million calls.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scribon.h"
#include "platform/posix/log_limits.h"
#include "platform/posix/store_admin.h"

namespace {

// Times LogInformation calls and two baselines, each case in a fresh temporary directory, and
// turns the timings into printed rows and pass/fail targets. main picks the throughput, memory or
// clear phase, or the child role when the program has started itself again for the many-process
// case. In the throughput phase, workers warm up and then run TimedLoop, which fills a Sample;
// Combine merges the samples into one Result, which PrintRow and the checks read. UseStore must
// point the process at the case's directory before the first library call. The Verdicts counts
// decide the exit status.
constexpr const char16_t* kSource = u"ScribonBench";
constexpr const char16_t* kLog = u"BenchLog";
// The library cases subtract these calls from the store's total afterwards, so a worker that warms
// up with another count would make the stored-entries check fail.
constexpr int kWarmupCalls = 50;  // per worker, before the clock starts

struct Options {
    // Threads draw from one shared budget of this size. Processes cannot share a counter here, so
    // RunOursProcesses divides it into fixed shares instead.
    int64_t calls = 20000;      // per case, shared by its workers
    double seconds = 5;         // per case, whichever bound comes first
    int threads = 8;
    int processes = 8;
    bool memory = false;        // run the million-call memory phase instead
    bool limitsOnly = false;    // run only the cases of a log at its size limit
    // Zero means the clear phase is off; main tests this before it looks at memory.
    int64_t clearEntries = 0;   // run the clear phase on a log of this many entries instead
    int64_t memoryCalls = 1000000;
    int64_t memoryWarmup = 20000;
    std::vector<int> sizes = {200, SCRIBON_MAX_MESSAGE_UNITS};
};

// Folds seconds and nanoseconds into one 64-bit count, so that times can be subtracted directly: 2
// s and 5 ns become 2000000005.
int64_t ClockNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
// The monotonic clock does not jump when the wall time is set, and on Linux its readings can be
// compared between processes. RunOursProcesses depends on that: it subtracts its own start time
// from end times taken in the children.
int64_t NowNs() { return ClockNs(CLOCK_MONOTONIC); }
// CPU time of the calling thread, user and system.
int64_t ThreadCpuNs() { return ClockNs(CLOCK_THREAD_CPUTIME_ID); }

// Writes back what earlier cases left dirty, so that no case pays for
// another's write-back.
void SettleDisk() { ::sync(); }

// Status 2 keeps a setup error apart from status 1, which means that a target was missed.
[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "scribon_bench: %s\n", what.c_str());
    std::exit(2);
}

[[noreturn]] void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

// A message of the given length: printable, markup-like, not one repeated unit.
std::u16string MakeMessage(int units) {
    // Sizes count UTF-16 units, not bytes or characters. The pattern has 43 units and sizeof / 2 -
    // 1 leaves out its terminating zero, so a message of 200 units is four whole patterns followed
    // by the first 28 units of a fifth.
    static const char16_t kPattern[] = u"<event seq=\"0123456789\">payload \u00e9\u4e2d</event>\n";
    std::u16string text;
    text.reserve(static_cast<std::size_t>(units));
    for (int i = 0; i < units; ++i) text.push_back(kPattern[i % (sizeof kPattern / 2 - 1)]);
    return text;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // the final name is copied out of it afterwards.
    TempDir() {
        char path[] = "/tmp/scribon-bench-XXXXXX";
        if (!::mkdtemp(path)) DieErrno("mkdtemp");
        path_ = path;
    }
    // The error_code overload reports a failed removal through ec instead of throwing, since an
    // exception leaving a destructor would end the program.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same directory a second time, possibly while the other object's case
    // is still using it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// What one worker measured.
struct Sample {
    int64_t calls = 0;
    int64_t failures = 0;
    int32_t lastFailure = 0;
    // Taken when the worker leaves its loop. Combine uses the latest of these as the end of the
    // case.
    int64_t endNs = 0;
    int64_t cpuNs = 0;               // CPU time of the timed calls
    std::vector<int64_t> latencies;  // ns per call
};

// One row of the table. Combine fills the totals and sorts the latencies; the warm-up failures and
// the stored count are set afterwards by the library cases, and stay at their defaults for the
// baselines.
struct Result {
    std::string name;
    int units = 0;
    int64_t calls = 0;
    int64_t failures = 0;        // of the timed calls
    int64_t warmupFailures = 0;  // of the untimed calls before them
    int32_t lastFailure = 0;
    int64_t wallNs = 0;
    int64_t cpuNs = 0;
    int64_t stored = -1;  // entries of the timed calls found in the store afterwards; -1 when not checked
    std::vector<int64_t> latencies;

    // CPU time is summed over the workers, so with several of them this can exceed the wall time
    // divided by the calls.
    double CpuUsPerCall() const { return calls > 0 ? static_cast<double>(cpuNs) / 1e3 / static_cast<double>(calls) : 0; }
    // Overall throughput of the case, not of one worker: 20000 calls in 2.5 s of wall time give
    // 8000 per second, however many workers shared them.
    double Rate() const { return wallNs > 0 ? static_cast<double>(calls) * 1e9 / static_cast<double>(wallNs) : 0; }
    // Nearest-rank percentile in microseconds; latencies must be sorted.
    double PercentileUs(double p) const {
        if (latencies.empty()) return 0;
        // Adding 0.999999 before the cast rounds a fraction up but leaves a whole number alone.
        // With 150 samples, p = 0.99 gives 148.5, then 149.499999, hence rank 149; with 200
        // samples it gives rank 198.
        std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(latencies.size()) + 0.999999);
        // Ranks start at 1 and must stay within the sample count, because rank - 1 is used as the
        // index.
        rank = std::clamp<std::size_t>(rank, 1, latencies.size());
        return static_cast<double>(latencies[rank - 1]) / 1e3;
    }
    // Reads the last element, which is the largest only because Combine has sorted the vector.
    // Code that fills a Result by hand must sort first, as RunClear does.
    double MaxUs() const { return latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1e3; }
};

// Merges the workers' samples. Calls, failures and CPU time are added up, while wall time runs
// from the common start to the end of the slowest worker. Adding the workers' own durations
// instead would hide what running in parallel gains.
Result Combine(std::string name, int units, int64_t startNs, std::vector<Sample>& samples) {
    Result r;
    r.name = std::move(name);
    r.units = units;
    // Starting from startNs keeps the wall time at zero, not negative, when there are no samples.
    int64_t endNs = startNs;
    for (auto& s : samples) {
        r.calls += s.calls;
        r.failures += s.failures;
        r.cpuNs += s.cpuNs;
        // Zero means that the worker had no failure, so it must not replace a code found in an
        // earlier sample.
        if (s.lastFailure) r.lastFailure = s.lastFailure;
        endNs = std::max(endNs, s.endNs);
        r.latencies.insert(r.latencies.end(), s.latencies.begin(), s.latencies.end());
    }
    r.wallNs = endNs - startNs;
    // PercentileUs and MaxUs index into this order.
    std::sort(r.latencies.begin(), r.latencies.end());
    return r;
}

// Calls call() until the shared budget is spent or the deadline passes,
// timing each call. call() returns 0 on success.
template <class Call>
void TimedLoop(Call&& call, std::atomic<int64_t>& budget, int64_t deadlineNs, Sample& out) {
    const int64_t cpu0 = ThreadCpuNs();
    for (;;) {
        // fetch_sub returns the value before the subtraction, so a budget of 3 hands out 3, 2 and
        // 1 and stops at 0: exactly three calls, however many workers compete. Relaxed order is
        // enough because the counter guards no other data.
        if (budget.fetch_sub(1, std::memory_order_relaxed) <= 0) break;
        int64_t t0 = NowNs();
        int32_t rc = call();
        int64_t t1 = NowNs();
        // Stored between the timed spans, so a growing vector does not lengthen a measured
        // latency, though it does count towards wall and CPU time.
        out.latencies.push_back(t1 - t0);
        ++out.calls;
        if (rc != 0) {
            ++out.failures;
            out.lastFailure = rc;
        }
        // The deadline is tested after the call, so a call under way is finished and counted, and
        // a worker that gets a share of the budget makes at least one call even if it starts late.
        if (t1 >= deadlineNs) break;
    }
    out.endNs = NowNs();
    // Covers the whole loop of this thread, including the clock readings and the bookkeeping
    // around the calls.
    out.cpuNs = ThreadCpuNs() - cpu0;
}

// The single form in which the bench log is written by the timed library cases. A nonzero result
// is counted as a failure and kept as its code.
int32_t CallOurs(const std::u16string& message) { return LogInformation(0, 0, 0, kSource, message.c_str(), kLog); }

// Entries written to the bench log of the store at dir, through the store's
// own code: the record numbers given out, which go on counting when the
// log's size limit overwrites its oldest entries.
int64_t StoredEntries(const std::string& dir) {
    try {
        auto c = scribon::platform::posix::StoreAdmin::Open(dir, scribon::platform::posix::OpenMode::kReadOnly);
        // nextRecord is the number the next entry will get, so one less is the count given out so
        // far: after 400 entries it is 401. A store without the bench log yields 0, and one that
        // cannot be read yields -1.
        for (const auto& log : c->Logs())
            if (log.name == kLog) return log.nextRecord - 1;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "scribon_bench: cannot read the store at %s: %s\n", dir.c_str(), e.what());
        return -1;
    }
}

// Changes the environment of the whole process, and child processes inherit it. The cases call it
// before they start their workers, because setenv must not run while another thread may be reading
// the environment.
void UseStore(const std::string& dir) {
    if (::setenv("SCRIBON_EVENTLOG_DIR", dir.c_str(), 1) != 0) DieErrno("setenv");
}

// --- Our library, in threads of this process -----------------------------

// prepare, when given, runs on the fresh store before the workers start.
Result RunOursThreads(const Options& o, int threads, int units,
                      const std::function<void(const std::string&)>& prepare = {}, const std::string& label = {}) {
    TempDir dir;
    UseStore(dir.Path());
    if (prepare) prepare(dir.Path());
    // Runs after prepare, so that the dirty pages left by filling the log are not charged to the
    // timed calls.
    SettleDisk();
    const std::u16string message = MakeMessage(units);
    // Sized in full before the threads start: each worker holds a reference to its own element,
    // and a later growth of the vector would leave those references dangling.
    std::vector<Sample> samples(static_cast<std::size_t>(threads));
    std::atomic<int64_t> budget{o.calls};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int64_t> startNs{0};
    int64_t warmupFailures = 0;
    std::atomic<int64_t> warmupFailed{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Sample& s = samples[static_cast<std::size_t>(t)];
            // An even share plus one, 2501 for 20000 calls and 8 threads. This is an estimate, not
            // a limit: a fast worker may take more of the shared budget, and its vector then
            // grows.
            s.latencies.reserve(static_cast<std::size_t>(o.calls / threads + 1));
            for (int i = 0; i < kWarmupCalls; ++i)
                if (CallOurs(message) != 0) warmupFailed.fetch_add(1);
            // Reported after the warm-up, so the clock starts when the last worker is ready and no
            // warm-up call overlaps a timed one.
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            // Every worker derives its deadline from the shared start time, not from the moment it
            // wakes up, so they all stop at the same point.
            const int64_t deadline = startNs.load() + static_cast<int64_t>(o.seconds * 1e9);
            TimedLoop([&] { return CallOurs(message); }, budget, deadline, s);
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    // Must come before go is set. A worker released earlier could read a start time of 0, compute
    // a deadline long past and stop after a single call.
    startNs.store(NowNs());
    go.store(true, std::memory_order_release);
    for (auto& w : workers) w.join();
    // Read after the joins, when no worker can still add to it.
    warmupFailures = warmupFailed.load();

    std::string name = label.empty() ? "scribon" : label;
    name += threads == 1 ? ", 1 thread" : ", " + std::to_string(threads) + " threads";
    Result r = Combine(name, units, startNs.load(), samples);
    r.warmupFailures = warmupFailures;
    // Takes the successful warm-up calls out of the store's total. With 8 threads, no warm-up
    // failures and 20400 entries, 20400 - 400 leaves 20000 for the timed calls. An unreadable
    // store gives a negative result here, which PrintRow skips and the checks count as a failure.
    r.stored = StoredEntries(dir.Path()) - (static_cast<int64_t>(threads) * kWarmupCalls - warmupFailures);
    return r;
}

// --- Our library, in separate processes ----------------------------------

// Result file of one child: a header, then the latencies.
struct ChildHeader {
    int64_t calls;
    int64_t failures;
    int64_t endNs;
    int64_t cpuNs;
    int32_t lastFailure;
    int32_t warmupFailures;
};

// Runs in a child started by RunOursProcesses: warms up, reports ready on
// readyFd, waits for goFd to close, then runs its share of the calls.
int ChildMain(int units, int64_t calls, int64_t durationNs, int readyFd, int goFd, const char* resultPath) {
    const std::u16string message = MakeMessage(units);
    int32_t warmupFailures = 0;
    for (int i = 0; i < kWarmupCalls; ++i)
        if (CallOurs(message) != 0) ++warmupFailures;
    Sample s;
    s.latencies.reserve(static_cast<std::size_t>(calls));
    char byte = 'R';
    // One byte per child is what the parent counts. It is sent after the message is built, the
    // warm-up is done and the vector is reserved, so none of that falls into the timed part.
    if (::write(readyFd, &byte, 1) != 1) return 3;
    ::close(readyFd);
    while (::read(goFd, &byte, 1) < 0 && errno == EINTR) {
    }
    const int64_t start = NowNs();
    // A budget private to this process; TimedLoop needs an atomic, although just one thread uses
    // this one.
    std::atomic<int64_t> budget{calls};
    TimedLoop([&] { return CallOurs(message); }, budget, start + durationNs, s);

    ChildHeader h{s.calls, s.failures, s.endNs, s.cpuNs, s.lastFailure, warmupFailures};
    std::FILE* f = std::fopen(resultPath, "wb");
    if (!f) return 4;
    bool ok = std::fwrite(&h, sizeof h, 1, f) == 1 &&
              std::fwrite(s.latencies.data(), sizeof(int64_t), s.latencies.size(), f) == s.latencies.size();
    // fclose writes out what is still buffered, so its result matters as much as that of fwrite.
    // It is evaluated first and so runs even when a write has already failed.
    return std::fclose(f) == 0 && ok ? 0 : 5;
}

Result RunOursProcesses(const Options& o, int processes, int units) {
    TempDir dir;
    SettleDisk();
    UseStore(dir.Path());
    int readyPipe[2], goPipe[2];
    // Close-on-exec keeps stray pipe ends out of the children. A child that held on to the write
    // end of goPipe would stop the others from seeing end of file, and they would wait for ever.
    if (::pipe2(readyPipe, O_CLOEXEC) != 0 || ::pipe2(goPipe, O_CLOEXEC) != 0) DieErrno("pipe2");
    // Rounds up, so the case makes at least the requested number of calls when time allows: 20000
    // calls over 8 processes are 2500 each, while 20001 become 2501 each, 20008 in total.
    const int64_t share = (o.calls + processes - 1) / processes;
    const std::string durationNs = std::to_string(static_cast<int64_t>(o.seconds * 1e9));

    std::vector<pid_t> children;
    std::vector<std::string> resultPaths;
    for (int p = 0; p < processes; ++p) {
        resultPaths.push_back(dir.Path() + "/result-" + std::to_string(p));
        // These eight strings must match what main expects: it tests for argc == 8 and reads the
        // fields by position.
        std::vector<std::string> args = {"scribon_bench",
                                         "--child",
                                         std::to_string(units),
                                         std::to_string(share),
                                         durationNs,
                                         std::to_string(readyPipe[1]),
                                         std::to_string(goPipe[0]),
                                         resultPaths.back()};
        pid_t pid = ::fork();
        if (pid < 0) DieErrno("fork");
        if (pid == 0) {
            // Only the child's ends of the two pipes survive the exec.
            ::fcntl(readyPipe[1], F_SETFD, 0);
            ::fcntl(goPipe[0], F_SETFD, 0);
            // Holds pointers into the strings of args, which must stay alive and unchanged until
            // execv has taken them.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/proc/self/exe", argv.data());
            // Reached when execv fails. _Exit skips the exit handlers and stream flushing that
            // belong to the parent, and the parent sees status 127.
            std::_Exit(127);
        }
        children.push_back(pid);
    }
    ::close(readyPipe[1]);
    ::close(goPipe[0]);
    int readyCount = 0;
    char byte;
    // The parent has closed its own write end, so read returns 0 once no child holds one any more.
    // Without that close, a child that died early would leave this loop blocked.
    while (readyCount < processes) {
        ssize_t n = ::read(readyPipe[0], &byte, 1);
        if (n == 1) {
            ++readyCount;
        } else if (n == 0 || errno != EINTR) {
            break;  // a child died before it was ready; its exit status says why
        }
    }
    ::close(readyPipe[0]);
    // Taken just before the go pipe is closed, so the time the children need to wake up counts as
    // part of the case.
    const int64_t startNs = NowNs();
    ::close(goPipe[1]);  // every child's read returns at once

    std::vector<Sample> samples;
    int64_t warmupFailures = 0;
    for (std::size_t p = 0; p < children.size(); ++p) {
        int status = 0;
        while (::waitpid(children[p], &status, 0) < 0 && errno == EINTR) {
        }
        // Checked before the result file is opened, since a child that failed may have left no
        // file or half of one.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            Die("child process " + std::to_string(p) + " failed (status " + std::to_string(status) + ")");
        std::ifstream in(resultPaths[p], std::ios::binary);
        ChildHeader h{};
        in.read(reinterpret_cast<char*>(&h), sizeof h);
        Sample s;
        s.calls = h.calls;
        s.failures = h.failures;
        s.lastFailure = h.lastFailure;
        s.endNs = h.endNs;
        s.cpuNs = h.cpuNs;
        s.latencies.resize(static_cast<std::size_t>(h.calls));
        in.read(reinterpret_cast<char*>(s.latencies.data()), static_cast<std::streamsize>(h.calls * sizeof(int64_t)));
        // One test covers both reads: a missing file or a short header leaves the stream in a
        // failed state, and the second read does not clear it.
        if (!in) Die("short result file from child process " + std::to_string(p));
        warmupFailures += h.warmupFailures;
        samples.push_back(std::move(s));
    }
    Result r = Combine("scribon, " + std::to_string(processes) + " processes", units, startNs, samples);
    r.warmupFailures = warmupFailures;
    // The same correction as in RunOursThreads, with the warm-up failures gathered from the
    // children's headers.
    r.stored = StoredEntries(dir.Path()) - (static_cast<int64_t>(processes) * kWarmupCalls - warmupFailures);
    return r;
}

// --- Baselines -----------------------------------------------------------

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
        Die(std::string("sqlite: ") + sql + ": " + (error ? error : "?"));
}

// The persistent flag tells SQLite that the statement will be kept and run many times. The caller
// must finalize it before closing the connection.
sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        Die(std::string("sqlite: ") + sql + ": " + sqlite3_errmsg(db));
    return stmt;
}

// One step to the end; false on an error.
bool StepDone(sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    // A statement has to be reset before it can be bound or run again. The reset keeps its
    // bindings, and rc was saved before it, so the outcome of the step is not lost.
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
}

// Raw SQLite doing the work of one call: one connection, WAL,
// synchronous=NORMAL, a transaction with two lookups and one insert of a
// record of the same size.
Result RunSqliteBaseline(const Options& o, int units) {
    TempDir dir;
    SettleDisk();
    const std::string path = dir.Path() + "/baseline.db";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
        Die("cannot open " + path);
    // WAL is a property of the database file, so it is set before the tables are created and the
    // statements prepared.
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=NORMAL");
    Exec(db,
         "CREATE TABLE logs(id INTEGER PRIMARY KEY, name_key BLOB NOT NULL UNIQUE);"
         "CREATE TABLE sources(id INTEGER PRIMARY KEY, name_key BLOB NOT NULL UNIQUE, log_id INTEGER NOT NULL);"
         "CREATE TABLE entries(id INTEGER PRIMARY KEY, log_id INTEGER NOT NULL, time_us INTEGER NOT NULL,"
         " source BLOB NOT NULL, message BLOB NOT NULL);"
         "INSERT INTO logs(name_key) VALUES(CAST('BENCHLOG' AS BLOB));"
         "INSERT INTO sources(name_key, log_id) VALUES(CAST('SCRIBONBENCH' AS BLOB), 1);");
    sqlite3_stmt* findLog = Prepare(db, "SELECT id FROM logs WHERE name_key = ?1");
    sqlite3_stmt* findSource = Prepare(db, "SELECT log_id FROM sources WHERE name_key = ?1");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO entries(log_id, time_us, source, message) VALUES(?1, ?2, ?3, ?4)");
    sqlite3_stmt* begin = Prepare(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* commit = Prepare(db, "COMMIT");
    const std::u16string message = MakeMessage(units);
    const std::u16string source = kSource;

    // The two lookups cost their time, but their results are dropped and the log id is bound as 1,
    // the id of the single row inserted above.
    auto call = [&]() -> int32_t {
        // IMMEDIATE takes the write lock at the start. If this step fails no transaction is open,
        // so there is nothing to roll back.
        if (!StepDone(begin)) return 1;
        sqlite3_bind_blob(findLog, 1, "BENCHLOG", 8, SQLITE_STATIC);
        sqlite3_bind_blob(findSource, 1, "SCRIBONBENCH", 12, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 1, 1);
        sqlite3_bind_int64(insert, 2, NowNs() / 1000);
        // Lengths are in bytes, two per UTF-16 unit. SQLITE_STATIC lets SQLite read the buffer in
        // place, which holds here because source and message outlive the statements.
        sqlite3_bind_blob(insert, 3, source.data(), static_cast<int>(source.size() * 2), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 4, message.data(), static_cast<int>(message.size() * 2), SQLITE_STATIC);
        bool ok = StepDone(findLog) && StepDone(findSource) && StepDone(insert) && StepDone(commit);
        // A transaction left open after a failed step would make the next BEGIN fail too, turning
        // one error into a run of them.
        if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ok ? 0 : 1;
    };
    for (int i = 0; i < kWarmupCalls; ++i) call();
    std::vector<Sample> samples(1);
    samples[0].latencies.reserve(static_cast<std::size_t>(o.calls));
    std::atomic<int64_t> budget{o.calls};
    const int64_t start = NowNs();
    TimedLoop(call, budget, start + static_cast<int64_t>(o.seconds * 1e9), samples[0]);
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    for (sqlite3_stmt* s : {findLog, findSource, insert, begin, commit}) sqlite3_finalize(s);
    sqlite3_close(db);
    return Combine("raw SQLite", units, start, samples);
}

// A plain append of the same record to a file: one write(2) per call.
Result RunAppendBaseline(const Options& o, int units) {
    TempDir dir;
    SettleDisk();
    const std::string path = dir.Path() + "/baseline.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) DieErrno("open " + path);
    const std::u16string message = MakeMessage(units);
    const std::u16string source = kSource;
    // Kept outside the lambda so that its buffer is reused, and building a record does not usually
    // allocate memory.
    std::string record;
    auto call = [&]() -> int32_t {
        // Header, source and message, built per call as a logger would.
        record.clear();
        char header[64];
        int n = std::snprintf(header, sizeof header, "%" PRId64 " %d ", NowNs() / 1000, static_cast<int>(::getpid()));
        record.append(header, static_cast<std::size_t>(n));
        record.append(reinterpret_cast<const char*>(source.data()), source.size() * 2);
        record.append(reinterpret_cast<const char*>(message.data()), message.size() * 2);
        record.push_back('\n');
        // A partial write counts as a failure and is not continued, which keeps the case at one
        // system call per record.
        return ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size()) ? 0 : 1;
    };
    for (int i = 0; i < kWarmupCalls; ++i) call();
    std::vector<Sample> samples(1);
    samples[0].latencies.reserve(static_cast<std::size_t>(o.calls));
    std::atomic<int64_t> budget{o.calls};
    const int64_t start = NowNs();
    TimedLoop(call, budget, start + static_cast<int64_t>(o.seconds * 1e9), samples[0]);
    ::close(fd);
    return Combine("O_APPEND write(2)", units, start, samples);
}

// --- Report --------------------------------------------------------------

void PrintHeader() {
    std::printf("%-28s %6s %8s %5s %6s %9s %8s %8s %9s %9s\n", "case", "units", "calls", "fail", "secs", "calls/s",
                "cpu us", "p50 us", "p99 us", "max us");
    std::printf("%s\n", std::string(106, '-').c_str());
}

// Failures shown include those of the warm-up, but the stored count is compared with the timed
// calls alone. A negative count means unchecked or unreadable and prints no note.
void PrintRow(const Result& r) {
    std::printf("%-28s %6d %8" PRId64 " %5" PRId64 " %6.2f %9.0f %8.1f %8.1f %9.1f %9.1f", r.name.c_str(), r.units,
                r.calls, r.failures + r.warmupFailures, static_cast<double>(r.wallNs) / 1e9, r.Rate(), r.CpuUsPerCall(),
                r.PercentileUs(0.50), r.PercentileUs(0.99), r.MaxUs());
    if (r.lastFailure) std::printf("  (last failure %d)", r.lastFailure);
    if (r.stored >= 0 && r.stored != r.calls - r.failures)
        std::printf("  (store holds %" PRId64 " of %" PRId64 " entries)", r.stored, r.calls - r.failures);
    std::printf("\n");
    std::fflush(stdout);
}

struct Verdicts {
    int passed = 0;
    int failed = 0;
    // Prints the verdict at once and counts it. The callers turn the two counters into the summary
    // line and the exit status.
    void Check(bool ok, const std::string& text) {
        std::printf("  %-4s  %s\n", ok ? "PASS" : "FAIL", text.c_str());
        (ok ? passed : failed)++;
    }
};

// The format may use up to three conversions, all for doubles; arguments it does not use are
// ignored. An integer conversion here would be undefined behaviour. Text beyond 255 characters is
// cut off.
std::string Format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

// --- A log at its size limit ----------------------------------------------

constexpr int64_t kLimitBytes = 1024 * 1024;

// Fills the bench log to its limit (when atLimit; otherwise gives it room
// for far more) with as many entries as the limited log holds, so that both
// cases write into stores of the same shape.
void PrepareLimitedLog(const std::string& dir, int units, bool atLimit) {
    using namespace scribon::platform::posix;
    const std::u16string message = MakeMessage(units);
    // The store is fresh, so this first write brings the bench log into being before its limits
    // are changed.
    if (CallOurs(message) != 0) Die("cannot write the bench log");
    auto store = StoreAdmin::Open(dir, OpenMode::kReadWrite);
    // The roomy case gets 64 MiB. The default 20000 calls of 200 units carry 8,000,000 bytes of
    // text, so it stays well clear of its limit while it is timed.
    store->SetLogLimits(kLog, {atLimit ? kLimitBytes : 64 * kLimitBytes, kRetentionOverwriteAsNeeded});
    // Asks the store for its own figure on each use. The fill loop aims a little below the limit,
    // because deletion may hold usage under it and waiting for the full size might not end.
    auto used = [&] {
        for (const auto& log : store->Logs())
            if (log.name == kLog) return log.usedBytes;
        return int64_t{0};
    };
    // Past the limit by a few batches of deletion, so that the timed calls
    // delete as they append from the first.
    while (used() < kLimitBytes - 4 * TrimHeadroomBytes(kLimitBytes))
        for (int i = 0; i < 100; ++i)
            if (CallOurs(message) != 0) Die("cannot fill the bench log");
    for (int i = 0; i < 200; ++i)
        if (CallOurs(message) != 0) Die("cannot fill the bench log");
}

struct LimitCases {
    Result belowOne, atOne, belowMany, atMany;
};

// Runs each pair back to back, below the limit first, with the same units and thread count, so
// that the limit is the one setting that differs within a pair.
LimitCases RunLimitCases(const Options& o, int units) {
    LimitCases c;
    auto below = [units](const std::string& dir) { PrepareLimitedLog(dir, units, false); };
    auto at = [units](const std::string& dir) { PrepareLimitedLog(dir, units, true); };
    c.belowOne = RunOursThreads(o, 1, units, below, "below its limit");
    // The store also holds the entries written by PrepareLimitedLog, which the warm-up correction
    // does not know about. Marking the count as unchecked keeps PrintRow from reporting a false
    // mismatch.
    c.belowOne.stored = -1;
    PrintRow(c.belowOne);
    c.atOne = RunOursThreads(o, 1, units, at, "at its limit");
    c.atOne.stored = -1;
    PrintRow(c.atOne);
    c.belowMany = RunOursThreads(o, o.threads, units, below, "below its limit");
    c.belowMany.stored = -1;
    PrintRow(c.belowMany);
    c.atMany = RunOursThreads(o, o.threads, units, at, "at its limit");
    c.atMany.stored = -1;
    PrintRow(c.atMany);
    return c;
}

void CheckLimitCases(Verdicts& v, const LimitCases& c) {
    const std::string size = std::to_string(c.atOne.units) + " units";
    for (const auto* pair : {&c.atOne, &c.atMany}) {
        // The address tells which pair this is, so that one thread is compared with one thread and
        // many with many.
        const Result& below = pair == &c.atOne ? c.belowOne : c.belowMany;
        const double ratio = pair->Rate() / below.Rate();
        v.Check(ratio >= 0.9, pair->name + ", " + size +
                                  Format(": %.2fx the same log below its limit (target >= 0.90x)", ratio));
        const int64_t failures = pair->failures + pair->warmupFailures;
        v.Check(failures == 0, pair->name + ", " + size + ": " + std::to_string(failures) + " failures (target 0)");
    }
    v.Check(c.atMany.MaxUs() < 50000, c.atMany.name + ", " + size +
                                          Format(": worst call %.1f ms (target < 50 ms)", c.atMany.MaxUs() / 1e3));
}

// Concurrent threads of one process share write transactions, so they must
// gain; processes take the store in turn, so they must lose little.
void CheckConcurrent(Verdicts& v, const Result& r, const Result& one, double target) {
    const double ratio = r.Rate() / one.Rate();
    v.Check(ratio >= target, r.name + ", " + std::to_string(r.units) + " units: " +
                                 Format("%.2fx our 1-thread throughput (target >= %.2fx)", ratio, target));
    // Stricter than PrintRow: a store that could not be read has a negative count, which cannot
    // equal the number of successful calls, so the check fails.
    const bool allStored = r.stored == r.calls - r.failures;
    const int64_t failures = r.failures + r.warmupFailures;
    v.Check(failures == 0 && allStored,
            r.name + ", " + std::to_string(r.units) + " units: " + std::to_string(failures) + " failures" +
                (allStored ? "" : ", entries missing from the store") + " (target 0)");
    v.Check(r.MaxUs() < 50000, r.name + ", " + std::to_string(r.units) + " units: " +
                                   Format("worst call %.1f ms (target < 50 ms)", r.MaxUs() / 1e3));
}

int RunThroughput(const Options& o) {
    std::printf("scribon_bench: up to %" PRId64 " calls or %.1f s per case, %d warm-up calls per worker\n\n", o.calls,
                o.seconds, kWarmupCalls);
    PrintHeader();
    struct PerSize {
        Result sqlite, append, one, threads, processes;
    };
    std::vector<PerSize> all;
    std::vector<LimitCases> limits;
    // With limitsOnly the list is empty, so the loops over sizes do nothing and the limit cases
    // alone are printed and judged.
    const std::vector<int> sizes = o.limitsOnly ? std::vector<int>{} : o.sizes;
    for (int units : sizes) {
        PerSize p;
        p.sqlite = RunSqliteBaseline(o, units);
        PrintRow(p.sqlite);
        p.append = RunAppendBaseline(o, units);
        PrintRow(p.append);
        p.one = RunOursThreads(o, 1, units);
        PrintRow(p.one);
        p.threads = RunOursThreads(o, o.threads, units);
        PrintRow(p.threads);
        p.processes = RunOursProcesses(o, o.processes, units);
        PrintRow(p.processes);
        all.push_back(std::move(p));
    }
    // Uses 200 units whatever sizes were asked for.
    limits.push_back(RunLimitCases(o, 200));

    std::printf("\nratios (throughput)\n");
    for (const auto& p : all) {
        std::printf("  %5d units: 1 thread / raw SQLite %.2fx   1 thread / write(2) %.3fx   %d threads / 1 thread %.2fx"
                    "   %d processes / 1 thread %.2fx\n",
                    p.one.units, p.one.Rate() / p.sqlite.Rate(), p.one.Rate() / p.append.Rate(), o.threads,
                    p.threads.Rate() / p.one.Rate(), o.processes, p.processes.Rate() / p.one.Rate());
    }

    for (const auto& c : limits)
        std::printf("  %5d units: at its limit / below it %.2fx with 1 thread, %.2fx with %d threads\n", c.atOne.units,
                    c.atOne.Rate() / c.belowOne.Rate(), c.atMany.Rate() / c.belowMany.Rate(), o.threads);

    std::printf("\ntargets\n");
    // Judged after the last case has run, so the verdicts stand together below the table. A
    // default run makes 21 checks: 5 for the limit cases and 8 for each of the two sizes.
    Verdicts v;
    for (const auto& c : limits) CheckLimitCases(v, c);
    for (const auto& p : all) {
        const double ratio = p.one.Rate() / p.sqlite.Rate();
        v.Check(ratio >= 0.6, "scribon, 1 thread, " + std::to_string(p.one.units) + " units: " +
                                  Format("%.2fx raw SQLite (target >= 0.60x)", ratio));
        const int64_t failures = p.one.failures + p.one.warmupFailures;
        v.Check(failures == 0 && p.one.stored == p.one.calls,
                "scribon, 1 thread, " + std::to_string(p.one.units) + " units: " + std::to_string(failures) +
                    " failures (target 0)");
        CheckConcurrent(v, p.threads, p.one, 2.0);
        CheckConcurrent(v, p.processes, p.one, 0.9);
    }
    std::printf("\n%d passed, %d failed\n", v.passed, v.failed);
    return v.failed == 0 ? 0 : 1;
}

// --- Memory --------------------------------------------------------------

int64_t ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
    Die("no VmRSS in /proc/self/status");
}

int RunMemory(const Options& o) {
    constexpr int kUnits = 200;
    constexpr int64_t kAllowedGrowthKiB = 1024;
    TempDir dir;
    UseStore(dir.Path());
    const std::u16string message = MakeMessage(kUnits);
    int64_t failures = 0;
    int32_t lastFailure = 0;
    // Keeps no latencies on purpose: a million of them at 8 bytes each would add about 8 MB, far
    // beyond the 1024 KiB of growth allowed. Failures of the warm-up are counted here as well.
    auto run = [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
            int32_t rc = CallOurs(message);
            if (rc != 0) {
                ++failures;
                lastFailure = rc;
            }
        }
    };
    std::printf("scribon_bench --memory: %" PRId64 " warm-up calls, then %" PRId64 " calls of %d units, 1 thread\n\n",
                o.memoryWarmup, o.memoryCalls, kUnits);
    run(o.memoryWarmup);
    // Measured after the warm-up, so that caches and buffers filled by the first calls do not look
    // like growth.
    const int64_t before = ResidentKiB();
    std::printf("%12s %10s %10s %10s\n", "calls", "VmRSS KiB", "growth", "calls/s");
    std::printf("%12d %10" PRId64 " %10d %10s\n", 0, before, 0, "");
    // Ten rows for a count that divides evenly. The lower bound of 1 keeps the loop moving when
    // fewer than 10 calls are asked for; 25 calls give steps of 2 and a last step of 1.
    const int64_t step = std::max<int64_t>(o.memoryCalls / 10, 1);
    int64_t done = 0;
    const int64_t start = NowNs();
    int64_t last = start;
    while (done < o.memoryCalls) {
        const int64_t n = std::min(step, o.memoryCalls - done);
        run(n);
        done += n;
        const int64_t now = NowNs();
        const int64_t rss = ResidentKiB();
        std::printf("%12" PRId64 " %10" PRId64 " %+10" PRId64 " %10.0f\n", done, rss, rss - before,
                    static_cast<double>(n) * 1e9 / static_cast<double>(now - last));
        std::fflush(stdout);
        last = now;
    }
    // Read before StoredEntries opens the store, so the memory that needs is not counted as growth
    // of the logging calls.
    const int64_t after = ResidentKiB();
    const double secs = static_cast<double>(NowNs() - start) / 1e9;
    const int64_t stored = StoredEntries(dir.Path());
    std::printf("\n%" PRId64 " calls in %.1f s, %" PRId64 " failures", done, secs, failures);
    if (lastFailure) std::printf(" (last %d)", lastFailure);
    std::printf(", %" PRId64 " entries in the store\n", stored);
    std::printf("VmRSS after warm-up %" PRId64 " KiB, after %" PRId64 " calls %" PRId64 " KiB: growth %+" PRId64
                " KiB (%.3f bytes per call)\n\ntargets\n",
                before, done, after, after - before, static_cast<double>(after - before) * 1024.0 / static_cast<double>(done));
    Verdicts v;
    v.Check(after - before <= kAllowedGrowthKiB,
            "memory growth " + std::to_string(after - before) + " KiB over " + std::to_string(done) +
                " calls (target <= " + std::to_string(kAllowedGrowthKiB) + " KiB)");
    // Counts record numbers given out, so the target holds even if the log has overwritten its
    // oldest entries by then.
    v.Check(failures == 0 && stored == o.memoryWarmup + done, std::to_string(failures) + " failures (target 0)");
    std::printf("\n%d passed, %d failed\n", v.passed, v.failed);
    return v.failed == 0 ? 0 : 1;
}

// --- Clearing a large log while a writer writes ---------------------------

int64_t FileBytes(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<int64_t>(size);
}

int RunClear(const Options& o) {
    using namespace scribon::platform::posix;
    constexpr int kUnits = 200;
    TempDir dir;
    UseStore(dir.Path());
    const std::u16string message = MakeMessage(kUnits);
    std::printf("scribon_bench --clear: a log of %" PRId64 " entries of %d units cleared while a writer writes to"
                " another log\n\n", o.clearEntries, kUnits);
    {
        // Filled through the store's own append, 10 limits' worth over the default.
        auto store = StoreAdmin::Open(dir.Path(), OpenMode::kReadWrite);
        if (CallOurs(message) != 0) Die("cannot write the bench log");
        // Raises the limit to just under 4 GiB, so that filling does not overwrite old entries;
        // ClearLog would then remove fewer than the target below expects.
        store->SetLogLimits(kLog, {0xFFFFFFFF, kRetentionOverwriteAsNeeded});
        const int64_t start = NowNs();
        // Starts at 1 because the call above has already written the first entry: for 5 entries
        // the loop adds 4.
        for (int64_t i = 1; i < o.clearEntries; ++i) store->AppendEntry(kSource, message);
        std::printf("filled in %.1f s\n", static_cast<double>(NowNs() - start) / 1e9);
    }
    SettleDisk();
    const std::string db = dir.Path() + "/eventlog.db";
    const int64_t before = FileBytes(db);

    std::atomic<bool> stop{false};
    Sample writer;
    std::thread other([&] {
        const int64_t cpu0 = ThreadCpuNs();
        while (!stop.load()) {
            const int64_t t0 = NowNs();
            // Writes to another log of the same store, so its delays come from sharing the store
            // with the clearing and not from losing its own entries.
            const int32_t rc = LogInformation(0, 0, 0, u"OtherSource", message.c_str(), u"OtherLog");
            writer.latencies.push_back(NowNs() - t0);
            ++writer.calls;
            if (rc != 0) {
                ++writer.failures;
                writer.lastFailure = rc;
            }
        }
        writer.cpuNs = ThreadCpuNs() - cpu0;
    });
    // Let the writer reach its steady pace first.
    while (writer.calls < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int64_t removed = 0;
    // The clearing time includes opening the store and letting go of it again.
    const int64_t start = NowNs();
    {
        auto store = StoreAdmin::Open(dir.Path(), OpenMode::kReadWrite);
        removed = store->ClearLog(kLog);
    }
    const int64_t clearNs = NowNs() - start;
    stop.store(true);
    // The latencies are sorted and moved below, which must wait until the writer has stopped
    // adding to them.
    other.join();
    const int64_t after = FileBytes(db);
    std::sort(writer.latencies.begin(), writer.latencies.end());
    Result r;
    // Borrows the percentile methods of Result; its other fields stay at their defaults and are
    // not read.
    r.latencies = std::move(writer.latencies);
    std::printf("cleared %" PRId64 " entries in %.2f s; file %.1f MiB before, %.1f MiB after\n", removed,
                static_cast<double>(clearNs) / 1e9, static_cast<double>(before) / 1048576.0,
                static_cast<double>(after) / 1048576.0);
    std::printf("the other writer meanwhile: %" PRId64 " calls, %" PRId64 " failures, p50 %.1f us, p99 %.1f us,"
                " worst %.1f ms\n\ntargets\n",
                writer.calls, writer.failures, r.PercentileUs(0.5), r.PercentileUs(0.99), r.MaxUs() / 1e3);
    Verdicts v;
    v.Check(removed == o.clearEntries, "entries removed " + std::to_string(removed) + " (target " +
                                           std::to_string(o.clearEntries) + ")");
    v.Check(writer.failures == 0, "the other writer's failures: " + std::to_string(writer.failures) + " (target 0)");
    v.Check(r.MaxUs() < 50000, Format("the other writer's worst call %.1f ms (target < 50 ms)", r.MaxUs() / 1e3));
    // Allows a tenth of the old size plus 4 MiB, since the file keeps its structure and the other
    // log's entries: a file of 500 MiB must end up below 54 MiB.
    v.Check(after < before / 10 + 4 * 1048576,
            Format("file after clearing %.1f MiB of %.1f MiB (target: the space given back)",
                   static_cast<double>(after) / 1048576.0, static_cast<double>(before) / 1048576.0));
    std::printf("\n%d passed, %d failed\n", v.passed, v.failed);
    return v.failed == 0 ? 0 : 1;
}

// --- Command line --------------------------------------------------------

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: scribon_bench [--calls N] [--seconds S] [--threads N] [--processes N] [--sizes A,B]\n"
                 "       scribon_bench --memory [--memory-calls N]\n"
                 "       scribon_bench --clear N   (clears a log of N entries while another log is written)\n"
                 "       scribon_bench --limits [--calls N] [--seconds S] [--threads N]   (only a log at its size limit)\n"
                 "Default: every case with up to 20000 calls or 5 s each; --memory: RSS over 1,000,000 calls.\n"
                 "Exit status 0 when every target passes, 1 when one fails, 2 on a setup error.\n");
    std::exit(2);
}

// Accepts a decimal number that fills the whole text and is at least min; "20x" or a value too
// large for 64 bits ends in Usage. errno is cleared first because strtoll sets it on overflow but
// does not reset it on success.
int64_t ParseCount(const char* text, int64_t min) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno || !end || *end || v < min) Usage();
    return v;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the index of the loop, so the value is not read as an option of its own on the
        // next turn.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage();
            return argv[++i];
        };
        if (a == "--calls") {
            o.calls = ParseCount(value(), 1);
        } else if (a == "--seconds") {
            char* end = nullptr;
            o.seconds = std::strtod(value(), &end);
            // Written as a negation so that a NaN, for which every comparison is false, is refused
            // along with zero and negative numbers.
            if (!end || *end || !(o.seconds > 0)) Usage();
        } else if (a == "--threads") {
            o.threads = static_cast<int>(ParseCount(value(), 1));
        } else if (a == "--processes") {
            o.processes = static_cast<int>(ParseCount(value(), 1));
        } else if (a == "--sizes") {
            // The given list replaces the default sizes instead of adding to them.
            o.sizes.clear();
            std::string list = value();
            // For "200,400" the first comma is at 3 and gives 200. From 4 no comma is found, so
            // min turns npos into the length 7 and gives 400; pos becomes 8 and the loop ends.
            for (std::size_t pos = 0; pos <= list.size();) {
                std::size_t comma = std::min(list.find(',', pos), list.size());
                o.sizes.push_back(static_cast<int>(ParseCount(list.substr(pos, comma - pos).c_str(), 0)));
                pos = comma + 1;
            }
        } else if (a == "--clear") {
            o.clearEntries = ParseCount(value(), 1);
        } else if (a == "--limits") {
            o.limitsOnly = true;
        } else if (a == "--memory") {
            o.memory = true;
        } else if (a == "--memory-calls") {
            o.memoryCalls = ParseCount(value(), 1);
        } else {
            Usage();
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before ParseOptions, which does not know --child and would end in Usage.
    if (argc == 8 && std::strcmp(argv[1], "--child") == 0)
        return ChildMain(static_cast<int>(ParseCount(argv[2], 0)), ParseCount(argv[3], 0), ParseCount(argv[4], 0),
                         static_cast<int>(ParseCount(argv[5], 0)), static_cast<int>(ParseCount(argv[6], 0)), argv[7]);
    const Options o = ParseOptions(argc, argv);
    // Clearing takes precedence over --memory when both are given.
    if (o.clearEntries > 0) return RunClear(o);
    return o.memory ? RunMemory(o) : RunThroughput(o);
}
