// scribon-eventlogd --store DIR --socket PATH: the machine's event-log
// service. Runs in the foreground and reports its own problems on stderr.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service.h"
#include "platform/posix/system_service.h"

namespace {

// Descriptors 0 to 2 are the standard streams, so the first one handed over is 3.
constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

// A socket handed over by systemd (LISTEN_PID, LISTEN_FDS), or -1.
int PassedSocket(std::string& error) {
    // There are two failure values: -1 means nothing was passed and the service binds its own
    // socket, while -2 means something unusable was passed, with the reason in error, and main
    // gives up.
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (!pid || !fds) return -1;
    // The variables are inherited through fork and exec, so a LISTEN_PID naming another process
    // means the descriptors were meant for that one.
    if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Text that is not a number parses as 0 and is refused here just as 2 would be.
    if (std::strtol(fds, nullptr, 10) != 1) {
        error = "expected exactly one socket from the service manager, got LISTEN_FDS=" + std::string(fds);
        return -2;
    }
    int type = 0;
    socklen_t length = sizeof type;
    // This also fails when descriptor 3 is closed or is no socket. The type matters because the
    // loops take each recv as one whole frame, which a stream socket would not keep apart.
    if (::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        error = "the socket from the service manager is not a SOCK_SEQPACKET socket (ListenSequentialPacket=)";
        return -2;
    }
    return kFirstPassedFd;
}

// Leaves gid untouched when it returns false, which covers a failed lookup as well as an unknown
// name.
bool GroupId(const std::string& name, gid_t& gid) {
    if (const group* g = ::getgrnam(name.c_str())) {
        gid = g->gr_gid;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    namespace posix = scribon::platform::posix;
    CLI::App app{"scribon-eventlogd: the machine's event-log service for libscribon"};
    scribon::eventlogd::Options options;
    options.storeDirectory = posix::kSystemStoreDirectory;
    options.socketPath = posix::kSystemSocketPath;
    // Since adm is looked up like a name given by hand, a machine without that group needs
    // --reader-group set, if only to empty.
    std::string readerGroup = "adm", registerGroup;
    app.add_option("--store", options.storeDirectory, "the store's directory")->capture_default_str();
    app.add_option("--socket", options.socketPath, "the socket to listen on (unless one is passed by systemd)")
        ->capture_default_str();
    app.add_option("--reader-group", readerGroup, "the group that may read the store's files (empty: none)")
        ->capture_default_str();
    app.add_option("--register-group", registerGroup,
                   "only root and this group may register new sources and logs (default: every user)");
    app.add_option("--max-logs", options.limits.maxLogs, "the most logs the store may hold (0: no cap)")
        ->capture_default_str()->check(CLI::NonNegativeNumber);
    app.add_option("--max-sources", options.limits.maxSources, "the most sources the store may hold (0: no cap)")
        ->capture_default_str()->check(CLI::NonNegativeNumber);
    app.add_option("--greeting-timeout", options.greetingTimeoutSeconds,
                   "seconds a new connection has to greet before it is closed")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--idle-checkpoint", options.idleCheckpointSeconds,
                   "seconds without writes after which the WAL file is emptied (its space given back)")
        ->capture_default_str()->check(CLI::PositiveNumber);
    // Returns from main on --help or a bad option, before the store or any socket is touched.
    CLI11_PARSE(app, argc, argv);

    std::string error;
    options.listenFd = PassedSocket(error);
    if (options.listenFd == -2) {
        std::fprintf(stderr, "scribon-eventlogd: %s\n", error.c_str());
        return 1;
    }
    // Left unset, the store gets modes 0700 and 0600 instead of 0750 and 0640.
    if (!readerGroup.empty()) {
        gid_t gid;
        if (!GroupId(readerGroup, gid)) {
            std::fprintf(stderr, "scribon-eventlogd: no such group: %s (--reader-group)\n", readerGroup.c_str());
            return 1;
        }
        options.readerGroup = gid;
    }
    if (!registerGroup.empty()) {
        gid_t gid;
        if (!GroupId(registerGroup, gid)) {
            std::fprintf(stderr, "scribon-eventlogd: no such group: %s (--register-group)\n", registerGroup.c_str());
            return 1;
        }
        options.registerGroup = gid;
    }

    // The signals are read from a signalfd by the service's loop.
    sigset_t signals;
    // Blocked before RunService starts any thread, because threads inherit the mask: one left
    // unblocked could take SIGTERM by its default action and end the process before queued writes
    // are committed.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The loops' sends pass MSG_NOSIGNAL already; this covers other writes, such as a report to a
    // stderr whose reader has gone.
    signal(SIGPIPE, SIG_IGN);
    return scribon::eventlogd::RunService(options);
}
