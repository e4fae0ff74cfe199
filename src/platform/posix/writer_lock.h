// The writers' lock of one store, on its lock file: writers of every thread
// and process take the store in turn, each waiting at most until its
// deadline.
#pragma once

#include <cstdint>
#include <string>

#include "platform/posix/deadline.h"

namespace scribon::platform::posix {

struct SharedLockPage;

// The lock file holds a process-shared robust mutex in its first page,
// mapped by every writer: waiting on it is a futex wait that a deadline can
// end, and a holder killed with the lock is detected by the kernel, so the
// next writer takes over. Writers take it in the order they came, by
// tickets in the same page. The file is also flock()ed while the mutex is held,
// which keeps writers apart from any that use flock() alone (older versions
// of this library, or a process that cannot use this layout of the page).
class WriterLock {
public:
    // Adopts fd, the lock file opened read-write; path is for messages.
    WriterLock(int fd, std::string path);
    ~WriterLock();
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Throws 1501 when the lock is not had by the deadline.
    void Acquire(Deadline deadline);
    void Release() noexcept;
    bool Held() const { return held_; }

private:
    // Maps the page, making it first when the file is new. Leaves page_ null
    // when the file is not in this layout: then flock() alone is used.
    void Attach(Deadline deadline);
    // flock(LOCK_EX) by the deadline; false when it passed.
    bool LockFile(Deadline deadline);
    // Until this writer's turn comes (false), or it took the mutex of a turn
    // nobody took (true). Throws 1501 at the deadline.
    bool WaitForTurn(Deadline deadline);
    bool TakeStalledTurn(uint32_t turn);
    // The next ticket's turn, and its writer woken.
    void PassTurn() noexcept;
    void WakeTurn(uint32_t ticket) noexcept;
    void UnlockMutex() noexcept;

    int fd_;
    std::string path_;
    SharedLockPage* page_ = nullptr;
    uint32_t ticket_ = 0;  // drawn by the last Acquire
    unsigned holdsInTurn_ = 0;
    uint64_t turnSince_ = 0;  // steady clock, ns: when this turn's first hold began
    bool keeping_ = false;  // the turn kept since the last Release
    bool attached_ = false;
    bool held_ = false;
};

}  // namespace scribon::platform::posix
