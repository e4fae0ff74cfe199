// The event-log service on Linux: the four operations over the store, with
// a bounded pool of connections kept between calls (they belong to the
// service, as the Windows event log service keeps its files open) and
// in-process group commit: concurrent calls of one process share one write
// transaction.
#include "platform/event_log.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/posix/deadline.h"
#include "platform/posix/event_logs.h"
#include "platform/posix/mutex_guard.h"
#include "platform/posix/spin.h"
#include "platform/posix/store.h"

namespace scribon::platform {

namespace posix {
namespace {

void InitializeCondition(pthread_cond_t& condition) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

// Waits on condition until signalled or the deadline; false at the deadline.
// The steady clock is CLOCK_MONOTONIC, which the condition was made with.
bool WaitUntil(pthread_cond_t& condition, pthread_mutex_t& mutex, Deadline deadline) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at;
    at.tv_sec = static_cast<time_t>(since / 1000000000);
    at.tv_nsec = static_cast<long>(since % 1000000000);
    return pthread_cond_timedwait(&condition, &mutex, &at) == 0 || Clock::now() < deadline;
}

// One entry waiting to be appended, on the stack of the call that made it.
// Read and written under the queue's mutex (the state is also read outside).
struct PendingAppend {
    enum State : int { kQueued, kTaken, kDone };
    const AppendRequest* request;
    const std::string* directory;
    AppendResult result;
    std::atomic<int> state{kQueued};  // also read while spinning, outside the mutex
    bool sleeping = false;            // waiting on wake
    PendingAppend* next = nullptr;    // in the queue
    // Callers of a finished batch not yet returned: each wakes the next as
    // it returns, so that the leader wakes only the first.
    PendingAppend* nextDone = nullptr;
    PendingAppend* previousDone = nullptr;
    pthread_cond_t wake;
};

// Names this process has seen exist, as the caller spelled them. A stale
// yes costs nothing: the append decides again inside its transaction with
// the log the call named, as the call would have.
class KnownNames {
public:
    enum Kind { kLog, kSource };
    KnownNames() { Initialize(); }
    bool Has(Kind kind, const std::u16string& name) {
        pthread_rwlock_rdlock(&lock_);
        const bool known = names_[kind].count(name) != 0;
        pthread_rwlock_unlock(&lock_);
        return known;
    }
    void Add(Kind kind, const std::u16string& name) {
        if (Has(kind, name)) return;
        pthread_rwlock_wrlock(&lock_);
        if (names_[kind].size() >= kMaxNames) names_[kind].clear();
        names_[kind].insert(name);
        pthread_rwlock_unlock(&lock_);
    }
    // No thread was inside the store at the fork: the lock is free but may
    // still count the parent's threads.
    void AfterForkChild() { Initialize(); }
    // At unload: what it holds is freed (it may fill again meanwhile).
    void Forget() {
        pthread_rwlock_wrlock(&lock_);
        for (auto& names : names_) std::unordered_set<std::u16string>().swap(names);
        pthread_rwlock_unlock(&lock_);
    }

private:
    static constexpr std::size_t kMaxNames = 1024;
    void Initialize() { pthread_rwlock_init(&lock_, nullptr); }
    pthread_rwlock_t lock_;
    std::unordered_set<std::u16string> names_[2];
};

// What the operations of one call of the writer (Exists, SourceExists,
// CreateEventSource when needed, then WriteEntry, all on one thread) share:
// one deadline, taken at its first operation, and the log the call named, so
// that the append can decide inside its transaction as the call would. Kept
// per thread here rather than in thread-local storage, which would tie the
// library to the dynamic loader; in shards, so that threads rarely meet.
class CallTable {
public:
    struct Call {
        bool active = false;
        bool inUse = false;  // by WriteEntry: not to be dropped
        Deadline deadline{};
        std::u16string logName;
    };

