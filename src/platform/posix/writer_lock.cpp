#include "platform/posix/writer_lock.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/error.h"
#include "platform/posix/spin.h"
#include "platform/posix/store_calls.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace scribon::platform::posix {

std::chrono::milliseconds g_callTimeout = kCallTimeout;

namespace {

constexpr uint32_t kPageMagic = 0x4B4C4353;  // "SCLK"
// Processes share the mutex only when they agree on its size and the word size.
constexpr uint32_t kPageLayout =
    (1u << 24) | (static_cast<uint32_t>(sizeof(void*)) << 16) | static_cast<uint32_t>(sizeof(pthread_mutex_t));
constexpr std::size_t kPageSize = 4096;
// Waits on the mutex are cut into slices of this, so that the steady
// deadline rules even if the wall clock the call takes is changed.
constexpr std::chrono::milliseconds kWaitSlice{200};

// Writers take turns in the order they came (see SharedLockPage). The next
// ones wait awake for a while where the process has processors to spare, so
// that the turn passes without a wake-up; the others sleep.
constexpr std::size_t kTurnSlots = 64;
constexpr uint32_t kAwakeTurns = 2;  // the next this many turns wait awake
constexpr std::chrono::microseconds kAwakeTime{200};
// A writer whose turn it is keeps it for more holds in a row while others
// wait (up to kHoldsPerTurn, none begun later than kTurnTimeNs after the
// first), if it comes back for the mutex within kKeepTimeNs: its
// connection's cache of the store stays valid (another writer's commit
// empties it), which makes a hold about half as long. The next writer,
// woken at each such release, takes over a turn not used in time.
constexpr unsigned kHoldsPerTurn = 8;
constexpr uint64_t kTurnTimeNs = 500000;
constexpr uint64_t kKeepTimeNs = 30000;

uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// A turn not taken for this long while nobody holds the mutex belongs to a
// writer that died or gave up waiting: a writer waiting behind it takes the
// mutex out of turn, the nearest first (this times its distance, up to
// kMaxStallTurns). A holder, however long it holds, keeps the others waiting.
constexpr std::chrono::milliseconds kStalledTurn{20};
constexpr uint32_t kMaxStallTurns = 8;

// Turns are counted modulo 2^32: a is at or past b.
inline bool AtOrPast(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

// Futex calls on a word of the shared page (not private: other processes
// wait on it too).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::nanoseconds timeout) {
    timespec relative;
    relative.tv_sec = static_cast<time_t>(timeout.count() / 1000000000);
    relative.tv_nsec = static_cast<long>(timeout.count() % 1000000000);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected, &relative, nullptr, 0);
}
void FutexWakeAll(std::atomic<uint32_t>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// ThreadSanitizer learns of a timed lock only when it returns 0: told here
// that one which returned EOWNERDEAD is held too.
#if defined(__SANITIZE_THREAD__)
void NoteHeldAfterOwnerDied(pthread_mutex_t* mutex) {
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
}
#else
void NoteHeldAfterOwnerDied(pthread_mutex_t*) {}
#endif

[[noreturn]] void FailLock(const std::string& path, const std::string& why) {
    Fail(kErrorEventLogCantStart, "cannot take the writers' lock " + path + ": " + why);
}

}  // namespace

// Where a writer whose turn is near sleeps: woken when the turns move.
struct TurnSlot {
    std::atomic<uint32_t> moves;     // the futex word: changed at each wake-up
    std::atomic<uint32_t> sleepers;  // writers asleep on it
};

