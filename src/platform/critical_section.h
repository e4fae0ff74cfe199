// The module lock. Each platform's native_critical_section.h defines
// CriticalSection with Initialize, Delete, Enter and Leave.
#pragma once

#ifdef _WIN32
#include "platform/windows/native_critical_section.h"
#else
#include "platform/posix/native_critical_section.h"
#endif

namespace scribon::platform {

class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CriticalSectionGuard() { cs_.Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

private:
    CriticalSection& cs_;
};

}  // namespace scribon::platform