    CallTable() {
        for (auto& shard : shards_) pthread_mutex_init(&shard.mutex, nullptr);
    }
    void Begin(const std::u16string& logName) {
        Shard& shard = ShardOfThisThread();
        MutexGuard lock(shard.mutex);
        if (shard.calls.size() >= kMaxCallsPerShard) DropEnded(shard);
        Call& call = shard.calls[pthread_self()];
        call.active = true;
        call.deadline = CallDeadline();
        call.logName.assign(logName);
    }
    // The running call's deadline, or a fresh one outside a call.
    Deadline CurrentDeadline() {
        Shard& shard = ShardOfThisThread();
        MutexGuard lock(shard.mutex);
        auto it = shard.calls.find(pthread_self());
        return it != shard.calls.end() && it->second.active ? it->second.deadline : CallDeadline();
    }
    // For WriteEntry, the last operation: the running call, held until End.
    // Null outside a call.
    Call* Take() {
        Shard& shard = ShardOfThisThread();
        MutexGuard lock(shard.mutex);
        auto it = shard.calls.find(pthread_self());
        if (it == shard.calls.end() || !it->second.active) return nullptr;
        it->second.inUse = true;
        return &it->second;  // nodes of an unordered_map stay put
    }
    void End() {
        Shard& shard = ShardOfThisThread();
        MutexGuard lock(shard.mutex);
        auto it = shard.calls.find(pthread_self());
        if (it == shard.calls.end()) return;
        it->second.active = false;
        it->second.inUse = false;
    }
    // At unload: what it holds is freed, but for the calls being written
    // (threads may go on calling while the process exits).
    void Forget() {
        for (auto& shard : shards_) {
            MutexGuard lock(shard.mutex);
            for (auto it = shard.calls.begin(); it != shard.calls.end();)
                it = it->second.inUse ? std::next(it) : shard.calls.erase(it);
            if (shard.calls.empty()) std::unordered_map<pthread_t, Call>().swap(shard.calls);
        }
    }
    // Only the forking thread lives on in the child.
    void AfterForkChild() {
        for (auto& shard : shards_) {
            pthread_mutex_init(&shard.mutex, nullptr);
            for (auto it = shard.calls.begin(); it != shard.calls.end();)
                it = pthread_equal(it->first, pthread_self()) ? std::next(it) : shard.calls.erase(it);
        }
    }

private:
    static constexpr std::size_t kShards = 64;
    static constexpr std::size_t kMaxCallsPerShard = 16;
    struct alignas(64) Shard {
        pthread_mutex_t mutex;
        std::unordered_map<pthread_t, Call> calls;
    };
    Shard& ShardOfThisThread() {
        // pthread_t is the address of the thread's descriptor: drop the low bits.
        return shards_[(static_cast<std::size_t>(pthread_self()) >> 12) % kShards];
    }
    // Threads that ended leave their entry behind: dropped once a shard
    // holds many, with the calls that ended or outlived their deadline.
    static void DropEnded(Shard& shard) {
        const Deadline now = Clock::now();
        for (auto it = shard.calls.begin(); it != shard.calls.end();) {
            const Call& call = it->second;
            if (!call.inUse && (!call.active || call.deadline < now)) it = shard.calls.erase(it);
            else ++it;
        }
    }
    Shard shards_[kShards];
};

class ConnectionPool {
public:
    ConnectionPool() {
        InitializeLocks();
        idle_.reserve(kMaxConnections);  // Release never allocates
        pthread_atfork(&ConnectionPool::BeforeFork, &ConnectionPool::AfterForkParent, &ConnectionPool::AfterForkChild);
    }

    // Held shared by every operation on the store, exclusively across fork:
    // a child must not inherit a thread's half-done work inside SQLite (its
    // mutexes would stay locked in the child for good). Every operation ends
    // by its deadline, so a fork waits at most that long.
    void Enter() { pthread_rwlock_rdlock(&inside_); }
    void Leave() { pthread_rwlock_unlock(&inside_); }

    // A connection to the store in directory. At most kMaxConnections are
    // open at once: writes are taken in turn anyway, and each connection
    // costs file descriptors. A thread that finds none free waits for one
    // until its deadline.
    std::unique_ptr<StoreConnection> Acquire(const std::string& directory, Deadline deadline) {
        for (;;) {
            std::unique_ptr<StoreConnection> candidate;
            std::vector<std::unique_ptr<StoreConnection>> closing;
            {
                MutexGuard lock(mutex_);
                DropInherited(closing);
                for (;;) {
                    auto it = std::find_if(idle_.begin(), idle_.end(),
                                           [&](const auto& c) { return c->Directory() == directory; });
                    if (it != idle_.end()) {
                        candidate = std::move(*it);
                        idle_.erase(it);
                        break;
                    }
                    if (open_ < kMaxConnections) {
                        ++open_;
                        break;
                    }
                    if (!idle_.empty()) {
                        // Idle on another store: closed to make room.
                        closing.push_back(std::move(idle_.back()));
                        idle_.pop_back();
                        --open_;
                        continue;
                    }
                    if (!WaitUntil(freed_, mutex_, deadline))
                        Fail(kErrorEventLogCantStart,
                             "no connection to the store came free before the call's deadline (" + directory + ")");
                }
            }
            closing.clear();
            if (candidate) {
                // A store that was replaced or removed is opened again rather
                // than written into a file nobody can see any more.
                if (candidate->StillCurrent()) return candidate;
                Discard(candidate);
                continue;
            }
            try {
                return StoreConnection::Open(directory, OpenMode::kReadWrite);
            } catch (...) {
                Forget();
                throw;
            }
        }
    }

