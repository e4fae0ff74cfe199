// Where forwarded messages go: a RELP collector (acknowledged), syslog over
// TCP (RFC 6587 octet counting) or UDP, or a local syslog socket.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace scribon::eventlog::forward {

enum class Scheme { kRelp, kRelps, kTcp, kUdp, kUnix };

struct Destination {
    Scheme scheme = Scheme::kRelp;
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string path;  // unix only
    std::string url;   // as given
};

// Throws std::invalid_argument naming what is wrong.
Destination ParseDestination(const std::string& url);

struct TlsOptions {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::vector<std::string> peerNames;  // names the collector's certificate must carry
};

struct TransportOptions {
    TlsOptions tls;
    int timeoutSeconds = 30;
    // udp and unix: the largest datagram; 0 for the transport's own limit
    // (65,507 bytes for UDP over IPv4, the socket buffer's for unix).
    std::size_t maxDatagramBytes = 0;
    // The most messages sent between two Confirm calls.
    std::size_t batchEntries = 4000;
    // Set (by a signal handler) to give up waiting at once; may be null.
    volatile int* stop = nullptr;
};

// A failure to deliver; the batch is sent again later.
struct TransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Queues or sends one message, connecting first when needed.
    virtual void Send(const std::string& message) = 0;
    // Returns once everything sent since the last Confirm is delivered as
    // far as the transport can tell; throws TransportError otherwise.
    virtual void Confirm() = 0;
    // Drops the connection (after a failure, or to stop).
    virtual void Reset() = 0;
    // The largest message the transport carries whole; 0 for no limit.
    virtual std::size_t MaxMessageBytes() const { return 0; }
};

std::unique_ptr<Transport> MakeTransport(const Destination& destination, const TransportOptions& options);

}  // namespace scribon::eventlog::forward
