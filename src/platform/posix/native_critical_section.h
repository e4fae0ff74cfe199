#pragma once

#include <pthread.h>

namespace scribon::platform {

class CriticalSection {
public:
    void Initialize() noexcept { pthread_mutex_init(&mutex_, nullptr); }
    // A default mutex holds no resources, so nothing is destroyed: threads
    // still calling while exit() runs the unload hook keep a valid lock.
    void Delete() noexcept {}
    void Enter() noexcept { pthread_mutex_lock(&mutex_); }
    void Leave() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace scribon::platform