    // Keeps the connection for the next operation.
    void Release(std::unique_ptr<StoreConnection>& c) {
        {
            MutexGuard lock(mutex_);
            if (!shutDown_ && generation_ == forks_) {
                idle_.push_back(std::move(c));
                pthread_cond_signal(&freed_);
                return;
            }
        }
        Discard(c);
    }

    // Closes the connection: after a failure, so that a damaged or replaced
    // store is opened afresh.
    void Discard(std::unique_ptr<StoreConnection>& c) {
        c.reset();
        Forget();
    }

    // Appends the request through the process's queue: the thread that
    // finds no other leading takes the writers' lock and commits, in one
    // transaction, every entry queued for that store by then, its own among
    // them; the others wait for their own result. A queued entry whose
    // deadline passes before a leader takes it fails with 1501; one taken
    // waits for the commit, so that its result is what happened.
    AppendResult Append(const std::string& directory, const AppendRequest& request, Deadline deadline) {
        PendingAppend me;
        me.request = &request;
        me.directory = &directory;
        InitializeCondition(me.wake);
        struct Destroy {
            pthread_cond_t& condition;
            ~Destroy() { pthread_cond_destroy(&condition); }
        } destroy{me.wake};
        if (WaitForTurn(me, deadline)) Lead(me, deadline);
        return std::move(me.result);
    }

    // At exit or unload: closes the idle connections, and from now on keeps
    // none. Threads still calling meanwhile open and close their own.
    void ShutDown() {
        std::vector<std::unique_ptr<StoreConnection>> idle;
        {
            MutexGuard lock(mutex_);
            shutDown_ = true;
            idle.swap(idle_);
            open_ -= std::min(open_, idle.size());
        }
        calls_.Forget();
        known_.Forget();
    }

    // Never destroyed (it lives in static storage and has no destructor
    // run): threads may still be calling while the process exits.
    static ConnectionPool& Instance() {
        alignas(ConnectionPool) static unsigned char storage[sizeof(ConnectionPool)];
        static ConnectionPool* pool = Publish(new (storage) ConnectionPool);
        return *pool;
    }
    static std::atomic<ConnectionPool*> created_;  // null until the first operation

    CallTable& Calls() { return calls_; }
    KnownNames& Known() { return known_; }

private:
    static constexpr std::size_t kMaxConnections = 4;
    static constexpr int kMaxRounds = 8;
    static constexpr std::size_t kMaxKnownNames = 1024;

    static ConnectionPool* Publish(ConnectionPool* pool) {
        created_.store(pool, std::memory_order_release);
        return pool;
    }

    // A forked child never uses its parent's connections: it closes them
    // (which leaves the parent's locks alone) so that its own take real
    // locks rather than the parent's bookkeeping. Under mutex_.
    void DropInherited(std::vector<std::unique_ptr<StoreConnection>>& closing) {
        if (generation_ == forks_) return;
        for (auto& c : idle_) closing.push_back(std::move(c));
        idle_.clear();
        generation_ = forks_;
    }

    // One connection fewer is open.
    void Forget() {
        MutexGuard lock(mutex_);
        if (open_ > 0) --open_;
        pthread_cond_signal(&freed_);
    }

