// The service's threads: a few loops share the listening socket, each owns
// the clients it accepted and answers their lookups from a connection of its
// own; the committer writes all registrations and entries that arrived
// meanwhile, from every loop, in one transaction and hands the answers back;
// the checkpointer runs SQLite's passive checkpoints, which no commit waits
// for, and asks the committer for the few that hold writers back; the main
// thread waits for SIGTERM.
#include "service.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/posix/log_limits.h"
#include "platform/posix/service_protocol.h"
#include "platform/posix/spin.h"
#include "platform/posix/store_internal.h"  // the complete connection, for WriterConnection

namespace scribon::eventlogd {

namespace {

namespace posix = platform::posix;
namespace proto = platform::posix::protocol;
using Clock = std::chrono::steady_clock;

// Waking a sleeping thread costs tens of microseconds here, as much as a
// commit, and a call crosses several threads. Where there are processors to
// spare, a thread that expects work soon waits for it awake a little while:
// the committer after a commit, a loop while writes of its clients are with
// the committer, and briefly after it answered (the next request usually
// follows). Nothing spins on small machines, nor once the service is idle.
// Each turn of a spin yields the processor: a woken thread that shares it
// (the committer, say) runs at once instead of after the spinner's slice.
struct SpinTimes {
    std::chrono::microseconds committer{0}, loopBusy{0}, loopAnswered{0};
};
SpinTimes ChooseSpinTimes() {
    if (!posix::ProcessorsToSpare()) return {};
    using std::chrono::microseconds;
    return {microseconds(100), microseconds(200), microseconds(50)};
}
const SpinTimes kSpin = ChooseSpinTimes();

void Report(const std::string& message) { std::fprintf(stderr, "scribon-eventlogd: %s\n", message.c_str()); }

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class Loop;

// What the service creates belongs to it and to the reader group.
posix::StoreOptions CreateOptions(const Options& options);
std::unique_ptr<posix::StoreConnection> OpenStore(const Options& options) {
    return posix::StoreConnection::Open(options.storeDirectory, posix::OpenMode::kReadWrite, CreateOptions(options));
}

// The committer's connection. Its WAL is never cut back when it starts
// over: that cut (tens of MiB freed on the commit that starts the WAL again)
// held that commit's callers for ~10 ms. The restarting checkpoints bound
// the file instead (kWalSizeLimitBytes is above anything they let it reach),
// and a truncating one empties it once writes stop for a while.
class WriterConnection : public posix::StoreConnection {
public:
    static constexpr int64_t kWalSizeLimitBytes = 128ll << 20;

    static std::unique_ptr<posix::StoreConnection> Open(const Options& options, const posix::StoreOptions& create) {
        std::unique_ptr<WriterConnection> c(new WriterConnection());
        c->OpenStore(options.storeDirectory, posix::OpenMode::kReadWrite, create);
        c->Exec(("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimitBytes)).c_str());
        return c;
    }
};

posix::StoreOptions CreateOptions(const Options& options) {
    posix::StoreOptions create;
    create.fileMode = options.readerGroup ? 0640 : 0600;
    create.directoryMode = options.readerGroup ? 0750 : 0700;
    if (options.readerGroup) create.group = *options.readerGroup;
    return create;
}

// The committer's connection: no checkpoints in its commits, and the records
// that let a write sent again be stored once.
std::unique_ptr<posix::StoreConnection> OpenWriter(const Options& options) {
    auto connection = WriterConnection::Open(options, CreateOptions(options));
    connection->SetAutoCheckpoint(false);
    connection->PrepareWriteRecords();
    return connection;
}

// A write taken from a connection, on its way through the committer.
struct Job {
    Loop* loop;
    uint64_t connection;
    uint32_t requestId;
    posix::BatchItem item;
};

// The committer: one transaction for everything queued since the last one.
class Committer {
public:
    explicit Committer(const Options& options) : options_(options) {}

    void Start(std::unique_ptr<posix::StoreConnection> connection) {
        connection_ = std::move(connection);
        thread_ = std::thread([this] { Run(); });
        checkpointer_ = std::thread([this] { Checkpoints(); });
    }

    void Submit(Job job) {
        bool sleeping;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(job));
            pending_.store(true, std::memory_order_release);
            sleeping = sleeping_;
        }
        if (sleeping) work_.notify_one();
    }

