// How long one call may wait for the store: one deadline per call, from its
// start, covering every wait inside it (a connection, the writers' lock,
// SQLite's lock).
#pragma once

#include <chrono>
#include <ctime>

namespace scribon::platform::posix {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::chrono::milliseconds kCallTimeout{10000};

// kCallTimeout, except in tests that shorten it to keep waits short.
extern std::chrono::milliseconds g_callTimeout;

inline Deadline CallDeadline() { return Clock::now() + g_callTimeout; }

// What is left until the deadline, never negative.
inline std::chrono::nanoseconds Remaining(Deadline deadline) {
    auto left = deadline - Clock::now();
    return left.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(left) : std::chrono::nanoseconds{0};
}

// An absolute time on CLOCK_REALTIME for the pthread calls that take one,
// at most `slice` ahead: callers wait in slices and check the steady
// deadline between them, so a change of the wall clock cannot stretch a wait.
inline timespec RealtimeIn(std::chrono::nanoseconds wait) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long ns = static_cast<long long>(now.tv_nsec) + wait.count() % 1000000000;
    timespec at;
    at.tv_sec = now.tv_sec + static_cast<time_t>(wait.count() / 1000000000 + ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
    return at;
}

}  // namespace scribon::platform::posix