// The mutex alone keeps writers apart and survives a holder killed with it,
// but hands itself to whoever runs first when it is released: a writer that
// releases and comes back at once takes it again before a sleeping one is
// scheduled, so some waited many holds. Writers therefore draw a ticket and
// lock the mutex when their turn comes; the holder passes the turn on when it
// unlocks. The turns order writers, the mutex keeps them apart: a turn
// wrongly taken or skipped costs order, never exclusion. Words a page made by
// an older version leaves zero, so that writers which take no turns share
// it, unordered.
struct SharedLockPage {
    std::atomic<uint32_t> magic;  // kPageMagic once the mutex is made
    uint32_t layout;
    std::atomic<uint32_t> nextTicket;  // the ticket the next writer draws
    std::atomic<uint32_t> turn;        // the ticket whose turn it is
    // Until when (steady clock, ns) the writer whose turn it is keeps it
    // between two holds; 0 while it holds the mutex or passed the turn on.
    std::atomic<uint64_t> keptUntil;
    uint32_t reserved[10];
    pthread_mutex_t mutex;
    alignas(64) TurnSlot slots[kTurnSlots];  // by ticket modulo kTurnSlots
};
static_assert(sizeof(SharedLockPage) <= kPageSize);
static_assert(offsetof(SharedLockPage, mutex) == 64, "the mutex stays where older versions put it");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

WriterLock::WriterLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

WriterLock::~WriterLock() {
    if (held_) Release();
    if (page_) ::munmap(page_, kPageSize);
    if (fd_ >= 0) ::close(fd_);
}

bool WriterLock::LockFile(Deadline deadline) {
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (g_storeCalls.lockFile(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) FailLock(path_, std::strerror(errno));
        // Held without the mutex: by a writer that uses flock() alone. Rare,
        // so polled.
        auto left = Remaining(deadline);
        if (left.count() == 0) return false;
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, left));
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