    // Commits what is queued, then ends both threads.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            pending_.store(true);
        }
        work_.notify_all();
        checkpoint_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (checkpointer_.joinable()) checkpointer_.join();
    }

private:
    // Entries written between two checkpoints, about a thousand WAL pages.
    static constexpr int kEntriesPerCheckpoint = 1000;
    static constexpr int kRestartAfterFrames = 8000;  // about 32 MiB of WAL
    static constexpr int kCatchUpCheckpoints = 4;
    static constexpr int kShortTailFrames = 64;

    void Run();

    void Commit(std::vector<posix::BatchItem>& items) {
        try {
            // A store removed or replaced under the service is opened afresh.
            if (!connection_ || !connection_->StillCurrent()) {
                connection_.reset();
                connection_ = OpenWriter(options_);
            }
            connection_->WriteBatch(items, options_.limits);
        } catch (...) {
            const uint32_t code = platform::CodeOfCurrentException();
            try {
                throw;
            } catch (const std::exception& e) {
                Report(std::string("cannot commit ") + std::to_string(items.size()) + " writes: " + e.what());
            } catch (...) {
            }
            // Nothing of the transaction is stored.
            for (auto& item : items)
                if (item.result == 0) item.result = code;
            connection_.reset();
            return;
        }
        // A writer's record is needed only while it may send a write again,
        // seconds after losing an answer; an hour is plenty.
        const auto now = std::chrono::system_clock::now();
        if (now - lastForget_ < std::chrono::minutes(10)) return;
        lastForget_ = now;
        try {
            connection_->ForgetWritersBefore(
                std::chrono::duration_cast<std::chrono::microseconds>((now - std::chrono::hours(1)).time_since_epoch())
                    .count());
        } catch (const std::exception& e) {
            Report(std::string("cannot forget old writers: ") + e.what());
            connection_.reset();
        }
    }

    // The checkpoint the checkpointer asked for, on the committer's
    // connection between two commits: the writes queued meanwhile wait only
    // for the checkpoint, not also for a hand-over of the store between
    // threads (a lock the committer takes again at once is rarely handed over).
    void RunAskedCheckpoint() {
        using Mode = posix::StoreConnection::CheckpointMode;
        const bool truncate = asked_.load() == kAskTruncate;
        bool done = false;
        try {
            if (connection_) {
                // The one of a quiet time waits only a moment for a reader
                // that holds the WAL (a write coming meanwhile would wait
                // with it); it is tried again a second later.
                if (truncate) connection_->SetDeadline(Clock::now() + std::chrono::milliseconds(10));
                done = !connection_->Checkpoint(truncate ? Mode::kTruncate : Mode::kRestart).busy;
                connection_->SetDeadline(std::nullopt);
            }
        } catch (const std::exception& e) {
            Report(std::string("checkpoint failed: ") + e.what());
            connection_.reset();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            askedDone_ = done;
            asked_.store(kAskNothing);
        }
        checkpoint_.notify_one();
    }

    // From the checkpointer: waits until the committer ran it; false when it
    // could not be done (busy, failed, or the service stops).
    bool AskForCheckpoint(int what) {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_.store(what);
        askedDone_ = false;
        if (sleeping_) work_.notify_one();
        checkpoint_.wait(lock, [this] { return stopping_ || asked_.load() == kAskNothing; });
        return askedDone_;
    }

