// The Windows loader's notifications go straight to the shared hook.
#include "entry/entry.h"
#include "platform/windows/native_critical_section.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return scribon::EntryHook(module, reason, reserved);
}
