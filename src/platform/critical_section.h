// The module lock. native_critical_section.h comes from the platform folder
// the build selects and defines CriticalSection with Initialize, Delete,
// Enter and Leave.
#pragma once

#include "native_critical_section.h"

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