    void Checkpoints() {
        std::unique_ptr<posix::StoreConnection> connection;
        // The WAL a previous run left counts as written.
        bool walUsed = true;
        Clock::time_point retryAt;  // after a truncating one found the WAL in use
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                const auto quietAt =
                    std::max(lastCommit_ + std::chrono::seconds(options_.idleCheckpointSeconds), retryAt);
                const auto wake = std::min(Clock::now() + std::chrono::seconds(1), walUsed ? quietAt : Clock::time_point::max());
                checkpoint_.wait_until(lock, wake,
                                       [this] { return stopping_ || sinceCheckpoint_ >= kEntriesPerCheckpoint; });
                if (stopping_) return;
                if (sinceCheckpoint_ == 0) {
                    if (!walUsed || Clock::now() < quietAt) continue;
                    lock.unlock();
                    // Nothing written for a while: the WAL file, which keeps
                    // the size the busiest time gave it, is given back.
                    walUsed = !AskForCheckpoint(kAskTruncate);
                    retryAt = Clock::now() + std::chrono::seconds(1);
                    continue;
                }
                sinceCheckpoint_ = 0;
                walUsed = true;
            }
            try {
                if (!connection || !connection->StillCurrent())
                    connection = OpenStore(options_);
                // Passive ones never hold a writer back; a restarting one,
                // which does while it finishes, only once the WAL is long,
                // so that it cannot grow without end under a steady stream.
                using Mode = posix::StoreConnection::CheckpointMode;
                auto result = connection->Checkpoint(Mode::kPassive);
                if (result.walFrames > kRestartAfterFrames) {
                    // Passive ones again until what was committed meanwhile
                    // is short, so that the restarting one below, which
                    // holds the committer, has little left to copy and sync.
                    for (int i = 0; i < kCatchUpCheckpoints; ++i) {
                        const int before = result.walFrames;
                        result = connection->Checkpoint(Mode::kPassive);
                        if (result.walFrames - before < kShortTailFrames) break;
                    }
                    AskForCheckpoint(kAskRestart);
                }
            } catch (const std::exception& e) {
                Report(std::string("checkpoint failed: ") + e.what());
                connection.reset();
            }
        }
    }

    const Options& options_;
    std::unique_ptr<posix::StoreConnection> connection_;
    std::chrono::system_clock::time_point lastForget_;
    std::thread thread_;
    std::thread checkpointer_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable checkpoint_;
    std::vector<Job> queue_;
    std::atomic<bool> pending_{false};  // queue_ has work, read while spinning
    enum : int { kAskNothing, kAskRestart, kAskTruncate };
    std::atomic<int> asked_{kAskNothing};  // a checkpoint the checkpointer asks the committer for
    bool askedDone_ = false;
    Clock::time_point lastCommit_ = Clock::now();
    bool sleeping_ = false;             // the committer waits on work_
    int sinceCheckpoint_ = 0;
    bool stopping_ = false;
};

struct Client {
    int fd = -1;
    bool greeted = false;
    bool busy = false;   // a write of this client is with the committer
    std::string unsent;  // an answer the client has not taken yet
    Clock::time_point accepted;
    pid_t processId = 0;
    uid_t userId = 0;
    bool mayRegister = true;
    Clock::time_point submitted;  // when its write went to the committer
};

// What the loops share.
struct Shared {
    Shared(const Options& o, Committer& c, int fd) : options(o), committer(c), listenFd(fd) {}
    const Options& options;
    Committer& committer;
    const int listenFd;
    std::atomic<bool> stopping{false};
};

// Tags of a loop's own descriptors; clients get ids above them.
enum : uint64_t { kListenTag = 1, kWakeTag = 2, kFirstClient = 16 };

class Loop {
public:
    explicit Loop(Shared& shared) : shared_(shared), options_(shared.options) {}
    ~Loop() {
        if (thread_.joinable()) thread_.join();
        for (auto& [id, client] : clients_) ::close(client.fd);
        for (int fd : {wakeFd_, epollFd_})
            if (fd >= 0) ::close(fd);
    }

    bool Start() {
        epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epollFd_ < 0 || wakeFd_ < 0) {
            Report(ErrnoText("cannot set up an event loop"));
            return false;
        }
        // Each new connection wakes one loop only.
        Watch(shared_.listenFd, kListenTag, EPOLLIN | EPOLLEXCLUSIVE);
        Watch(wakeFd_, kWakeTag, EPOLLIN);
        thread_ = std::thread([this] { Run(); });
        return true;
    }

    void Join() {
        if (thread_.joinable()) thread_.join();
    }

    // From the committer: answers for clients of this loop.
    void Post(uint64_t connection, const proto::Reply& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back({connection, reply});
        answersPending_.store(true);
    }

    void WakeIfSleeping() {
        if (sleeping_.load()) Wake();
    }

    void Wake() {
        const uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0 && errno != EAGAIN) Report(ErrnoText("cannot wake a loop"));
    }

