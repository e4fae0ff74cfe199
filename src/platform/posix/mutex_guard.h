// Holds a pthread mutex for the life of a scope.
#pragma once

#include <pthread.h>

namespace scribon::platform::posix {

struct MutexGuard {
    explicit MutexGuard(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~MutexGuard() { pthread_mutex_unlock(&mutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    pthread_mutex_t& mutex;
};

}  // namespace scribon::platform::posix
