// scribon-eventlog forward: ships the store's entries to a syslog collector.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace scribon::eventlog::forward {

// The CA certificates relps:// checks the collector against without --ca.
inline constexpr const char* kDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";

// Exit statuses of a run without --follow besides 0, 1 (failure) and 2 (usage).
inline constexpr int kExitEntriesRemoved = 3;    // entries were removed before they were forwarded
inline constexpr int kExitEntriesTruncated = 4;  // entries were cut to fit the transport

struct ForwardOptions {
    std::string to;
    std::vector<std::string> logs;
    std::vector<std::string> sources;
    std::string cursorFile;
    bool follow = false;
    std::string caFile, certFile, keyFile;
    std::vector<std::string> peerNames;
    int timeoutSeconds = 30;
    std::size_t maxDatagramBytes = 0;  // 0: the transport's own limit
    std::size_t batchEntries = 4000;
};

// Usage errors (a contradictory command line) are std::invalid_argument;
// failures that end the run are other exceptions. Returns the exit status.
int RunForward(const std::string& directory, const ForwardOptions& options);

}  // namespace scribon::eventlog::forward
