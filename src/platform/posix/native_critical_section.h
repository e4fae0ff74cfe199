#pragma once

#include <pthread.h>

namespace scribon::platform {

class CriticalSection {
public:
    void Initialize() noexcept { pthread_mutex_init(&mutex_, nullptr); }
    void Delete() noexcept { pthread_mutex_destroy(&mutex_); }
    void Enter() noexcept { pthread_mutex_lock(&mutex_); }
    void Leave() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace scribon::platform
