// The Windows loader's notifications go to the shared hook, after the DLL
// has pinned itself in the process.
//
// Once loaded, Scribon.dll stays loaded until the process ends: FreeLibrary
// does not unmap it. The C and C++ runtimes linked into the DLL take
// process-wide resources at every load (a TLS slot, events, thread handles)
// that an unload never returns, so a host that loads and unloads the DLL
// per call ran out of TLS slots after about a thousand cycles. Pinned, every
// later load is a reference count, and a FreeLibrary while other threads are
// still inside LogInformation cannot pull the code from under them. The
// unload hook then runs once, when the process ends.
#include "entry/entry.h"
#include "platform/windows/windows_api.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Should pinning fail, the DLL works as an ordinary one: refusing
        // the load would be worse.
        HMODULE pinned = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&DllMain), &pinned);
    }
    return scribon::EntryHook(module, reason, reserved);
}