void WriterLock::Attach(Deadline deadline) {
    auto map = [this]() -> SharedLockPage* {
        void* p = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        return p == MAP_FAILED ? nullptr : static_cast<SharedLockPage*>(p);
    };
    auto adopt = [this](SharedLockPage* page) {
        // Another layout, or not a lock page at all: flock() alone.
        if (page->magic.load(std::memory_order_acquire) == kPageMagic && page->layout == kPageLayout) {
            page_ = page;
        } else {
            ::munmap(page, kPageSize);
        }
        attached_ = true;
    };
    struct stat st;
    if (g_storeCalls.fstatFile(fd_, &st) != 0) FailLock(path_, std::strerror(errno));
    if (st.st_size >= static_cast<off_t>(kPageSize)) {
        SharedLockPage* page = map();
        if (!page) FailLock(path_, std::strerror(errno));
        if (page->magic.load(std::memory_order_acquire) == kPageMagic) return adopt(page);
        ::munmap(page, kPageSize);  // being made: wait for its maker below
    }

    // Making the page: under flock(), so two makers cannot meet; nobody uses
    // the mutex before the magic number says it is made.
    if (!LockFile(deadline)) FailLock(path_, "held by another writer past the call's deadline");
    struct Unlock {
        int fd;
        ~Unlock() { g_storeCalls.lockFile(fd, LOCK_UN); }
    } unlock{fd_};
    if (g_storeCalls.fstatFile(fd_, &st) != 0) FailLock(path_, std::strerror(errno));
    if (st.st_size != 0 && st.st_size < static_cast<off_t>(kPageSize)) {
        attached_ = true;  // not a file this code made: flock() alone
        return;
    }
    if (st.st_size == 0) {
        // Written rather than truncated to size, so that a full disk is an
        // error here and never a SIGBUS on the mapped page.
        static const char zeros[kPageSize] = {};
        if (::pwrite(fd_, zeros, kPageSize, 0) != static_cast<ssize_t>(kPageSize)) {
            int err = errno;
            (void)::ftruncate(fd_, 0);
            Fail(err == ENOSPC || err == EDQUOT ? kErrorDiskFull : kErrorEventLogCantStart,
                 "cannot make the writers' lock " + path_ + ": " + std::strerror(err));
        }
    }
    SharedLockPage* page = map();
    if (!page) FailLock(path_, std::strerror(errno));
    if (page->magic.load(std::memory_order_acquire) != kPageMagic) {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        int rc = pthread_mutex_init(&page->mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
        if (rc != 0) {
            ::munmap(page, kPageSize);
            FailLock(path_, std::strerror(rc));
        }
        page->layout = kPageLayout;
        page->magic.store(kPageMagic, std::memory_order_release);
    }
    adopt(page);
}

bool WriterLock::WaitForTurn(Deadline deadline) {
    SharedLockPage& page = *page_;
    TurnSlot& slot = page.slots[ticket_ % kTurnSlots];
    uint32_t seenTurn = page.turn.load();
    uint64_t seenKept = page.keptUntil.load();
    Deadline seenSince = Clock::now();
    bool awakeFor = false;  // waited awake since the turns last moved
    for (;;) {
        const uint32_t turn = page.turn.load();
        if (AtOrPast(turn, ticket_)) return false;
        const uint64_t kept = page.keptUntil.load();
        const Deadline now = Clock::now();
        if (turn != seenTurn || kept != seenKept) {
            seenTurn = turn;
            seenKept = kept;
            seenSince = now;
            awakeFor = false;
        }
        const auto stalledAfter = kStalledTurn * std::min(ticket_ - turn, kMaxStallTurns);
        if (now - seenSince >= stalledAfter) {
            if (TakeStalledTurn(turn)) return true;
            seenSince = now;
        }
        if (now >= deadline) FailLock(path_, "held by another writer past the call's deadline");
        if (kept != 0 && turn == ticket_ - 1) {
            // Next, and the turn kept between two holds: taken over once
            // its writer did not come back in time. A time further ahead
            // than a turn is ever kept is not of this clock: taken as past.
            const uint64_t nowNs = SteadyNs();
            if (nowNs >= kept || kept - nowNs > kKeepTimeNs) {
                uint64_t expected = kept;
                if (page.keptUntil.compare_exchange_strong(expected, 0)) {
                    uint32_t previous = turn;
                    page.turn.compare_exchange_strong(previous, ticket_);
                }
                continue;
            }
            if (ProcessorsToSpare()) {
                while (page.keptUntil.load(std::memory_order_relaxed) == kept && SteadyNs() < kept) CpuRelax();
            } else {
                // Asleep, so that the writer keeping the turn can run.
                slot.sleepers.fetch_add(1);
                const uint32_t moves = slot.moves.load();
                if (page.keptUntil.load() == kept) FutexWait(slot.moves, moves, std::chrono::nanoseconds(kept - nowNs));
                slot.sleepers.fetch_sub(1);
            }
            continue;
        }
        if (!awakeFor && ticket_ - turn <= kAwakeTurns && ProcessorsToSpare()) {
            awakeFor = true;
            const Deadline until = std::min(now + kAwakeTime, deadline);
            for (unsigned i = 1; page.turn.load(std::memory_order_relaxed) == turn &&
                                 page.keptUntil.load(std::memory_order_relaxed) == kept;
                 ++i) {
                CpuRelax();
                if (i % 64 == 0 && Clock::now() >= until) break;
            }
            continue;
        }
        // Asleep until the turns move near this one, or long enough to see a
        // stalled turn or the deadline.
        slot.sleepers.fetch_add(1);
        const uint32_t moves = slot.moves.load();
        if (page.turn.load() == turn && page.keptUntil.load() == kept)
            FutexWait(slot.moves, moves,
                      std::min<std::chrono::nanoseconds>(stalledAfter - (now - seenSince), Remaining(deadline)));
        slot.sleepers.fetch_sub(1);
    }
}

bool WriterLock::TakeStalledTurn(uint32_t turn) {
    SharedLockPage& page = *page_;
    const int rc = pthread_mutex_trylock(&page.mutex);
    if (rc == EBUSY) return false;  // held: its holder passes the turn on
    if (rc != 0 && rc != EOWNERDEAD) return false;  // not a sound mutex: the wait for it says so
    // (ThreadSanitizer counts a trylock that returned EOWNERDEAD as held.)
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&page.mutex);
    // Free (or its holder died) and the turn not taken: this writer takes
    // it, unless the turn moved meanwhile to another.
    uint32_t expected = turn;
    if (page.turn.compare_exchange_strong(expected, ticket_) || AtOrPast(expected, ticket_)) return true;
    pthread_mutex_unlock(&page.mutex);
    return false;
}

