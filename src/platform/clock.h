// The time entries are stamped with.
#pragma once

#include <chrono>
#include <cstdint>

namespace scribon::platform {

// UTC, microseconds since the epoch.
inline int64_t NowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace scribon::platform