    // The queue, under queueMutex_.
    void Enqueue(PendingAppend* p) {
        if (tail_) tail_->next = p;
        else head_ = p;
        tail_ = p;
    }
    void Dequeue(PendingAppend* p) {
        PendingAppend* before = nullptr;
        for (PendingAppend* q = head_; q; before = q, q = q->next) {
            if (q != p) continue;
            (before ? before->next : head_) = q->next;
            if (tail_ == q) tail_ = before;
            q->next = nullptr;
            return;
        }
    }
    // Queues the entry and waits until it is done (false) or this caller is
    // to lead (true). Throws 1501 when the deadline passes while it is queued.
    bool WaitForTurn(PendingAppend& me, Deadline deadline) {
        pthread_mutex_lock(&queueMutex_);
        struct Unlock {
            pthread_mutex_t& mutex;
            ~Unlock() { pthread_mutex_unlock(&mutex); }
        } unlock{queueMutex_};
        Enqueue(&me);
        bool spun = !spin_;
        for (;;) {
            const int state = me.state.load(std::memory_order_relaxed);
            if (state == PendingAppend::kDone) {
                PassWakeOn(me);
                return false;
            }
            if (state == PendingAppend::kQueued && !leading_) {
                leading_ = true;
                return true;
            }
            if (!spun) {
                // Waking a sleeping thread costs the waker tens of
                // microseconds, about what a batch takes: waiting that long
                // awake spares it, where there are processors to spare.
                spun = true;
                pthread_mutex_unlock(&queueMutex_);
                Spin(me);
                pthread_mutex_lock(&queueMutex_);
                continue;
            }
            me.sleeping = true;
            if (state == PendingAppend::kTaken) {
                pthread_cond_wait(&me.wake, &queueMutex_);
            } else if (!WaitUntil(me.wake, queueMutex_, deadline) &&
                       me.state.load(std::memory_order_relaxed) == PendingAppend::kQueued) {
                me.sleeping = false;
                Dequeue(&me);
                Fail(kErrorEventLogCantStart,
                     "the store stayed busy with other writers past the call's deadline (" + *me.directory + ")");
            }
            me.sleeping = false;
        }
    }

    // A caller of a finished batch returns: it leaves the chain of those
    // still to return and wakes the next of them.
    static void PassWakeOn(PendingAppend& me) {
        if (me.previousDone) me.previousDone->nextDone = me.nextDone;
        if (me.nextDone) {
            me.nextDone->previousDone = me.previousDone;
            if (me.nextDone->sleeping) pthread_cond_signal(&me.nextDone->wake);
        }
        me.nextDone = me.previousDone = nullptr;
    }

    // Until the entry is done or may lead, for a little while; what it sees
    // is checked again under the mutex.
    void Spin(const PendingAppend& me) const {
        const Deadline until = Clock::now() + kSpinTime;
        for (unsigned i = 1;; ++i) {
            const int state = me.state.load(std::memory_order_acquire);
            if (state == PendingAppend::kDone) return;
            if (state == PendingAppend::kQueued && !leading_.load(std::memory_order_relaxed)) return;
            CpuRelax();
            if (i % 64 == 0 && Clock::now() >= until) return;
        }
    }

    // The leader is done: the first still queued leads next.
    void HandOver() {
        leading_ = false;
        if (head_ && head_->sleeping) pthread_cond_signal(&head_->wake);
    }

    // Commits batches for directory while callers keep queueing, up to
    // kMaxRounds, releasing the writers' lock between them: a thread that
    // is already running needs no waking, so the store does not sit idle
    // while the next leader is scheduled.
    void Lead(PendingAppend& me, Deadline deadline) {
        const std::string& directory = *me.directory;
        std::unique_ptr<StoreConnection> c;
        std::vector<PendingAppend*> batch;
        for (int round = 0;; ++round) {
            try {
                if (!c) c = Acquire(directory, deadline);
                c->BeginAppend(deadline);
            } catch (...) {
                {
                    MutexGuard lock(queueMutex_);
                    // Only this call can fail (the first round holds it): the
                    // others stay queued for the next leader.
                    if (round == 0) Dequeue(&me);
                    HandOver();
                }
                if (c) Discard(c);
                if (round == 0) throw;
                return;
            }
            // Taken once the lock is held, so that whatever queued meanwhile
            // shares the transaction.
            batch.clear();
            {
                MutexGuard lock(queueMutex_);
                for (PendingAppend* p = head_; p; p = p->next)
                    if (*p->directory == directory) batch.push_back(p);
                for (PendingAppend* p : batch) {
                    Dequeue(p);
                    p->state.store(PendingAppend::kTaken, std::memory_order_relaxed);
                }
            }
            if (batch.empty()) {
                // The callers queued gave up at their deadline meanwhile.
                c->AbortAppend();
                MutexGuard lock(queueMutex_);
                HandOver();
                break;
            }
            if (!CommitBatch(*c, batch, &me)) {
                Discard(c);
                MutexGuard lock(queueMutex_);
                HandOver();
                return;
            }
            MutexGuard lock(queueMutex_);
            bool more = false;
            for (PendingAppend* p = head_; p && !more; p = p->next) more = *p->directory == directory;
            if (!more || round + 1 >= kMaxRounds || Clock::now() >= deadline) {
                HandOver();
                break;
            }
        }
        // The others have returned meanwhile: only this call waits for a
        // checkpoint.
        c->CheckpointIfDue();
        Release(c);
    }

