// The event-log service on Linux: the four operations over the store, with
// a pool of connections kept between calls (they belong to the service, as
// the Windows event log service keeps its files open).
#include "platform/event_log.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "platform/posix/event_logs.h"
#include "platform/posix/store.h"

namespace scribon::platform {

namespace posix {
namespace {

class ConnectionPool {
public:
    ConnectionPool() {
        InitializeLocks();
        idle_.reserve(kMaxIdle);  // Release never allocates
        pthread_atfork(&ConnectionPool::BeforeFork, &ConnectionPool::AfterForkParent, &ConnectionPool::AfterForkChild);
    }

    // Held shared by every operation on the store, exclusively across fork:
    // a child must not inherit a thread's half-done work inside SQLite (its
    // mutexes would stay locked in the child for good).
    void Enter() { pthread_rwlock_rdlock(&inside_); }
    void Leave() { pthread_rwlock_unlock(&inside_); }

    // A connection to the store the environment names now, opened when the
    // pool has none idle for it.
    std::unique_ptr<StoreConnection> Acquire() {
        const std::string directory = ResolveStoreDirectory();
        std::vector<std::unique_ptr<StoreConnection>> inherited;
        std::unique_ptr<StoreConnection> found;
        {
            MutexGuard lock(mutex_);
            if (generation_ != forks_) {
                // A forked child never uses its parent's connections: it
                // closes them (which leaves the parent's locks alone) so that
                // its own take real locks rather than the parent's bookkeeping.
                inherited.swap(idle_);
                idle_.reserve(kMaxIdle);
                generation_ = forks_;
            }
            while (!idle_.empty() && !found) {
                std::unique_ptr<StoreConnection> c = std::move(idle_.back());
                idle_.pop_back();
                // A store that was replaced or removed is opened again rather
                // than written into a file nobody can see any more.
                if (c->Directory() == directory && c->StillCurrent()) found = std::move(c);
                else inherited.push_back(std::move(c));
            }
        }
        inherited.clear();
        return found ? std::move(found) : StoreConnection::Open(directory, OpenMode::kReadWrite);
    }

    // Keeps the connection for the next operation; a connection not kept
    // is closed by the caller.
    void Release(std::unique_ptr<StoreConnection>& c) {
        MutexGuard lock(mutex_);
        if (!shutDown_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

    // At exit or unload: closes the idle connections, and from now on keeps
    // none. Threads still calling meanwhile open and close their own.
    void ShutDown() {
        std::vector<std::unique_ptr<StoreConnection>> idle;
        {
            MutexGuard lock(mutex_);
            shutDown_ = true;
            idle.swap(idle_);
        }
    }

    // Never destroyed (it lives in static storage and has no destructor
    // run): threads may still be calling while the process exits.
    static ConnectionPool& Instance() {
        alignas(ConnectionPool) static unsigned char storage[sizeof(ConnectionPool)];
        static ConnectionPool* pool = Publish(new (storage) ConnectionPool);
        return *pool;
    }
    static std::atomic<ConnectionPool*> created_;  // null until the first operation

private:
    static constexpr std::size_t kMaxIdle = 64;

    static ConnectionPool* Publish(ConnectionPool* pool) {
        created_.store(pool, std::memory_order_release);
        return pool;
    }

    struct MutexGuard {
        explicit MutexGuard(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
        ~MutexGuard() { pthread_mutex_unlock(&mutex); }
        pthread_mutex_t& mutex;
    };

    void InitializeLocks() {
        // Writer preference, so a fork is not starved by a stream of calls.
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&inside_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        pthread_mutex_init(&mutex_, nullptr);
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
    // does not have: after unlocking they are made anew.
    static void AfterForkChild() {
        ++Instance().forks_;
        AfterForkParent();
        Instance().InitializeLocks();
    }

    pthread_rwlock_t inside_;
    pthread_mutex_t mutex_;
    // Forks seen in this process's line, and how many the idle connections
    // were made before; they differ in a child until it drops them.
    unsigned forks_ = 0;
    unsigned generation_ = 0;
    bool shutDown_ = false;
    std::vector<std::unique_ptr<StoreConnection>> idle_;
};

std::atomic<ConnectionPool*> ConnectionPool::created_{nullptr};

// Closes the pool's connections when the process exits or the library is
// unloaded, so their files are released and the WAL checkpointed.
struct PoolShutDown {
    ~PoolShutDown() {
        if (ConnectionPool* pool = ConnectionPool::created_.load(std::memory_order_acquire)) pool->ShutDown();
    }
} g_poolShutDown;

// One operation on the store. Hands the connection back to the pool when the
// operation succeeded; one that failed is closed, so a damaged or replaced
// store is opened afresh.
class Lease {
public:
    Lease() : pool_(ConnectionPool::Instance()) {
        pool_.Enter();
        try {
            connection_ = pool_.Acquire();
        } catch (...) {
            pool_.Leave();
            throw;
        }
    }
    ~Lease() {
        // Compared with the count at the start, so that calls made from a
        // destructor during unwinding still reuse their connection.
        if (std::uncaught_exceptions() == exceptionsAtStart_) pool_.Release(connection_);
        connection_.reset();
        pool_.Leave();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    StoreConnection* operator->() { return connection_.get(); }

private:
    ConnectionPool& pool_;
    const int exceptionsAtStart_ = std::uncaught_exceptions();
    std::unique_ptr<StoreConnection> connection_;
};

class PosixEventLog : public EventLog {
public:
    bool Exists(const std::u16string& logName) override { return Lease()->LogExists(logName); }
    bool SourceExists(const std::u16string& sourceName) override { return Lease()->SourceExists(sourceName); }
    void CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) override {
        Lease()->RegisterSource(sourceName, logName);
    }
    void WriteEntry(const std::u16string& sourceName, const std::u16string& message) override {
        Lease()->AppendEntry(sourceName, message);
    }
};

}  // namespace

EventLog& EmbeddedEventLog() {
    // Never destroyed, like the pool: calls may outlive static destruction.
    alignas(PosixEventLog) static unsigned char storage[sizeof(PosixEventLog)];
    static PosixEventLog* eventLog = new (storage) PosixEventLog;
    return *eventLog;
}

}  // namespace posix
}  // namespace scribon::platform
