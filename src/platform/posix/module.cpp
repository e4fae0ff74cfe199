// ELF has no DllMain: the constructor and destructor of the shared object
// run the same hook with the process attach and detach reasons.
#include <pthread.h>

#include "entry/entry.h"
#include "platform/posix/event_logs.h"

namespace {

// A child must not inherit the module lock held by another thread of its
// parent: it is taken across fork, and made anew in the child, where the
// parent's waiting threads do not exist.
void LockBeforeFork() { scribon::g_csSectionSync.Enter(); }
void UnlockInParent() { scribon::g_csSectionSync.Leave(); }
void RenewInChild() {
    scribon::g_csSectionSync.Leave();
    scribon::g_csSectionSync.Initialize();
}

__attribute__((constructor)) void OnLoad() {
    scribon::EntryHook(nullptr, scribon::kProcessAttach, nullptr);
    pthread_atfork(LockBeforeFork, UnlockInParent, RenewInChild);
    // After the line above: prepare handlers run last registered first, so a
    // fork waits for the calls inside the store before it takes the module lock.
    scribon::platform::posix::InitializeEventLogs();
}
__attribute__((destructor)) void OnUnload() { scribon::EntryHook(nullptr, scribon::kProcessDetach, nullptr); }

}  // namespace