    // One transaction for the batch; false when it failed as a whole (then
    // every entry of it has that failure as its result).
    bool CommitBatch(StoreConnection& c, const std::vector<PendingAppend*>& batch, const PendingAppend* leader) {
        // Each caller learns its result under the mutex, which it holds again
        // before it returns (and leaves the chain): each entry stays valid
        // until then. Waking a thread is dear, so the leader wakes only the
        // first; each wakes the next on its way out.
        auto finish = [&] {
            MutexGuard lock(queueMutex_);
            PendingAppend* last = nullptr;
            PendingAppend* first = nullptr;
            for (PendingAppend* p : batch) {
                p->state.store(PendingAppend::kDone, std::memory_order_release);
                if (p == leader) continue;
                p->previousDone = last;
                (last ? last->nextDone : first) = p;
                last = p;
            }
            if (first && first->sleeping) pthread_cond_signal(&first->wake);
        };
        bool committed = false;
        try {
            for (PendingAppend* p : batch) p->result = c.Append(*p->request);
            // Told before the writers' lock is released, so that their next
            // entries queue in time for the next transaction.
            c.CommitAppend([&] {
                committed = true;
                finish();
            });
        } catch (...) {
            if (committed) return true;
            AppendResult failed;
            failed.code = CodeOfCurrentException();
            try {
                throw;
            } catch (const std::exception& e) {
                failed.error = e.what();
            } catch (...) {
                failed.error = "unknown failure";
            }
            c.AbortAppend();
            for (PendingAppend* p : batch) p->result = failed;
            finish();
            return false;
        }
        return true;
    }

    void InitializeLocks() {
        // Writer preference, so a fork is not starved by a stream of calls.
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&inside_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        pthread_mutex_init(&mutex_, nullptr);
        pthread_mutex_init(&queueMutex_, nullptr);
        InitializeCondition(freed_);
    }

    static void BeforeFork() {
        pthread_rwlock_wrlock(&Instance().inside_);
        pthread_mutex_lock(&Instance().mutex_);
    }
    static void AfterForkParent() {
        pthread_mutex_unlock(&Instance().mutex_);
        pthread_rwlock_unlock(&Instance().inside_);
    }
    // The locks still count the parent's waiting threads, which the child
    // does not have: after unlocking they are made anew. No call was inside
    // the store, so the queue is empty and no connection is in use.
    static void AfterForkChild() {
        ConnectionPool& pool = Instance();
        ++pool.forks_;
        pool.open_ = 0;
        pool.leading_ = false;
        pool.head_ = pool.tail_ = nullptr;
        pool.calls_.AfterForkChild();
        pool.known_.AfterForkChild();
        AfterForkParent();
        pool.InitializeLocks();
    }

    pthread_rwlock_t inside_;
    pthread_mutex_t mutex_;  // the connections
    pthread_cond_t freed_;   // a connection came free
    // Forks seen in this process's line, and how many the idle connections
    // were made before; they differ in a child until it drops them.
    unsigned forks_ = 0;
    unsigned generation_ = 0;
    bool shutDown_ = false;
    std::size_t open_ = 0;  // connections open and counted against the bound
    std::vector<std::unique_ptr<StoreConnection>> idle_;
    CallTable calls_;
    KnownNames known_;

