// scribon-eventlogd: owns the store and serves the library's four operations
// to every local process over one SOCK_SEQPACKET socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/posix/store.h"

namespace scribon::eventlogd {

struct Options {
    std::string storeDirectory;
    std::string socketPath;  // bound by the service unless a socket is given
    int listenFd = -1;       // a listening socket handed over (systemd), or -1
    std::optional<gid_t> readerGroup;    // may read the store's files
    std::optional<gid_t> registerGroup;  // unset: every user may register sources and logs
    platform::posix::RegistrationLimits limits{1000, 10000};
    int greetingTimeoutSeconds = 10;     // a connection that never says hello is closed
    int idleCheckpointSeconds = 5;       // without writes that long, the WAL file is emptied
};

// Runs until SIGTERM or SIGINT (which the caller has blocked); then answers
// what it has taken in and returns 0. Returns 1 when it cannot start.
int RunService(const Options& options);

}  // namespace scribon::eventlogd