void WriterLock::PassTurn() noexcept {
    SharedLockPage& page = *page_;
    const uint32_t next = ticket_ + 1;
    uint32_t turn = page.turn.load();
    // Only forward: a writer that took a stalled turn may be past this one.
    while (!AtOrPast(turn, next))
        if (page.turn.compare_exchange_weak(turn, next)) break;
    // The writers of the next turns wake up: the first to take the mutex,
    // the others to wait awake for theirs.
    for (uint32_t i = 0; i <= kAwakeTurns; ++i) WakeTurn(next + i);
}

void WriterLock::WakeTurn(uint32_t ticket) noexcept {
    TurnSlot& slot = page_->slots[ticket % kTurnSlots];
    slot.moves.fetch_add(1);
    if (slot.sleepers.load() != 0) FutexWakeAll(slot.moves);
}

void WriterLock::Acquire(Deadline deadline) {
    if (!attached_) Attach(deadline);
    if (page_) {
        bool locked = false;
        // Back in time for the turn it kept: the same turn again.
        const bool again = keeping_ && page_->turn.load() == ticket_ && page_->keptUntil.exchange(0) != 0;
        keeping_ = false;
        if (!again) {
            holdsInTurn_ = 0;
            ticket_ = page_->nextTicket.fetch_add(1);
            locked = WaitForTurn(deadline);
        }
        while (!locked) {
            const timespec at = RealtimeIn(std::min<std::chrono::nanoseconds>(Remaining(deadline), kWaitSlice));
            int rc = pthread_mutex_timedlock(&page_->mutex, &at);
            if (rc == 0) break;
            if (rc == EOWNERDEAD) {
                // Its holder died. What it left half-done in the store SQLite
                // rolls back; the lock itself is sound again.
                pthread_mutex_consistent(&page_->mutex);
                NoteHeldAfterOwnerDied(&page_->mutex);
                break;
            }
            if (rc == ETIMEDOUT) {
                if (Remaining(deadline).count() == 0) {
                    PassTurn();
                    FailLock(path_, "held by another writer past the call's deadline");
                }
                continue;
            }
            // A page that is no longer a sound mutex: flock(), which every
            // writer also takes, keeps writers apart without it.
            PassTurn();
            ::munmap(page_, kPageSize);
            page_ = nullptr;
            break;
        }
        if (!again) turnSince_ = SteadyNs();
    }
    bool locked = false;
    try {
        locked = LockFile(deadline);
    } catch (...) {
        UnlockMutex();
        throw;
    }
    if (!locked) {
        UnlockMutex();
        FailLock(path_, "held by another writer past the call's deadline");
    }
    held_ = true;
}

void WriterLock::UnlockMutex() noexcept {
    if (!page_) return;
    pthread_mutex_unlock(&page_->mutex);
    PassTurn();
}

void WriterLock::Release() noexcept {
    g_storeCalls.lockFile(fd_, LOCK_UN);
    held_ = false;
    if (!page_) return;
    pthread_mutex_unlock(&page_->mutex);
    // Kept for the next hold only while others wait; passed on otherwise,
    // which costs nothing when nobody waits.
    const uint64_t now = SteadyNs();
    if (++holdsInTurn_ < kHoldsPerTurn && now - turnSince_ < kTurnTimeNs && page_->nextTicket.load() != ticket_ + 1) {
        page_->keptUntil.store(now + kKeepTimeNs);
        keeping_ = true;
        WakeTurn(ticket_ + 1);  // if asleep, to see the kept turn
        return;
    }
    PassTurn();
}

}  // namespace scribon::platform::posix