private:
    struct Answer {
        uint64_t connection;
        proto::Reply reply;
    };

    void Watch(int fd, uint64_t tag, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) Report(ErrnoText("epoll_ctl"));
    }

    void Rewatch(uint64_t id, Client& client) {
        epoll_event ev{};
        // A busy client is not read until it has its answer; one with an
        // answer pending is only written to.
        ev.events = !client.unsent.empty() ? EPOLLOUT : client.busy ? 0u : static_cast<uint32_t>(EPOLLIN);
        ev.data.u64 = id;
        ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, client.fd, &ev);
    }

    void Run() {
        std::vector<epoll_event> events(256);
        auto lastSweep = Clock::now();
        auto lastWork = Clock::now();
        for (;;) {
            int timeout = stopped_ || listenPaused_ ? 100 : 1000;
            if (answersPending_.load(std::memory_order_acquire)) {
                DeliverAnswers();
                SendStaged();
                lastWork = Clock::now();
            }
            // Answers are taken from answers_ as they come while the loop
            // spins; the committer writes the eventfd only for a loop that
            // sleeps (sleeping_ is set before answers_ is looked at again).
            // While writes are out, only if their answers came that fast
            // lately: under load they take longer, and the processor is
            // better left to the clients and the committer.
            const auto spinFor = busyClients_ == 0                 ? kSpin.loopAnswered
                                 : answerTime_ < kSpin.loopBusy ? kSpin.loopBusy
                                                                 : std::chrono::microseconds(0);
            if (spinFor.count() > 0 && Clock::now() - lastWork < spinFor) {
                timeout = 0;
            } else {
                sleeping_.store(true);
                if (answersPending_.load()) timeout = 0;
            }
            int n = ::epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeout);
            sleeping_.store(false, std::memory_order_relaxed);
            if (n == 0 && timeout == 0) ::sched_yield();
            if (n > 0) lastWork = Clock::now();
            if (n < 0 && errno != EINTR) {
                Report(ErrnoText("epoll_wait"));
                break;
            }
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = events[i].data.u64;
                if (tag == kListenTag) Accept();
                else if (tag == kWakeTag) DeliverAnswers();
                else OnClient(tag, events[i].events);
            }
            SendStaged();
            if (shared_.stopping.load() && !stopped_) BeginStop();
            const auto now = Clock::now();
            if (listenPaused_ && !stopped_ && now - pausedAt_ > std::chrono::milliseconds(100)) {
                listenPaused_ = false;
                Watch(shared_.listenFd, kListenTag, EPOLLIN | EPOLLEXCLUSIVE);
            }
            if (now - lastSweep >= std::chrono::seconds(1)) {
                lastSweep = now;
                CloseSilentClients(now);
            }
            if (stopped_ && busyClients_ == 0) break;
        }
    }

    void Accept() {
        for (;;) {
            int fd = ::accept4(shared_.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: pause accepting rather than spin.
                    Report(ErrnoText("cannot accept a connection"));
                    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, shared_.listenFd, nullptr);
                    listenPaused_ = true;
                    pausedAt_ = Clock::now();
                }
                return;
            }
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
                ::close(fd);
                continue;
            }
            Client client;
            client.fd = fd;
            client.accepted = Clock::now();
            client.processId = peer.pid;
            client.userId = peer.uid;
            client.mayRegister = MayRegister(fd, peer);
            const uint64_t id = nextClient_++;
            clients_.emplace(id, std::move(client));
            Watch(fd, id, EPOLLIN);
        }
    }

    // Root and the register group's members (primary or supplementary).
    bool MayRegister(int fd, const ucred& peer) const {
        if (!options_.registerGroup || peer.uid == 0 || peer.gid == *options_.registerGroup) return true;
        std::vector<gid_t> groups(64);
        for (;;) {
            socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
                groups.resize(length / sizeof(gid_t));
                break;
            }
            if (errno != ERANGE) return false;
            groups.resize(length / sizeof(gid_t) + 1);
        }
        for (gid_t g : groups)
            if (g == *options_.registerGroup) return true;
        return false;
    }

    void Close(uint64_t id) {
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        if (it->second.busy) --busyClients_;
        ::close(it->second.fd);
        clients_.erase(it);
    }

    void CloseSilentClients(Clock::time_point now) {
        std::vector<uint64_t> silent;
        for (auto& [id, client] : clients_)
            if (!client.greeted && now - client.accepted > std::chrono::seconds(options_.greetingTimeoutSeconds))
                silent.push_back(id);
        for (uint64_t id : silent) Close(id);
    }

    void OnClient(uint64_t id, uint32_t events) {
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        Client& client = it->second;
        if ((events & EPOLLERR) || ((events & EPOLLHUP) && (client.busy || !(events & EPOLLIN)))) {
            Close(id);
            return;
        }
        if (events & EPOLLOUT) {
            SendNow(id, client);
            return;
        }
        if ((events & EPOLLIN) && !client.busy && client.unsent.empty()) Receive(id, client);
    }

    void Receive(uint64_t id, Client& client) {
        ssize_t n = ::recv(client.fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // The end, an error, or a frame larger than any valid one (the packet
        // was cut to the buffer): the connection is closed.
        if (n <= 0 || static_cast<std::size_t>(n) > proto::kMaxFrameBytes) {
            Close(id);
            return;
        }
        const std::size_t size = static_cast<std::size_t>(n);
        if (!client.greeted) {
            proto::Hello hello;
            if (!proto::DecodeHello(buffer_, size, hello)) {
                Close(id);
                return;
            }
            proto::HelloReply reply;
            reply.version = proto::ChooseVersion(hello);
            if (reply.version == 0) {
                // Said once, in the layout every version reads, then closed.
                reply.code = platform::kErrorRevisionMismatch;
                const std::string refusal = proto::EncodeHelloReply(reply);
                ::send(client.fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                Close(id);
                return;
            }
            client.greeted = true;
            Send(id, client, proto::EncodeHelloReply(reply));
            return;
        }
        proto::Request request;
        if (!proto::DecodeRequest(buffer_, size, request)) {
            Close(id);
            return;
        }
        switch (request.kind) {
            case proto::Kind::kExists:
            case proto::Kind::kSourceExists:
                Send(id, client, proto::EncodeReply(Lookup(request)));
                return;
            default:
                break;
        }
        Job job;
        job.loop = this;
        job.connection = id;
        job.requestId = request.id;
        job.item.kind = request.kind == proto::Kind::kWriteEntry ? posix::BatchItem::Kind::kAppend
                                                                 : posix::BatchItem::Kind::kRegister;
        job.item.sourceName = std::move(request.first);
        job.item.text = std::move(request.second);
        job.item.processId = client.processId;
        job.item.userId = client.userId;
        job.item.mayRegister = client.mayRegister;
        if (request.kind == proto::Kind::kWriteEntry) {
            job.item.writerId = std::move(request.writerId);
            job.item.sequence = request.sequence;
            if (request.hasLogName) job.item.logName = std::move(request.logName);
        }
        client.busy = true;
        client.submitted = Clock::now();
        ++busyClients_;
        Rewatch(id, client);
        shared_.committer.Submit(std::move(job));
    }

    proto::Reply Lookup(const proto::Request& request) {
        proto::Reply reply;
        reply.id = request.id;
        try {
            if (!reader_) reader_ = OpenStore(options_);
            const bool found = request.kind == proto::Kind::kExists ? reader_->LogExists(request.first)
                                                                   : reader_->SourceExists(request.first);
            reply.value = found ? 1 : 0;
            // A store replaced under the service is read afresh (checked now and then).
            const auto now = Clock::now();
            if (now - readerChecked_ > std::chrono::milliseconds(100)) {
                readerChecked_ = now;
                if (!reader_->StillCurrent()) reader_.reset();
            }
        } catch (...) {
            reply.code = platform::CodeOfCurrentException();
            reader_.reset();
        }
        return reply;
    }

    // Answers are sent once the loop has handled every event it woke for:
    // a woken client then does not take the processor from the loop halfway.
    void Send(uint64_t id, Client& client, std::string frame) {
        client.unsent = std::move(frame);
        staged_.push_back(id);
    }

    void SendStaged() {
        for (uint64_t id : staged_) {
            auto it = clients_.find(id);
            if (it != clients_.end() && !it->second.unsent.empty()) SendNow(id, it->second);
        }
        staged_.clear();
    }

    // Sends what is still unsent. A client that does not take its answers is
    // only written to until it does.
    void SendNow(uint64_t id, Client& client) {
        ssize_t n = ::send(client.fd, client.unsent.data(), client.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            Rewatch(id, client);
            return;
        }
        if (n < 0 || stopped_) {
            Close(id);
            return;
        }
        client.unsent.clear();
        Rewatch(id, client);
    }

    void DeliverAnswers() {
        uint64_t count;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
        std::vector<Answer> answers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answers.swap(answers_);
            answersPending_.store(false, std::memory_order_relaxed);
        }
        const auto now = Clock::now();
        for (Answer& answer : answers) {
            auto it = clients_.find(answer.connection);
            if (it == clients_.end()) continue;  // the client went away meanwhile
            it->second.busy = false;
            // A moving average of how long the committer took to answer.
            answerTime_ += (std::chrono::duration_cast<std::chrono::microseconds>(now - it->second.submitted) -
                            answerTime_) / 8;
            --busyClients_;
            Send(answer.connection, it->second, proto::EncodeReply(answer.reply));
        }
    }

    // Stop taking requests; this loop ends once what its clients have with
    // the committer is committed and answered.
    void BeginStop() {
        stopped_ = true;
        ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, shared_.listenFd, nullptr);
        std::vector<uint64_t> idle;
        for (auto& [id, client] : clients_)
            if (!client.busy) idle.push_back(id);
        for (uint64_t id : idle) Close(id);
    }

    Shared& shared_;
    const Options& options_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::atomic<bool> answersPending_{false};  // answers_ has some, read without the mutex
    std::atomic<bool> sleeping_{false};        // in a blocking epoll_wait: Post needs the eventfd
    std::unique_ptr<posix::StoreConnection> reader_;
    Clock::time_point readerChecked_;
    std::unordered_map<uint64_t, Client> clients_;
    std::vector<uint64_t> staged_;  // clients with an answer to send
    uint64_t nextClient_ = kFirstClient;
    int busyClients_ = 0;
    std::chrono::microseconds answerTime_{0};
    int epollFd_ = -1, wakeFd_ = -1;
    bool stopped_ = false;
    bool listenPaused_ = false;
    Clock::time_point pausedAt_;
    unsigned char buffer_[proto::kMaxFrameBytes + 1];
};

