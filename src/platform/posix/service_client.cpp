// The library's side of scribon-eventlogd: each operation is one request and
// its answer, sent on the caller's thread. Connections are kept between calls
// per process (never used by a forked child, nor after the process changed
// its effective user, since the service takes the writer from the socket).
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/posix/event_logs.h"
#include "platform/posix/mutex_guard.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/service_protocol.h"
#include "platform/posix/spin.h"

namespace scribon::platform::posix::service {

namespace {

namespace proto = protocol;

// Bounds every wait on the service: a commit waits at most 10 s for the
// store's lock, so an answer that takes longer is not coming.
constexpr int kTimeoutSeconds = 30;
// How long a write whose answer was lost (the service died) is sent again
// while the service comes back (systemd restarts it within a second or two).
constexpr auto kResendFor = std::chrono::seconds(10);
constexpr std::size_t kMaxIdle = 64;

struct Connection {
    ~Connection() {
        if (fd >= 0) ::close(fd);
    }
    int fd = -1;
    pid_t processId = 0;
    uid_t effectiveUser = 0;
    std::string path;
    uint32_t nextId = 1;
    // Names this connection's writes, so that one sent again after a lost
    // answer is recognised (see service_protocol.h).
    std::string writerId;
    uint64_t nextSequence = 1;
};

// Unique rather than secret: from the kernel's generator when it is ready,
// else from the process, the time and a counter.
std::string NewWriterId() {
    std::string id(protocol::kWriterIdBytes, '\0');
    if (::getrandom(id.data(), id.size(), GRND_NONBLOCK) == static_cast<ssize_t>(id.size())) return id;
    static std::atomic<uint64_t> counter{0};
    const uint64_t parts[2] = {
        (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1),
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    std::memcpy(id.data(), parts, sizeof parts);
    return id;
}

[[noreturn]] void NotAnswering(const std::string& path, const std::string& why) {
    Fail(kErrorEventLogCantStart, "the event log service is not running (" + path + "): " + why);
}

class Pool {
public:
    static Pool& Instance() {
        // Never destroyed: calls may run while the process exits.
        alignas(Pool) static unsigned char storage[sizeof(Pool)];
        static Pool* pool = new (storage) Pool;
        return *pool;
    }

    std::unique_ptr<Connection> Acquire(const std::string& path) {
        std::vector<std::unique_ptr<Connection>> stale;
        std::unique_ptr<Connection> found;
        const pid_t pid = ::getpid();
        const uid_t euid = ::geteuid();
        {
            MutexGuard guard(mutex_);
            // Here rather than when made (at load), so that a process that
            // never uses the service holds nothing of it; Release then
            // never allocates.
            if (idle_.capacity() == 0) idle_.reserve(kMaxIdle);
            for (std::size_t i = idle_.size(); i-- > 0 && !found;) {
                Connection& c = *idle_[i];
                if (c.processId != pid || c.effectiveUser != euid) {
                    // Closing a forked child's copy leaves the parent's connection alone.
                    stale.push_back(std::move(idle_[i]));
                    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                } else if (c.path == path) {
                    found = std::move(idle_[i]);
                    idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        return found;
    }

    void Release(std::unique_ptr<Connection> c) {
        MutexGuard guard(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

private:
    Pool() {
        pthread_mutex_init(&mutex_, nullptr);
        // A child must not inherit the mutex held by a thread it lacks.
        pthread_atfork([] { pthread_mutex_lock(&Instance().mutex_); },
                       [] { pthread_mutex_unlock(&Instance().mutex_); },
                       [] { pthread_mutex_unlock(&Instance().mutex_); });
    }
    pthread_mutex_t mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

ssize_t SendFrame(int fd, const std::string& frame) {
    ssize_t n;
    do n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t ReceiveFrame(int fd, unsigned char* buffer, std::size_t size) {
    ssize_t n;
    do n = ::recv(fd, buffer, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

// Waking a thread that sleeps for its answer costs tens of microseconds,
// as much as the service takes for a quick call. Where there are processors
// to spare, the caller waits for the answer awake up to kSpin, but only while
// answers came that fast lately (under load they take far longer, and spinning
// callers would take the processors from the service).
constexpr auto kSpin = std::chrono::microseconds(150);
std::atomic<int64_t> g_answerNanos{0};  // how long answers took lately, a moving average

ssize_t ReceiveAnswer(int fd, unsigned char* buffer, std::size_t size) {
    if (!ProcessorsToSpare()) return ReceiveFrame(fd, buffer, size);
    using std::chrono::nanoseconds;
    const auto start = std::chrono::steady_clock::now();
    auto noted = [start](ssize_t n) {
        const int64_t took = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - start).count();
        const int64_t average = g_answerNanos.load(std::memory_order_relaxed);
        g_answerNanos.store(average + (took - average) / 8, std::memory_order_relaxed);
        return n;
    };
    if (g_answerNanos.load(std::memory_order_relaxed) < std::chrono::duration_cast<nanoseconds>(kSpin).count()) {
        const auto until = start + kSpin;
        for (;;) {
            ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return noted(n);
            if (std::chrono::steady_clock::now() >= until) break;
            ::sched_yield();  // a thread woken on this processor runs at once
        }
    }
    return noted(ReceiveFrame(fd, buffer, size));
}

std::unique_ptr<Connection> Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        Fail(kErrorEventLogCantStart, "the event log service's socket path is too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());

    auto c = std::make_unique<Connection>();
    c->path = path;
    c->fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
        int err = errno;
        Fail(err == ENOMEM || err == ENOBUFS ? kErrorNotEnoughMemory : kErrorEventLogCantStart,
             std::string("cannot create a socket: ") + std::strerror(err));
    }
    // Bounds connect (a full backlog), send and every wait for an answer.
    timeval timeout{kTimeoutSeconds, 0};
    ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int rc;
    do rc = ::connect(c->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        if (err == EACCES || err == EPERM)
            Fail(kErrorAccessDenied, "this user may not connect to the event log service at " + path);
        NotAnswering(path, std::strerror(err));
    }

    if (SendFrame(c->fd, proto::EncodeHello(proto::Hello{})) < 0) NotAnswering(path, std::strerror(errno));
    unsigned char buffer[64];
    ssize_t n = ReceiveFrame(c->fd, buffer, sizeof buffer);
    if (n < 0) NotAnswering(path, errno == EAGAIN ? "no answer to the greeting" : std::strerror(errno));
    if (n == 0) NotAnswering(path, "it closed the connection");
    proto::HelloReply reply;
    if (!proto::DecodeHelloReply(buffer, static_cast<std::size_t>(n), reply))
        Fail(kErrorRevisionMismatch, "the program at " + path + " is not a Scribon event log service");
    if (reply.code != 0 || reply.version < proto::kMinVersion || reply.version > proto::kMaxVersion)
        Fail(reply.code == 0 ? kErrorRevisionMismatch : reply.code,
             "the event log service at " + path + " speaks protocol versions " + std::to_string(reply.minVersion) +
                 " to " + std::to_string(reply.maxVersion) + ", this library " + std::to_string(proto::kMinVersion) +
                 " to " + std::to_string(proto::kMaxVersion));
    c->processId = ::getpid();
    c->effectiveUser = ::geteuid();
    c->writerId = NewWriterId();
    return c;
}

// A new connection for a write being sent again, tried until the deadline.
std::unique_ptr<Connection> Reconnect(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        try {
            return Connect(path);
        } catch (const EventLogError& e) {
            if (e.Code() != kErrorEventLogCantStart) throw;
            if (std::chrono::steady_clock::now() >= deadline)
                NotAnswering(path, "it stopped before answering and did not come back within 10 s (the entry may or"
                                   " may not be stored)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// One request and its answer. A kept connection that the service closed
// meanwhile (it was restarted) is replaced: nothing was delivered on it.
// A write whose answer is lost because the service stopped is sent again,
// with the same writer id and sequence, once the service is back (for up to
// 10 s): the service stores it only if it had not committed it, so the call
// returns 0 with its entry stored once, or fails with nothing stored. A
// lookup or registration whose answer is lost fails with 1501 at once.
proto::Reply Call(const std::string& path, proto::Request request) {
    Pool& pool = Pool::Instance();
    std::unique_ptr<Connection> c = pool.Acquire(path);
    bool fresh = !c;
    if (fresh) c = Connect(path);
    const bool mayResend = request.kind == proto::Kind::kWriteEntry;
    if (mayResend) {
        request.writerId = c->writerId;
        request.sequence = c->nextSequence++;
    }
    bool resending = false;
    std::chrono::steady_clock::time_point deadline;
    auto resend = [&] {
        if (!resending) deadline = std::chrono::steady_clock::now() + kResendFor;
        resending = true;
        c = Reconnect(path, deadline);
        fresh = true;
    };
    unsigned char buffer[64];
    ssize_t n;
    for (;;) {
        request.id = c->nextId++;
        if (SendFrame(c->fd, proto::EncodeRequest(request)) < 0) {
            int err = errno;
            const bool closed = err == EPIPE || err == ECONNRESET || err == ENOTCONN;
            if (closed && resending) {
                resend();
                continue;
            }
            if (closed && !fresh) {
                c = Connect(path);
                fresh = true;
                continue;
            }
            NotAnswering(path, err == EAGAIN ? "it did not take the request in time" : std::strerror(err));
        }
        n = ReceiveAnswer(c->fd, buffer, sizeof buffer);
        if (n > 0) break;
        const int err = errno;
        // No answer in time: the service is there but stuck; not sent again.
        if (n < 0 && err == EAGAIN)
            NotAnswering(path, std::string("no answer in time") + (mayResend ? " (the entry may or may not be stored)" : ""));
        if (!mayResend)
            NotAnswering(path, n == 0 ? "it closed the connection before answering" : std::strerror(err));
        resend();
    }
    proto::Reply reply;
    if (!proto::DecodeReply(buffer, static_cast<std::size_t>(n), reply) || reply.id != request.id)
        Fail(kErrorInternalError, "the event log service sent an answer this library cannot read");
    pool.Release(std::move(c));
    if (reply.code != 0) Fail(reply.code, "the event log service refused the call with code " + std::to_string(reply.code));
    return reply;
}

// Names this process has seen exist, as the caller spelled them, and the log
// the running call of each thread named. A call whose names were all seen
// goes straight to WriteEntry with the log it named; the service decides
// again inside the entry's transaction, so a stale "yes" (a log removed
// meanwhile, another service) ends as the call would have ended anyway.
// Kept per thread id in a map rather than in thread-local storage, which
// would tie the library to the dynamic loader.
class Seen {
public:
    static Seen& Instance() {
        // Never destroyed: calls may run while the process exits.
        alignas(Seen) static unsigned char storage[sizeof(Seen)];
        static Seen* seen = new (storage) Seen;
        return *seen;
    }
    bool Has(bool log, const std::u16string& name) {
        MutexGuard guard(mutex_);
        return names_[log].count(name) != 0;
    }
    void Add(bool log, const std::u16string& name) {
        MutexGuard guard(mutex_);
        if (names_[log].size() >= kMaxNames) names_[log].clear();
        names_[log].insert(name);
    }
    void BeginCall(const std::u16string& logName) {
        MutexGuard guard(mutex_);
        if (calls_.size() >= kMaxCalls) calls_.clear();  // threads that ended leave theirs
        calls_[pthread_self()] = logName;
    }
    // The log the running call named; false outside a call.
    bool TakeCall(std::u16string& logName) {
        MutexGuard guard(mutex_);
        auto it = calls_.find(pthread_self());
        if (it == calls_.end()) return false;
        logName.swap(it->second);
        calls_.erase(it);
        return true;
    }

private:
    static constexpr std::size_t kMaxNames = 1024;
    static constexpr std::size_t kMaxCalls = 4096;
    Seen() {
        pthread_mutex_init(&mutex_, nullptr);
        pthread_atfork([] { pthread_mutex_lock(&Instance().mutex_); },
                       [] { pthread_mutex_unlock(&Instance().mutex_); },
                       [] { pthread_mutex_unlock(&Instance().mutex_); });
    }
    pthread_mutex_t mutex_;
    std::unordered_set<std::u16string> names_[2];  // [0] sources, [1] logs
    std::unordered_map<pthread_t, std::u16string> calls_;
};

constexpr bool kLog = true, kSource = false;

}  // namespace

// Texts too long for a frame are never valid names nor messages: the
// calls decide them here with the same rules the store applies.
// The writer's first operation of a call: it names the call's log.
void Initialize() {
    Pool::Instance();
    Seen::Instance();
}

bool Exists(const std::string& socketPath, const std::u16string& logName) {
    Seen& seen = Seen::Instance();
    seen.BeginCall(logName);
    if (!proto::FitsName(logName)) return false;
    if (seen.Has(kLog, logName)) return true;
    proto::Request request;
    request.kind = proto::Kind::kExists;
    request.first = logName;
    const bool exists = Call(socketPath, request).value != 0;
    if (exists) seen.Add(kLog, logName);
    return exists;
}

bool SourceExists(const std::string& socketPath, const std::u16string& sourceName) {
    Seen& seen = Seen::Instance();
    if (!proto::FitsName(sourceName)) return false;
    if (seen.Has(kSource, sourceName)) return true;
    proto::Request request;
    request.kind = proto::Kind::kSourceExists;
    request.first = sourceName;
    const bool exists = Call(socketPath, request).value != 0;
    if (exists) seen.Add(kSource, sourceName);
    return exists;
}

void CreateEventSource(const std::string& socketPath, const std::u16string& sourceName, const std::u16string& logName) {
    if (!proto::FitsName(sourceName) || !proto::FitsName(logName)) {
        CheckSourceName(sourceName);
        CheckNewLogName(logName);
    }
    proto::Request request;
    request.kind = proto::Kind::kCreateEventSource;
    request.first = sourceName;
    request.second = logName;
    Call(socketPath, request);
    Seen::Instance().Add(kSource, sourceName);
    Seen::Instance().Add(kLog, logName);
}

void WriteEntry(const std::string& socketPath, const std::u16string& sourceName, const std::u16string& message) {
    Seen& seen = Seen::Instance();
    proto::Request request;
    request.kind = proto::Kind::kWriteEntry;
    // Outside a call of the writer (WriteEntry alone) an unregistered source
    // goes to "Application".
    request.hasLogName = seen.TakeCall(request.logName) && proto::FitsName(request.logName);
    if (!proto::FitsName(sourceName) || !proto::FitsMessage(message)) {
        CheckSourceName(sourceName);
        CheckMessage(message);
    }
    request.first = sourceName;
    request.second = message;
    Call(socketPath, request);
    seen.Add(kSource, sourceName);
    if (request.hasLogName) seen.Add(kLog, request.logName);
}

}  // namespace scribon::platform::posix::service
