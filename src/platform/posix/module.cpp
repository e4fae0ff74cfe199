// ELF has no DllMain: the constructor and destructor of the shared object
// run the same hook with the process attach and detach reasons.
#include "entry.h"

namespace {

__attribute__((constructor)) void OnLoad() { scribon::EntryHook(nullptr, scribon::kProcessAttach, nullptr); }
__attribute__((destructor)) void OnUnload() { scribon::EntryHook(nullptr, scribon::kProcessDetach, nullptr); }

}  // namespace
