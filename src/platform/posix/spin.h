// Waiting awake. Waking a sleeping thread costs tens of microseconds, as
// much as a quick write; where the process has processors to spare, a thread
// that expects what it waits for soon polls for it a little while first.
#pragma once

#include <sched.h>

namespace scribon::platform::posix {

// More than four processors this process may run on: spinning then costs
// nobody a processor. Never on small machines.
inline bool ProcessorsToSpare() {
    static const bool spare = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 4;
    }();
    return spare;
}

// A hint to the processor inside a spin loop.
#if defined(__x86_64__) || defined(__i386__)
inline void CpuRelax() { __builtin_ia32_pause(); }
#elif defined(__aarch64__)
inline void CpuRelax() { asm volatile("yield"); }
#else
inline void CpuRelax() {}
#endif

}  // namespace scribon::platform::posix
