// The registry and event-reporting calls of the Windows event-log layer, in
// one table that a test build can replace to make them fail. Production
// code never changes it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/windows/windows_api.h"

namespace scribon::platform::windows {

struct EventLogCalls {
    LSTATUS(WINAPI* regOpenKeyEx)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
    LSTATUS(WINAPI* regCreateKeyEx)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY, LPDWORD);
    LSTATUS(WINAPI* regEnumKeyEx)(HKEY, DWORD, LPWSTR, LPDWORD, LPDWORD, LPWSTR, LPDWORD, PFILETIME);
    LSTATUS(WINAPI* regQueryValueEx)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
    LSTATUS(WINAPI* regSetValueEx)(HKEY, LPCWSTR, DWORD, DWORD, const BYTE*, DWORD);
    HANDLE(WINAPI* registerEventSource)(LPCWSTR, LPCWSTR);
    BOOL(WINAPI* reportEvent)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCWSTR*, LPVOID);
    BOOL(WINAPI* deregisterEventSource)(HANDLE);
};
extern EventLogCalls g_eventLogCalls;
EventLogCalls DefaultEventLogCalls();

// Where logs live: a log is a subkey, a source a subkey of its log.
inline constexpr const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog";

// The machine-wide mutex that serialises registrations, and how long a call
// waits for it before failing with 1501.
inline constexpr const wchar_t* kRegistrationMutexName = L"Global\\Scribon.EventLogRegistration";
inline constexpr DWORD kRegistrationWaitMs = 10000;

// The file registrations name as EventMessageFile: by default the module this
// code is linked into (Scribon.dll). A program that links the layer itself,
// the registration tool, names Scribon.dll here before registering.
void SetMessageFilePath(const std::u16string& path);

// The result code (see include/scribon.h) for a Win32 error or LSTATUS.
uint32_t TranslateWin32Error(DWORD error);

}  // namespace scribon::platform::windows
