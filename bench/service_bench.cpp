// scribon_service_bench: LogInformation through scribon-eventlogd against the
// embedded store and against syslog(3) to a private rsyslogd, all in one run
// so that the ratios compare like with like. Run it with
// scripts/bench-service.sh, which gives it a private mount namespace where
// /dev/log is the private rsyslogd's socket.
//   scribon_service_bench --daemon PATH [--log-socket PATH] [--rsyslogd PATH] [--seconds S] [--units N]
//   scribon_service_bench --daemon PATH --memory ENTRIES
// Exit status: 0 when every target passes, 1 when one fails, 2 on an error.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/store_admin.h"
#include "scribon.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Forks writer processes that log in a loop, then prints their throughput, latencies and failures
// as Markdown tables. main starts the daemon on a temporary store and calls RunCase for each
// setup; the children report through pipes and the parent merges their figures into one Result.
// The library calls are the same for the embedded store and the service: environment variables set
// before the fork choose between them, so each setenv and unsetenv must come before its RunCase.
// Acknowledged service calls are then compared with the stored record numbers, and missing
// entries, failed calls or missed goals decide the exit status.
std::string g_root;  // removed on the way out, whatever happens
// Lets Die tell the main process from a forked child, which must not delete the directory the
// others still use.
pid_t g_mainPid = 0;

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "scribon_service_bench: %s\n", why.c_str());
    std::error_code ignored;
    if (!g_root.empty() && getpid() == g_mainPid) fs::remove_all(g_root, ignored);
    std::exit(2);
}

// Returns right after the fork without knowing whether exec worked, so callers follow it with
// WaitFor. The first argument must be a path, since execv does not search PATH.
pid_t Start(const std::vector<std::string>& args, const std::string& errorFile) {
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
        // The setting survives exec, so a server also ends when Die exits the benchmark without
        // calling Stop.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int err = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (err >= 0) dup2(err, 2);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        _exit(127);
    }
    return pid;
}

