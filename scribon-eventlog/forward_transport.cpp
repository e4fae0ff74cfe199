/*
 * Carries formatted messages to the collector over RELP, TCP, UDP or a local socket.
 * ParseDestination turns the --to URL into a Destination, and MakeTransport picks the class for
 * its scheme. Each transport connects on the first Send; Confirm then establishes what the
 * protocol can tell about delivery, and Reset drops the connection. Failures to reach the
 * collector throw TransportError. After a failed TCP Send or Confirm the caller has to call Reset
 * before it sends again, since the buffer and socket are left as they were.
 */
#include "forward_transport.h"

#include <fcntl.h>
// librelp.h declares C functions without extern "C".
extern "C" {
#include <librelp.h>
}
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace scribon::eventlog::forward {
namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t kMaxUdpPayload = 65507;

// Only digits, as getaddrinfo would also take service names. Five digits at most keeps std::stol
// in range; 0 and 65536 fail the last test.
bool ValidPort(const std::string& port) {
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::stol(port);
    return n >= 1 && n <= 65535;
}

int64_t MonotonicMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string SystemError(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// A socket connected to host:port, the addresses tried in order. A stop
// signal ends the wait for a collector that does not answer.
int ConnectInet(const Destination& d, int type, int timeoutSeconds, volatile int* stop) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    struct addrinfo* found = nullptr;
    int rc = ::getaddrinfo(d.host.c_str(), d.port.c_str(), &hints, &found);
    if (rc != 0) throw TransportError("cannot resolve " + d.host + ": " + ::gai_strerror(rc));
    std::string lastError = "no address";
    int fd = -1;
    for (auto* ai = found; ai && fd < 0; ai = ai->ai_next) {
        // Non-blocking so that connect can be timed with poll, and left so, because WriteAll
        // relies on EAGAIN to notice a full socket.
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            lastError = std::strerror(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // The connection is still being set up. A UDP connect only records the peer address,
            // so it does not wait here.
            if (err == EINPROGRESS) {
                struct pollfd p = {fd, POLLOUT, 0};
                int n;
                for (;;) {
                    // Looked at before each wait, so a signal that interrupts poll with EINTR
                    // leads back to this test. The timeout starts afresh after such an
                    // interruption and for each address.
                    if (stop && *stop) {
                        ::close(fd);
                        ::freeaddrinfo(found);
                        throw TransportError("stopped");
                    }
                    n = ::poll(&p, 1, timeoutSeconds * 1000);
                    if (n >= 0 || errno != EINTR) break;
                }
                // Becoming writable means only that the attempt has ended; SO_ERROR says whether
                // it worked, and overwrites the 0 set here.
                err = n == 0 ? ETIMEDOUT : n < 0 ? errno : 0;
                socklen_t len = sizeof err;
                if (n > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            }
        }
        if (err != 0) {
            lastError = std::strerror(err);
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd < 0) throw TransportError("cannot connect to " + d.url + ": " + lastError);
    return fd;
}

// Writes all of data, waiting at most timeoutSeconds for room.
void WriteAll(int fd, const char* data, std::size_t size, int timeoutSeconds, const std::string& url,
              volatile int* stop) {
    std::size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. send may take only part, so done tracks how far it
        // got.
        ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (stop && *stop) throw TransportError("stopped");
        if (errno == EINTR) continue;
        if (errno != EAGAIN) throw TransportError(SystemError("cannot send to " + url, errno));
        struct pollfd p = {fd, POLLOUT, 0};
        // The limit is on each wait without room, so a slow collector that keeps reading is not
        // cut off.
        int r = ::poll(&p, 1, timeoutSeconds * 1000);
        if (r == 0) throw TransportError("cannot send to " + url + ": no progress for " + std::to_string(timeoutSeconds) + " s");
    }
}

// Syslog over TCP with RFC 6587 octet counting. Nothing acknowledges a
// message; Confirm waits until the collector's TCP has acknowledged every
// byte, so only what its kernel or daemon held unprocessed can be lost.
class TcpTransport : public Transport {
public:
    TcpTransport(Destination d, TransportOptions o) : d_(std::move(d)), o_(std::move(o)) {}
    ~TcpTransport() override { Reset(); }

    void Send(const std::string& message) override {
        if (fd_ < 0) fd_ = ConnectInet(d_, SOCK_STREAM, o_.timeoutSeconds, o_.stop);
        // The length counts bytes and excludes itself and the space: "hello" is framed as "5
        // hello".
        const std::string frame = std::to_string(message.size()) + " ";
        buffer_ += frame;
        buffer_ += message;
        // Small messages are gathered and written once 65,536 bytes are waiting; Confirm sends the
        // remainder.
        if (buffer_.size() >= (1u << 16)) Flush();
    }

    void Confirm() override {
        if (fd_ < 0) return;
        Flush();
        const int64_t deadline = MonotonicMs() + o_.timeoutSeconds * 1000;
        for (;;) {
            CheckPeer();
            int unacked = 0;
            // SIOCOUTQ gives the bytes in the send queue that the peer's TCP has not acknowledged.
            // The loop asks again about every millisecond until it reaches 0, the peer fails, a
            // stop is requested or the deadline passes.
            if (::ioctl(fd_, SIOCOUTQ, &unacked) != 0) throw TransportError(SystemError("cannot query the socket", errno));
            if (unacked == 0) break;
            if (o_.stop && *o_.stop) throw TransportError("stopped");
            if (MonotonicMs() > deadline)
                throw TransportError("the collector " + d_.url + " has not received the last batch within " +
                                     std::to_string(o_.timeoutSeconds) + " s");
            struct timespec pause = {0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        // The peer may have closed between the check in the loop and the queue emptying, so it is
        // checked once more before the batch counts as delivered.
        CheckPeer();
    }

    void Reset() override {
        // Dropping the buffer matters after a failed Flush, which keeps it whole although part may
        // have gone out; a retry then starts with a full frame on a new connection.
        buffer_.clear();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void Flush() {
        WriteAll(fd_, buffer_.data(), buffer_.size(), o_.timeoutSeconds, d_.url, o_.stop);
        buffer_.clear();
    }

    // A reset or closed connection means the collector may not have read everything.
    void CheckPeer() {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) throw TransportError(SystemError("the connection to " + d_.url + " failed", err));
        // POLLRDHUP must be asked for, while POLLHUP and POLLERR are reported regardless. The zero
        // timeout makes poll return at once, and POLLIN alone is no failure.
        struct pollfd p = {fd_, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            throw TransportError("the collector " + d_.url + " closed the connection");
    }

    Destination d_;
    TransportOptions o_;
    int fd_ = -1;
    std::string buffer_;
};

// UDP or a local datagram socket: one message per datagram, no
// acknowledgement of any kind.
class DatagramTransport : public Transport {
public:
    DatagramTransport(Destination d, TransportOptions o) : d_(std::move(d)), o_(std::move(o)) {}
    ~DatagramTransport() override { Reset(); }

    void Send(const std::string& message) override {
        if (fd_ < 0) Connect();
        for (;;) {
            ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
            if (n >= 0) return;
            if (errno == EINTR) continue;
            // The socket is non-blocking, so a full queue shows up here. After the wait the whole
            // datagram is sent again, as a datagram goes out entire or not at all.
            if (errno == EAGAIN || errno == ENOBUFS) {
                struct pollfd p = {fd_, POLLOUT, 0};
                if (::poll(&p, 1, o_.timeoutSeconds * 1000) == 0)
                    throw TransportError("cannot send to " + d_.url + ": no room for " + std::to_string(o_.timeoutSeconds) + " s");
                continue;
            }
            throw TransportError(SystemError("cannot send to " + d_.url, errno));
        }
    }
    void Confirm() override {}
    void Reset() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::size_t MaxMessageBytes() const override {
        if (d_.scheme == Scheme::kUdp) return o_.maxDatagramBytes ? o_.maxDatagramBytes : kMaxUdpPayload;
        // A local datagram may be as long as the socket's send buffer allows.
        int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int size = 0;
        socklen_t len = sizeof size;
        if (probe >= 0) {
            ::getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &size, &len);
            ::close(probe);
        }
        // 1024 bytes are held back from the buffer size: 212992 gives 211968. If the size cannot
        // be read or is tiny, the UDP limit serves instead. A given maximum can only lower the
        // result.
        const std::size_t limit = size > 1024 ? static_cast<std::size_t>(size) - 1024 : kMaxUdpPayload;
        return o_.maxDatagramBytes ? std::min(limit, o_.maxDatagramBytes) : limit;
    }

private:
    void Connect() {
        if (d_.scheme == Scheme::kUdp) {
            fd_ = ConnectInet(d_, SOCK_DGRAM, o_.timeoutSeconds, o_.stop);
            return;
        }
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // The test is >= because the terminating null has to fit as well: with Linux's 108 bytes,
        // the longest path is 107.
        if (d_.path.size() >= sizeof addr.sun_path) throw TransportError("the socket path is too long: " + d_.path);
        std::memcpy(addr.sun_path, d_.path.c_str(), d_.path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw TransportError(SystemError("cannot create a socket", errno));
        if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved because Reset closes the socket, which may change errno.
            const int err = errno;
            Reset();
            if (err == EPROTOTYPE)
                throw TransportError(d_.path + " is a stream socket; only datagram syslog sockets are supported");
            throw TransportError(SystemError("cannot connect to " + d_.path, err));
        }
        // With this set, Send gets EAGAIN when there is no room and can apply the timeout, instead
        // of blocking in send.
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    Destination d_;
    TransportOptions o_;
    int fd_ = -1;
};

// librelp reports errors through callbacks; they are collected here and
// turn the current batch into a failure.
struct RelpErrors {
    // An empty string means no error. Later reports are dropped, so the message names the first
    // thing that went wrong.
    std::string first;
    void Add(const std::string& what) {
        if (first.empty()) first = what;
    }
};
// librelp's generic callback passes no user pointer, so its target has to be global. This allows
// for one RelpTransport at a time: a second would take over the reports, and destroying either
// clears the pointer for both.
RelpErrors* g_relpGenericErrors = nullptr;

void OnRelpError(void* user, char* objinfo, char* errmsg, relpRetVal code) {
    if (user)
        static_cast<RelpErrors*>(user)->Add(std::string(errmsg ? errmsg : "error") + " (" + (objinfo ? objinfo : "") +
                                            ", librelp code " + std::to_string(code) + ")");
}
void OnRelpAuthError(void* user, char* authinfo, char* errmsg, relpRetVal code) {
    if (user)
        static_cast<RelpErrors*>(user)->Add(std::string("the collector's certificate is refused: ") +
                                            (errmsg ? errmsg : "") + " (" + (authinfo ? authinfo : "") +
                                            ", librelp code " + std::to_string(code) + ")");
}
void OnRelpGenericError(char* objinfo, char* errmsg, relpRetVal code) {
    if (g_relpGenericErrors) OnRelpError(g_relpGenericErrors, objinfo, errmsg, code);
}
void RelpDebugIgnored(char*, ...) {}

// RELP through librelp. librelp's client reports no per-message
// acknowledgement, but closing a session waits for the collector's answer
// to every frame sent on it, in order, and reports any error or timeout
// through the callbacks. So each batch is sent on a session of its own and
// is acknowledged when that session closed with no error reported.
class RelpTransport : public Transport {
public:
    // The engine lives as long as the object, while a client exists for one batch. The callbacks
    // are installed before a client is created, so errors from the first connection are caught.
    RelpTransport(Destination d, TransportOptions o) : d_(std::move(d)), o_(std::move(o)) {
        if (relpEngineConstruct(&engine_) != RELP_RET_OK) throw std::runtime_error("cannot start librelp");
        relpEngineSetDbgprint(engine_, RelpDebugIgnored);
        relpEngineSetEnableCmd(engine_, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("syslog")),
                               eRelpCmdState_Required);
        relpEngineSetOnErr(engine_, OnRelpError);
        relpEngineSetOnAuthErr(engine_, OnRelpAuthError);
        relpEngineSetOnGenericErr(engine_, OnRelpGenericError);
        // librelp's waits for answers end as soon as this flag is set.
        if (o_.stop) relpEngineSetShutdownImmdtPtr(engine_, const_cast<int*>(o_.stop));
        g_relpGenericErrors = &errors_;
    }
    ~RelpTransport() override {
        // The session is closed while the engine and errors_ still exist, since closing can call
        // back into them. The global is cleared before the engine goes, and errors_ is destroyed
        // last, after this body.
        Reset();
        g_relpGenericErrors = nullptr;
        relpEngineDestruct(&engine_);
    }

    void Send(const std::string& message) override {
        if (!client_) {
            Connect();
            // Lets librelp cork the socket, so frames share TCP segments.
            relpCltHintBurstBegin(client_);
        }
        relpRetVal rc = relpCltSendSyslog(
            client_, reinterpret_cast<unsigned char*>(const_cast<char*>(message.data())), message.size());
        if (rc != RELP_RET_OK) Fail("cannot send to", rc);
        // An error may have arrived through a callback even though the call itself returned
        // success.
        if (!errors_.first.empty()) Fail("cannot send to", RELP_RET_OK);
    }

    void Confirm() override {
        if (!client_) return;
        relpCltHintBurstEnd(client_);
        // Closing sends "close" and waits for the collector's answers.
        relpEngineCltDestruct(engine_, &client_);
        client_ = nullptr;
        if (!errors_.first.empty()) Fail("the collector did not acknowledge the batch sent to", RELP_RET_OK);
    }

    void Reset() override {
        if (client_) relpEngineCltDestruct(engine_, &client_);
        client_ = nullptr;
        // Cleared after the close, which may itself report errors for a batch already given up.
        errors_.first.clear();
    }

private:
    void Connect() {
        errors_.first.clear();
        if (relpEngineCltConstruct(engine_, &client_) != RELP_RET_OK) {
            client_ = nullptr;
            // Failures of local setup leave as std::runtime_error, here and in Check; failures to
            // reach the collector leave as TransportError through Fail.
            throw std::runtime_error("cannot create a RELP client");
        }
        relpCltSetUsrPtr(client_, &errors_);
        relpCltSetTimeout(client_, static_cast<unsigned>(o_.timeoutSeconds));
        relpCltSetConnTimeout(client_, o_.timeoutSeconds);
        // A window larger than the batch never fills: librelp's close waits
        // only a second for room in a full window before it reports an error.
        relpCltSetWindowSize(client_, static_cast<int>(o_.batchEntries + 1));
        if (d_.scheme == Scheme::kRelps) {
            Check(relpCltEnableTLS(client_), "cannot enable TLS");
            Check(relpCltSetCACert(client_, const_cast<char*>(o_.tls.caFile.c_str())), "cannot use the CA file");
            if (!o_.tls.certFile.empty()) {
                Check(relpCltSetOwnCert(client_, const_cast<char*>(o_.tls.certFile.c_str())), "cannot use the certificate");
                Check(relpCltSetPrivKey(client_, const_cast<char*>(o_.tls.keyFile.c_str())), "cannot use the key");
            }
            // The collector's certificate must be valid and carry one of the names.
            Check(relpCltSetAuthMode(client_, const_cast<char*>("name")), "cannot set the TLS peer check");
            for (const auto& name : o_.tls.peerNames)
                Check(relpCltAddPermittedPeer(client_, const_cast<char*>(name.c_str())), "cannot add the peer name");
        }
        // Family 0 leaves the choice between IPv4 and IPv6 to the address lookup.
        relpRetVal rc = relpCltConnect(client_, 0, reinterpret_cast<unsigned char*>(const_cast<char*>(d_.port.c_str())),
                                       reinterpret_cast<unsigned char*>(const_cast<char*>(d_.host.c_str())));
        if (rc != RELP_RET_OK) Fail("cannot connect to", rc);
    }

    void Check(relpRetVal rc, const char* what) {
        if (rc == RELP_RET_OK) return;
        Reset();
        throw std::runtime_error(std::string(what) + " (librelp code " + std::to_string(rc) + ")");
    }

    [[noreturn]] void Fail(const char* what, relpRetVal rc) {
        // Copied first, because Reset clears errors_. Resetting here means the next Send opens a
        // new session.
        std::string detail = errors_.first;
        if (detail.empty()) detail = "librelp code " + std::to_string(rc);
        Reset();
        throw TransportError(std::string(what) + " " + d_.url + ": " + detail);
    }

    Destination d_;
    TransportOptions o_;
    relpEngine_t* engine_ = nullptr;
    relpClt_t* client_ = nullptr;
    RelpErrors errors_;
};

}  // namespace

Destination ParseDestination(const std::string& url) {
    Destination d;
    d.url = url;
    const auto bad = [&](const std::string& why) {
        return std::invalid_argument("--to " + url + ": " + why +
                                     " (expected relp://HOST:PORT, relps://HOST:PORT, tcp://HOST:PORT, "
                                     "udp://HOST:PORT or unix:PATH)");
    };
    if (url.compare(0, 5, "unix:") == 0) {
        d.scheme = Scheme::kUnix;
        d.path = url.substr(5);
        if (d.path.compare(0, 2, "//") == 0) d.path = d.path.substr(2);
        if (d.path.empty()) throw bad("no socket path");
        return d;
    }
    const auto sep = url.find("://");
    if (sep == std::string::npos) throw bad("no scheme");
    const std::string scheme = url.substr(0, sep);
    if (scheme == "relp") d.scheme = Scheme::kRelp;
    else if (scheme == "relps") d.scheme = Scheme::kRelps;
    else if (scheme == "tcp") d.scheme = Scheme::kTcp;
    else if (scheme == "udp") d.scheme = Scheme::kUdp;
    else throw bad("unknown scheme '" + scheme + "'");
    std::string rest = url.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::size_t colon;
    if (!rest.empty() && rest[0] == '[') {
        // For [::1]:514, close is 4, so host is ::1 and the port starts after the colon at 5.
        const auto close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') throw bad("bad address");
        d.host = rest.substr(1, close - 1);
        colon = close + 1;
    } else {
        // The last colon splits host from port. Of ::1:514 that leaves the host ::1, whose own
        // colons show that brackets are missing.
        colon = rest.rfind(':');
        if (colon == std::string::npos) throw bad("no port");
        d.host = rest.substr(0, colon);
        if (d.host.find(':') != std::string::npos) throw bad("an IPv6 address goes in brackets");
    }
    d.port = rest.substr(colon + 1);
    if (d.host.empty()) throw bad("no host");
    // Refuses characters that would start a path, user part, query or fragment, none of which is
    // supported.
    if (d.host.find_first_of("/@?# ") != std::string::npos) throw bad("bad host");
    if (!ValidPort(d.port)) throw bad("bad port '" + d.port + "'");
    return d;
}

std::unique_ptr<Transport> MakeTransport(const Destination& destination, const TransportOptions& options) {
    switch (destination.scheme) {
        case Scheme::kRelp:
        case Scheme::kRelps:
            return std::make_unique<RelpTransport>(destination, options);
        case Scheme::kTcp:
            return std::make_unique<TcpTransport>(destination, options);
        case Scheme::kUdp:
        case Scheme::kUnix:
            return std::make_unique<DatagramTransport>(destination, options);
    }
    // Reached only if a scheme lacks a case above, such as one added to ParseDestination alone.
    throw std::logic_error("unknown scheme");
}

}  // namespace scribon::eventlog::forward