void Committer::Run() {
    std::vector<Job> batch;
    std::vector<posix::BatchItem> items;
    for (;;) {
        if (kSpin.committer.count() > 0) {
            // Loops queue the next writes while this one commits.
            const auto until = Clock::now() + kSpin.committer;
            while (!pending_.load(std::memory_order_acquire) && asked_.load() == kAskNothing && Clock::now() < until)
                ::sched_yield();
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            sleeping_ = true;
            work_.wait(lock, [this] { return !queue_.empty() || stopping_ || asked_.load() != kAskNothing; });
            sleeping_ = false;
            pending_.store(false, std::memory_order_relaxed);
            if (queue_.empty() && asked_.load() == kAskNothing) return;
            batch.swap(queue_);
        }
        if (batch.empty()) {
            RunAskedCheckpoint();
            continue;
        }
        items.clear();
        for (Job& job : batch) items.push_back(std::move(job.item));
        Commit(items);
        std::set<Loop*> loops;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            batch[i].loop->Post(batch[i].connection, {batch[i].requestId, items[i].result, 0});
            loops.insert(batch[i].loop);
        }
        for (Loop* loop : loops) loop->WakeIfSleeping();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sinceCheckpoint_ += static_cast<int>(batch.size());
            lastCommit_ = Clock::now();
            if (sinceCheckpoint_ >= kEntriesPerCheckpoint) checkpoint_.notify_one();
        }
        batch.clear();
        // After the answers: the writes that come meanwhile wait for it.
        if (asked_.load() != kAskNothing) RunAskedCheckpoint();
    }
}