// Tests readiness by really connecting, because a socket file can exist with nobody listening. The
// type must match the server's socket or connect fails.
bool Connectable(const std::string& path, int type) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Tries up to 1000 times with 10 ms pauses, so a server gets about 10 s before the run is given
// up.
void WaitFor(const std::function<bool()>& ready, const std::string& what) {
    for (int i = 0; i < 1000; ++i) {
        if (ready()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die(what + " did not start");
}

// Waiting after the signal reaps the server and ensures it no longer uses its files when the
// directory is removed.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Skips the six characters of the label; strtol then passes over the blanks and stops before the
// unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 when the process or the line is gone.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

enum class Target { kEmbedded, kService, kSyslog };

struct Result {
    long calls = 0;
    long failures = 0;
    double seconds = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
    // Failed calls count too: 24,000 calls in 3 s give 8,000 per second, whatever they returned.
    double PerSecond() const { return calls / seconds; }
};

// Sent as raw bytes, which works because both ends are forks of one program with the same layout.
// The header goes first since its samples field tells the parent how many doubles follow.
struct ChildReport {
    long calls;
    long failures;
    double max;
    int samples;
};

// Bounds a report to 4096 * 8 = 32,768 bytes plus the header, which fits in Linux's default 64 KiB
// pipe, so a writer can finish before the parent gets round to reading it.
constexpr int kSamplesPerChild = 4096;

// processes each call for the given time; the clock starts when all are ready.
Result RunCase(Target target, int processes, double seconds, int units, const std::u16string& log) {
    const std::u16string message(static_cast<std::size_t>(units), u'm');
    const std::string utf8(static_cast<std::size_t>(units), 'm');
    const std::u16string source = log + u" Writer";  // one source per log: a source writes to one log
    // A starting gate: no byte is ever written to it. All children block reading it, and closing
    // the last write end releases them together.
    int go[2];
    if (pipe(go) != 0) Die("pipe");
    std::vector<pid_t> children;
    // One pipe per writer: reports are larger than what a pipe writes atomically.
    std::vector<int> reportFds;
    for (int p = 0; p < processes; ++p) {
        int reports[2];
        if (pipe(reports) != 0) Die("pipe");
        pid_t pid = fork();
        if (pid < 0) Die("fork");
        if (pid == 0) {
            // A child that kept its copy of the write end would hold the gate shut, and the read
            // below would never see end of file.
            close(go[1]);
            close(reports[0]);
            for (int fd : reportFds) close(fd);
            // Setup is paid for before timing: LOG_NDELAY connects at once, and the warm-up call
            // registers the source and log. It runs after the fork because the library's
            // connection is not used by a forked child.
            if (target == Target::kSyslog) openlog("scribon-bench", LOG_NDELAY | LOG_PID, LOG_USER);
            else if (int32_t rc = LogInformation(0, 0, 0, source.c_str(), u"warm-up", log.c_str()); rc != 0) {
                std::fprintf(stderr, "scribon_service_bench: the first call failed with %d\n", static_cast<int>(rc));
                _exit(3);
            }
            char byte;
            if (read(go[0], &byte, 1) != 0) _exit(4);  // released when the parent closes its end
            std::vector<double> samples;
            samples.reserve(kSamplesPerChild);
            ChildReport report{0, 0, 0, 0};
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            for (auto now = Clock::now(); now < end;) {
                // One clock reading ends a call and starts the next, so the bookkeeping between
                // two calls is counted in the later one.
                const auto before = now;
                // syslog returns nothing, so the failure count stays 0 for this target.
                if (target == Target::kSyslog) syslog(LOG_INFO, "%s", utf8.c_str());
                else report.failures += LogInformation(0, 0, 0, source.c_str(), message.c_str(), log.c_str()) != 0;
                now = Clock::now();
                const double us = std::chrono::duration<double, std::micro>(now - before).count();
                report.max = std::max(report.max, us);
                // Once full, the buffer works as a ring holding the latest 4096 calls: with
                // report.calls at 5000, slot 904 is overwritten. The maximum above still covers
                // every call.
                if (samples.size() < kSamplesPerChild) samples.push_back(us);
                else samples[static_cast<std::size_t>(report.calls) % kSamplesPerChild] = us;
                ++report.calls;
            }
            report.samples = static_cast<int>(samples.size());
            if (write(reports[1], &report, sizeof report) != sizeof report) _exit(5);
            if (write(reports[1], samples.data(), samples.size() * sizeof(double)) < 0) _exit(5);
            _exit(0);
        }
        children.push_back(pid);
        // With the parent's copy closed, a writer that dies makes the read below return end of
        // file instead of blocking forever.
        close(reports[1]);
        reportFds.push_back(reports[0]);
    }
    close(go[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all warmed up and waiting
    const auto start = Clock::now();
    close(go[1]);
    Result result;
    std::vector<double> samples;
    for (int p = 0; p < processes; ++p) {
        const int fd = reportFds[static_cast<std::size_t>(p)];
        ChildReport report;
        // Blocks until this writer has finished its run. A short read means it died first; the
        // status printed is the raw wait status, so exit code 3 appears as 768.
        if (read(fd, &report, sizeof report) != sizeof report) {
            int status = 0;
            waitpid(children[static_cast<std::size_t>(p)], &status, 0);
            Die("a writer process failed (status " + std::to_string(status) + ")");
        }
        std::vector<double> mine(static_cast<std::size_t>(report.samples));
        std::size_t want = mine.size() * sizeof(double), got = 0;
        // A pipe read may return fewer bytes than asked for, so the samples are collected piece by
        // piece.
        while (got < want) {
            ssize_t n = read(fd, reinterpret_cast<char*>(mine.data()) + got, want - got);
            if (n <= 0) Die("a writer process failed");
            got += static_cast<std::size_t>(n);
        }
        samples.insert(samples.end(), mine.begin(), mine.end());
        result.calls += report.calls;
        result.failures += report.failures;
        result.max = std::max(result.max, report.max);
        close(fd);
    }
    // Measured up to the last report rather than taken from the requested time, since a call begun
    // just before the deadline still runs to its end and is counted.
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a writer process exited with " + std::to_string(status));
    }
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        // Percentiles are read by index from the pooled, sorted samples: with 4096 of them, p50 is
        // element 2048 and p99 is element 4055.
        result.p50 = samples[samples.size() / 2];
        result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
    return result;
}

// Entries written to the log: its record numbers, which keep counting when
// the log's size limit overwrites its oldest entries.
long StoredEntries(const std::string& store, const std::u16string& log) {
    // Opens the store read-only, as the service is still running on it. Numbering starts at 1, so
    // a next record of 1 means 0 entries; an unknown log also gives 0.
    for (const auto& l : scribon::platform::posix::StoreAdmin::Open(store, scribon::platform::posix::OpenMode::kReadOnly)->Logs())
        if (l.name == log) return static_cast<long>(l.nextRecord - 1);
    return 0;
}

// The columns must stay in the order of the table header that main prints.
void Print(const char* what, int units, const Result& r) {
    std::printf("| %s | %d | %ld | %.0f | %.1f | %.1f | %.0f | %ld |\n", what, units, r.calls, r.PerSecond(), r.p50, r.p99,
                r.max, r.failures);
}

}  // namespace

int main(int argc, char** argv) {
    std::string daemon, rsyslogd = "/usr/sbin/rsyslogd", logSocket;
    double seconds = 3;
    int units = 200;
    long memoryEntries = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advances the loop's own index, so the value just taken is not parsed again as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--daemon") daemon = next();
        else if (a == "--rsyslogd") rsyslogd = next();
        else if (a == "--log-socket") logSocket = next();
        else if (a == "--seconds") seconds = std::stod(next());
        else if (a == "--units") units = std::stoi(next());
        else if (a == "--memory") memoryEntries = std::stol(next());
        else Die("unknown argument " + a);
    }
    if (daemon.empty()) Die("usage: scribon_service_bench --daemon PATH [--rsyslogd PATH] [--seconds S] [--units N] [--memory N]");

    char pattern[] = "/tmp/scribon-service-bench-XXXXXX";
    if (!mkdtemp(pattern)) Die("mkdtemp");
    const std::string root = pattern;
    // Set only once the directory exists, so an earlier Die has nothing to remove.
    g_root = root;
    g_mainPid = getpid();
    const std::string store = root + "/service-store", socketPath = root + "/eventlog.sock";
    pid_t service = Start({daemon, "--store", store, "--socket", socketPath}, root + "/daemon.log");
    WaitFor([&] { return Connectable(socketPath, SOCK_SEQPACKET); }, "scribon-eventlogd");
    int failed = 0;

    if (memoryEntries > 0) {
        // 8 writers until the service holds the entries; its resident size
        // after warm-up and at the end.
        setenv("SCRIBON_EVENTLOG_SOCKET", socketPath.c_str(), 1);
        // Brings the service to its working size before the baseline is read; these entries are
        // not counted in written.
        RunCase(Target::kService, 8, 2, units, u"Memory");
        const long warm = ResidentKiB(service);
        long written = 0, failures = 0;
        std::printf("| entries | VmRSS KiB |\n|---|---|\n| %ld | %ld |\n", StoredEntries(store, u"Memory"), warm);
        // Runs whole 10 s rounds, so the total usually ends somewhat above the requested number.
        while (written < memoryEntries) {
            Result r = RunCase(Target::kService, 8, 10, units, u"Memory");
            written += r.calls;
            failures += r.failures;
            std::printf("| %ld | %ld |\n", StoredEntries(store, u"Memory"), ResidentKiB(service));
            std::fflush(stdout);
        }
        const long end = ResidentKiB(service);
        std::printf("failures: %ld; VmRSS after warm-up %ld KiB, at the end %ld KiB\n", failures, warm, end);
        Stop(service);
        fs::remove_all(root);
        // Memory may grow by less than half: from 20,000 KiB after warm-up, the end must be below
        // 30,000 KiB.
        return failures == 0 && end < warm * 3 / 2 ? 0 : 1;
    }

    // syslog(3) goes to /dev/log: only when it leads to the private rsyslogd
    // started here (scripts/bench-service.sh links it in a private namespace).
    pid_t rsyslog = -1;
    std::error_code ignored;
    // Compares the link's text as it stands, without resolving it. If /dev/log is no link, the
    // result is an empty path, which cannot equal the non-empty socket path.
    const bool privateLog = !logSocket.empty() && fs::read_symlink("/dev/log", ignored) == logSocket;
    if (privateLog) {
        const std::string conf = root + "/rsyslog.conf";
        fs::create_directories(root + "/rsyslog-work");
        // The temporary stream closes at the end of the statement, so the file is complete before
        // rsyslogd reads it. Rate limiting is turned off so that messages are not discarded under
        // load.
        std::ofstream(conf) << "global(workDirectory=\"" << root << "/rsyslog-work\")\n"
                            << "module(load=\"imuxsock\" SysSock.Name=\"" << logSocket
                            << "\" SysSock.RateLimit.Interval=\"0\" SysSock.FlowControl=\"on\")\n"
                            << "*.* action(type=\"omfile\" file=\"" << root << "/syslog.out\")\n";
        // With -n rsyslogd stays in the foreground, so the pid returned here is the one Stop must
        // signal.
        rsyslog = Start({rsyslogd, "-n", "-f", conf, "-i", root + "/rsyslogd.pid"}, root + "/rsyslogd.log");
        WaitFor([&] { return Connectable(logSocket, SOCK_DGRAM); }, "rsyslogd");
    }

    std::printf("| case | units | calls | calls/s | p50 us | p99 us | max us | failures |\n|---|---|---|---|---|---|---|---|\n");
    const std::string embeddedDir = root + "/embedded-store";
    // The socket variable takes precedence over the directory variable, so it must be unset for
    // the embedded case.
    unsetenv("SCRIBON_EVENTLOG_SOCKET");
    setenv("SCRIBON_EVENTLOG_DIR", embeddedDir.c_str(), 1);
    Result embedded = RunCase(Target::kEmbedded, 1, seconds, units, u"Embedded");
    Print("embedded store, 1 process x 1 thread", units, embedded);
    unsetenv("SCRIBON_EVENTLOG_DIR");
    setenv("SCRIBON_EVENTLOG_SOCKET", socketPath.c_str(), 1);
    // Each case has its own log, so its record numbers count that case alone. The goals below use
    // positions 1 and 2 as the 8 and 64 process cases.
    struct ServiceCase {
        int processes;
        std::u16string log;
        Result result;
    } cases[] = {{1, u"Bench1", {}}, {8, u"Bench8", {}}, {64, u"Bench64", {}}};
    for (auto& c : cases) {
        c.result = RunCase(Target::kService, c.processes, seconds, units, c.log);
        std::string what = "service, " + std::to_string(c.processes) + (c.processes == 1 ? " process" : " processes") +
                           " x 1 thread";
        Print(what.c_str(), units, c.result);
        // Every call that returned 0 wrote its entry (plus each process's warm-up).
        const long stored = StoredEntries(store, c.log);
        // For example, 24,000 calls with 2 failures from 8 processes must leave 24,000 - 2 + 8 =
        // 24,006 entries.
        const long expected = c.result.calls - c.result.failures + c.processes;
        if (stored != expected) {
            std::printf("  MISSING: %ld entries written, %ld acknowledged\n", stored, expected);
            ++failed;
        }
        failed += c.result.failures != 0;
    }
    Result syslog8, syslog64;
    if (privateLog) {
        syslog8 = RunCase(Target::kSyslog, 8, seconds, units, {});
        Print("syslog(3) to a private rsyslogd, 8 processes", units, syslog8);
        syslog64 = RunCase(Target::kSyslog, 64, seconds, units, {});
        Print("syslog(3) to a private rsyslogd, 64 processes", units, syslog64);
        Stop(rsyslog);
    } else {
        std::printf("syslog(3) cases skipped: /dev/log does not lead to --log-socket (run scripts/bench-service.sh)\n");
    }
    // Read before Stop, because the /proc entry disappears with the process.
    const long serviceRss = ResidentKiB(service);
    Stop(service);

    std::printf("\n| target | measured | |\n|---|---|---|\n");
    // A lower bound is met by equality, an upper bound is not: a ratio of exactly 3 passes, a
    // worst call of exactly 10,000 us fails. Each miss adds one to failed and so changes the exit
    // status.
    auto check = [&](const char* what, double measured, double goal, bool atLeast) {
        bool ok = atLeast ? measured >= goal : measured < goal;
        std::printf("| %s | %.2f | %s |\n", what, measured, ok ? "met" : "**missed**");
        failed += !ok;
    };
    check("8 processes >= 3x embedded 1 thread (ratio)", cases[1].result.PerSecond() / embedded.PerSecond(), 3, true);
    if (privateLog) {
        check("8 processes >= 0.6x syslog(3) (ratio)", cases[1].result.PerSecond() / syslog8.PerSecond(), 0.6, true);
        check("64 processes >= 0.8x syslog(3) (ratio)", cases[2].result.PerSecond() / syslog64.PerSecond(), 0.8, true);
    }
    check("worst call at 8 processes < 10 ms (us)", cases[1].result.max, 10000, false);
    std::printf("service VmRSS at the end: %ld KiB\n", serviceRss);
    fs::remove_all(root);
    return failed == 0 ? 0 : 1;
}
