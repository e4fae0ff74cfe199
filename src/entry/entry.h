// The library's boundary with its host process.
#pragma once

#include <cstdint>

#include "platform/critical_section.h"

namespace scribon {

// Reasons a load hook is called with, as the Windows loader numbers them.
enum HookReason : uint32_t {
    kProcessDetach = 0,
    kProcessAttach = 1,
    kThreadAttach = 2,
    kThreadDetach = 3,
};

// Serialises the construction of Logger. Exists from process attach to detach.
extern platform::CriticalSection g_csSectionSync;

// The load/unload hook, called by the platform's loader glue. Returns 1 for
// every reason, so a load is never refused.
int EntryHook(void* module, uint32_t reason, void* reserved);

}  // namespace scribon