    pthread_mutex_t queueMutex_;  // the queue and what its entries hold
    PendingAppend* head_ = nullptr;
    PendingAppend* tail_ = nullptr;
    std::atomic<bool> leading_{false};  // written under queueMutex_
    // Callers wait awake for a while before sleeping where there are
    // processors to spare.
    const bool spin_ = ProcessorsToSpare();
    static constexpr std::chrono::microseconds kSpinTime{200};
};

std::atomic<ConnectionPool*> ConnectionPool::created_{nullptr};

// Closes the pool's connections when the process exits or the library is
// unloaded, so their files are released and the WAL checkpointed.
struct PoolShutDown {
    ~PoolShutDown() {
        if (ConnectionPool* pool = ConnectionPool::created_.load(std::memory_order_acquire)) pool->ShutDown();
    }
} g_poolShutDown;

// Inside the store for one operation.
class Inside {
public:
    Inside() : pool_(ConnectionPool::Instance()) { pool_.Enter(); }
    ~Inside() { pool_.Leave(); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    ConnectionPool& Pool() { return pool_; }

private:
    ConnectionPool& pool_;
};

// A connection for one operation. Handed back to the pool when the
// operation succeeded; one that failed is closed, so a damaged or replaced
// store is opened afresh.
class Lease {
public:
    Lease(ConnectionPool& pool, Deadline deadline) : pool_(pool) {
        connection_ = pool_.Acquire(ResolveStoreDirectory(), deadline);
        connection_->SetDeadline(deadline);
    }
    ~Lease() {
        connection_->SetDeadline(std::nullopt);
        // Compared with the count at the start, so that calls made from a
        // destructor during unwinding still reuse their connection.
        if (std::uncaught_exceptions() == exceptionsAtStart_) pool_.Release(connection_);
        else pool_.Discard(connection_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    StoreConnection* operator->() { return connection_.get(); }

private:
    ConnectionPool& pool_;
    const int exceptionsAtStart_ = std::uncaught_exceptions();
    std::unique_ptr<StoreConnection> connection_;
};

// Ends the call when an operation fails: the writer stops there.
class EndCallOnFailure {
public:
    explicit EndCallOnFailure(CallTable& calls) : calls_(calls) {}
    ~EndCallOnFailure() {
        if (std::uncaught_exceptions() > exceptionsAtStart_) calls_.End();
    }
    EndCallOnFailure(const EndCallOnFailure&) = delete;
    EndCallOnFailure& operator=(const EndCallOnFailure&) = delete;

private:
    CallTable& calls_;
    const int exceptionsAtStart_ = std::uncaught_exceptions();
};

class PosixEventLog : public EventLog {
public:
    bool Exists(const std::u16string& logName) override {
        Inside inside;
        ConnectionPool& pool = inside.Pool();
        pool.Calls().Begin(logName);
        EndCallOnFailure end(pool.Calls());
        if (pool.Known().Has(KnownNames::kLog, logName)) return true;
        const bool exists = Lease(pool, pool.Calls().CurrentDeadline())->LogExists(logName);
        if (exists) pool.Known().Add(KnownNames::kLog, logName);
        return exists;
    }
    bool SourceExists(const std::u16string& sourceName) override {
        Inside inside;
        ConnectionPool& pool = inside.Pool();
        EndCallOnFailure end(pool.Calls());
        if (pool.Known().Has(KnownNames::kSource, sourceName)) return true;
        const bool exists = Lease(pool, pool.Calls().CurrentDeadline())->SourceExists(sourceName);
        if (exists) pool.Known().Add(KnownNames::kSource, sourceName);
        return exists;
    }
    void CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) override {
        Inside inside;
        ConnectionPool& pool = inside.Pool();
        EndCallOnFailure end(pool.Calls());
        const Deadline deadline = pool.Calls().CurrentDeadline();
        Lease(pool, deadline)->RegisterSource(sourceName, logName, deadline);
        pool.Known().Add(KnownNames::kSource, sourceName);
        pool.Known().Add(KnownNames::kLog, logName);
    }
    void WriteEntry(const std::u16string& sourceName, const std::u16string& message) override {
        Inside inside;
        ConnectionPool& pool = inside.Pool();
        CallTable::Call* call = pool.Calls().Take();
        struct End {
            CallTable& calls;
            ~End() { calls.End(); }
        } end{pool.Calls()};
        AppendRequest request;
        request.sourceName = sourceName;
        request.message = message;
        // Outside a call of the writer, as WriteEntry alone: an unregistered
        // source goes to "Application".
        if (call) request.logName = call->logName;
        const Deadline deadline = call ? call->deadline : CallDeadline();
        AppendResult result = pool.Append(ResolveStoreDirectory(), request, deadline);
        if (result.code != 0) Fail(result.code, result.error);
        pool.Known().Add(KnownNames::kSource, sourceName);
        if (call) pool.Known().Add(KnownNames::kLog, call->logName);
    }
};

}  // namespace

void InitializeEventLogs() {
    ConnectionPool::Instance();
    service::Initialize();
}

EventLog& EmbeddedEventLog() {
    // Never destroyed, like the pool: calls may outlive static destruction.
    alignas(PosixEventLog) static unsigned char storage[sizeof(PosixEventLog)];
    static PosixEventLog* eventLog = new (storage) PosixEventLog;
    return *eventLog;
}

}  // namespace posix
}  // namespace scribon::platform
