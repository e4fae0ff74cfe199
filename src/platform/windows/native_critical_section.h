/*
 * Wraps a Win32 critical section with no constructor or destructor work, so the owner must call
 * Initialize before the first Enter and Delete after the last Leave.
 */
#pragma once

#include "platform/windows/windows_api.h"

namespace scribon::platform {

class CriticalSection {
public:
    void Initialize() noexcept { InitializeCriticalSection(&cs_); }
    void Delete() noexcept { DeleteCriticalSection(&cs_); }
    void Enter() noexcept { EnterCriticalSection(&cs_); }
    void Leave() noexcept { LeaveCriticalSection(&cs_); }

private:
    CRITICAL_SECTION cs_;
};

}  // namespace scribon::platform
