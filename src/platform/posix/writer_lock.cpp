#include "platform/posix/writer_lock.h"

#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/error.h"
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

struct SharedLockPage {
    std::atomic<uint32_t> magic;  // kPageMagic once the mutex is made
    uint32_t layout;
    uint32_t reserved[14];
    pthread_mutex_t mutex;
};
static_assert(sizeof(SharedLockPage) <= kPageSize);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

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

void WriterLock::Acquire(Deadline deadline) {
    if (!attached_) Attach(deadline);
    if (page_) {
        for (;;) {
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
                if (Remaining(deadline).count() == 0) FailLock(path_, "held by another writer past the call's deadline");
                continue;
            }
            // A page that is no longer a sound mutex: flock(), which every
            // writer also takes, keeps writers apart without it.
            ::munmap(page_, kPageSize);
            page_ = nullptr;
            break;
        }
    }
    bool locked = false;
    try {
        locked = LockFile(deadline);
    } catch (...) {
        if (page_) pthread_mutex_unlock(&page_->mutex);
        throw;
    }
    if (!locked) {
        if (page_) pthread_mutex_unlock(&page_->mutex);
        FailLock(path_, "held by another writer past the call's deadline");
    }
    held_ = true;
}

void WriterLock::Release() noexcept {
    g_storeCalls.lockFile(fd_, LOCK_UN);
    if (page_) pthread_mutex_unlock(&page_->mutex);
    held_ = false;
}

}  // namespace scribon::platform::posix
