// The event-log service on Linux: the four operations over the store, with
// a pool of connections kept between calls (they belong to the service, as
// the Windows event log service keeps its files open).
#include "event_log.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "store.h"

namespace scribon::platform {

namespace posix {
namespace {

class ConnectionPool {
public:
    ConnectionPool() {
        pthread_atfork(&ConnectionPool::BeforeFork, &ConnectionPool::AfterForkParent, &ConnectionPool::AfterForkChild);
    }

    // A connection to the store the environment names now, opened when the
    // pool has none idle for it.
    std::unique_ptr<StoreConnection> Acquire() {
        const std::string directory = ResolveStoreDirectory();
        std::vector<std::unique_ptr<StoreConnection>> inherited;
        std::unique_ptr<StoreConnection> found;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation_ != forks_) {
                // A forked child never uses its parent's connections: it
                // closes them (which leaves the parent's locks alone) so that
                // its own take real locks rather than the parent's bookkeeping.
                inherited.swap(idle_);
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

    void Release(std::unique_ptr<StoreConnection> c) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < kMaxIdle) idle_.push_back(std::move(c));
    }

    static ConnectionPool& Instance();

private:
    static constexpr std::size_t kMaxIdle = 64;

    // The pool's mutex is never held across fork, so the child can take it.
    static void BeforeFork() { Instance().mutex_.lock(); }
    static void AfterForkParent() { Instance().mutex_.unlock(); }
    static void AfterForkChild() {
        ++Instance().forks_;
        Instance().mutex_.unlock();
    }

    std::mutex mutex_;
    // Forks seen in this process's line, and how many the idle connections
    // were made before; they differ in a child until it drops them.
    unsigned forks_ = 0;
    unsigned generation_ = 0;
    std::vector<std::unique_ptr<StoreConnection>> idle_;
};

ConnectionPool& ConnectionPool::Instance() {
    static ConnectionPool pool;
    return pool;
}

// Hands a connection back to the pool when the operation succeeded; one
// that failed is closed, so a damaged or replaced store is opened afresh.
class Lease {
public:
    Lease() : connection_(ConnectionPool::Instance().Acquire()) {}
    ~Lease() {
        if (std::uncaught_exceptions() == 0) ConnectionPool::Instance().Release(std::move(connection_));
    }
    StoreConnection* operator->() { return connection_.get(); }

private:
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
}  // namespace posix

EventLog& SystemEventLog() {
    static posix::PosixEventLog eventLog;
    return eventLog;
}

}  // namespace scribon::platform