class Service {
public:
    explicit Service(const Options& options) : options_(options), committer_(options) {}

    ~Service() {
        if (listenFd_ >= 0) ::close(listenFd_);
        if (signalFd_ >= 0) ::close(signalFd_);
        if (ownSocket_) ::unlink(options_.socketPath.c_str());
    }

    int Run() {
        if (!Start()) return 1;
        // This thread only waits for the signal to stop.
        signalfd_siginfo info;
        while (::read(signalFd_, &info, sizeof info) < 0 && errno == EINTR) {
        }
        Report("stopping");
        if (ownSocket_) {
            ::unlink(options_.socketPath.c_str());
            ownSocket_ = false;
        }
        shared_->stopping = true;
        for (auto& loop : loops_) loop->Wake();
        for (auto& loop : loops_) loop->Join();
        committer_.Stop();
        loops_.clear();
        Report("stopped");
        return 0;
    }

private:
    // Enough loops that the wake-ups of many clients do not queue behind one thread.
    static unsigned LoopCount() {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores == 0 ? 1 : cores < 4 ? cores : 4;
    }

    bool Start() {
        ::umask(027);
        RaiseDescriptorLimit();
        std::unique_ptr<posix::StoreConnection> writer;
        try {
            writer = OpenWriter(options_);
        } catch (const std::exception& e) {
            Report(std::string("cannot open the store: ") + e.what());
            return false;
        }
        ApplyStorePermissions();

        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        signalFd_ = ::signalfd(-1, &signals, SFD_CLOEXEC);
        if (signalFd_ < 0) {
            Report(ErrnoText("cannot wait for signals"));
            return false;
        }
        if (options_.listenFd >= 0) {
            listenFd_ = options_.listenFd;
            ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
            ::fcntl(listenFd_, F_SETFD, FD_CLOEXEC);
        } else if (!BindSocket()) {
            return false;
        }
        shared_ = std::make_unique<Shared>(options_, committer_, listenFd_);
        committer_.Start(std::move(writer));
        for (unsigned i = 0; i < LoopCount(); ++i) {
            loops_.push_back(std::make_unique<Loop>(*shared_));
            if (!loops_.back()->Start()) {
                shared_->stopping = true;
                for (auto& loop : loops_) loop->Wake();
                for (auto& loop : loops_) loop->Join();
                committer_.Stop();
                return false;
            }
        }
        Report("serving " + options_.storeDirectory + (options_.listenFd >= 0 ? " on the socket passed in"
                                                                                : " on " + options_.socketPath));
        return true;
    }
    // Many idle clients are normal (each process keeps its connection).
    static void RaiseDescriptorLimit() {
        rlimit limit;
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // The store belongs to the service: its files are 0640, readable by the
    // reader group, so other users can neither change nor read them.
    void ApplyStorePermissions() {
        const std::string& dir = options_.storeDirectory;
        const gid_t group = options_.readerGroup ? *options_.readerGroup : static_cast<gid_t>(-1);
        auto apply = [&](const std::string& path, mode_t mode, bool mayBeMissing) {
            if (::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0 && !(mayBeMissing && errno == ENOENT))
                Report(ErrnoText("cannot give " + path + " to the reader group"));
            if (::chmod(path.c_str(), mode) != 0 && !(mayBeMissing && errno == ENOENT))
                Report(ErrnoText("cannot set the mode of " + path));
        };
        apply(dir, options_.readerGroup ? 0750 : 0700, false);
        for (const char* suffix : {"", "-wal", "-shm"})
            apply(dir + "/" + posix::kDatabaseFileName + suffix, options_.readerGroup ? 0640 : 0600, true);
    }

    bool BindSocket() {
        const std::string& path = options_.socketPath;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof address.sun_path) {
            Report("the socket path is empty or too long: " + path);
            return false;
        }
        std::memcpy(address.sun_path, path.data(), path.size());
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                Report(path + " exists and is not a socket; not replacing it");
                return false;
            }
            // A socket nobody answers on is left over from a service that died.
            int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            bool answered = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            if (probe >= 0) ::close(probe);
            if (answered) {
                Report("another service is already listening on " + path);
                return false;
            }
            ::unlink(path.c_str());
        } else {
            const auto slash = path.find_last_of('/');
            if (slash != std::string::npos && slash > 0) ::mkdir(path.substr(0, slash).c_str(), 0755);
        }
        listenFd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Report(ErrnoText("cannot bind " + path));
            return false;
        }
        ownSocket_ = true;
        // Any local user may write, as any user may write the Application log.
        if (::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd_, SOMAXCONN) != 0) {
            Report(ErrnoText("cannot listen on " + path));
            return false;
        }
        return true;
    }


    const Options& options_;
    Committer committer_;
    std::unique_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Loop>> loops_;
    int listenFd_ = -1, signalFd_ = -1;
    bool ownSocket_ = false;
};

}  // namespace

int RunService(const Options& options) {
    auto service = std::make_unique<Service>(options);
    return service->Run();
}

}  // namespace scribon::eventlogd
