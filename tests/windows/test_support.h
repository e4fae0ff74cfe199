// Shared by the Windows tests: the event log's registry key as the tests
// read and prepare it, and a vectored handler that observes the structured
// exception through which a failure leaves LogInformation.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scribon.h"

namespace scribon_test {

using LogInformationFn = int32_t(SCRIBON_CALL*)(int32_t, int32_t, int32_t, const char16_t*, const char16_t*,
                                                const char16_t*);

inline const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline std::u16string U(const std::wstring& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.c_str()), text.size());
}

// Paths are relative to HKLM\SYSTEM\CurrentControlSet\Services\EventLog.
inline std::wstring EventLogPath(const std::u16string& relative) {
    std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\EventLog";
    if (!relative.empty()) path += L"\\" + std::wstring(W(relative));
    return path;
}

inline bool KeyExists(const std::u16string& relative) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventLogPath(relative).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

inline std::optional<Value> ReadValue(const std::u16string& relative, const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventLogPath(relative).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    Value value;
    DWORD bytes = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &bytes);
    if (rc == ERROR_SUCCESS) {
        value.data.resize(bytes);
        rc = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &bytes);
        value.data.resize(bytes);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return value;
}

inline std::optional<DWORD> ReadDword(const std::u16string& relative, const wchar_t* name) {
    auto value = ReadValue(relative, name);
    if (!value || value->type != REG_DWORD || value->data.size() != sizeof(DWORD)) return std::nullopt;
    return *reinterpret_cast<const DWORD*>(value->data.data());
}

// A REG_SZ or REG_EXPAND_SZ value without its terminating zero.
inline std::optional<std::u16string> ReadString(const std::u16string& relative, const wchar_t* name,
                                                DWORD* type = nullptr) {
    auto value = ReadValue(relative, name);
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    if (type) *type = value->type;
    std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

inline std::vector<std::u16string> ReadMultiString(const std::u16string& relative, const wchar_t* name) {
    std::vector<std::u16string> strings;
    auto value = ReadValue(relative, name);
    if (!value || value->type != REG_MULTI_SZ) return strings;
    const char16_t* units = reinterpret_cast<const char16_t*>(value->data.data());
    std::size_t count = value->data.size() / 2, start = 0;
    for (std::size_t i = 0; i <= count; ++i) {
        if (i == count || units[i] == u'\0') {
            if (i > start) strings.emplace_back(units + start, i - start);
            start = i + 1;
        }
    }
    return strings;
}

// The subkeys of a key, as the registry spells them.
inline std::vector<std::u16string> SubkeyNames(const std::u16string& relative) {
    std::vector<std::u16string> names;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, EventLogPath(relative).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(U(std::wstring(name, length)));
    }
    RegCloseKey(key);
    return names;
}

// Creates the key (and its parents) as another program would have, with an
// optional string value.
inline void CreateKey(const std::u16string& relative, const wchar_t* valueName = nullptr,
                      const std::u16string& value = u"") {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventLogPath(relative).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    if (valueName)
        RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
}

// What one call of LogInformation did.
struct Outcome {
    int32_t result = -1;
    int raised = 0;              // structured exceptions with SCRIBON_EXCEPTION_CODE
    uint32_t code = 0;           // ExceptionInformation[0] of the last one
    DWORD parameters = 0;        // NumberParameters
    DWORD flags = 0;             // ExceptionFlags (0: continuable)
    DWORD lastErrorRaised = 0;   // GetLastError() inside the handler
    DWORD lastErrorAfter = 0;    // GetLastError() after the call
};

namespace detail {
inline thread_local Outcome* g_current = nullptr;

inline LONG CALLBACK ObserveFailure(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    // Everything else (the C++ runtime's own exceptions among them) goes on.
    if (record->ExceptionCode != SCRIBON_EXCEPTION_CODE || !g_current) return EXCEPTION_CONTINUE_SEARCH;
    ++g_current->raised;
    g_current->parameters = record->NumberParameters;
    g_current->flags = record->ExceptionFlags;
    g_current->code = record->NumberParameters > 0 ? static_cast<uint32_t>(record->ExceptionInformation[0]) : 0;
    g_current->lastErrorRaised = GetLastError();
    SetLastError(0);  // LogInformation must set it again after continuing
    return EXCEPTION_CONTINUE_EXECUTION;
}
}  // namespace detail

// Installs the handler for the lifetime of the object.
class FailureObserver {
public:
    FailureObserver() : handle_(AddVectoredExceptionHandler(1, detail::ObserveFailure)) {}
    ~FailureObserver() { RemoveVectoredExceptionHandler(handle_); }
    FailureObserver(const FailureObserver&) = delete;
    FailureObserver& operator=(const FailureObserver&) = delete;

private:
    void* handle_;
};

// Calls LogInformation with a FailureObserver installed by the caller.
inline Outcome Call(LogInformationFn fn, const char16_t* source, const char16_t* message, const char16_t* log,
                    int32_t eventId = 0, int32_t type = 0, int32_t category = 0) {
    Outcome outcome;
    detail::g_current = &outcome;
    outcome.result = fn(eventId, type, category, source, message, log);
    outcome.lastErrorAfter = GetLastError();
    detail::g_current = nullptr;
    return outcome;
}

}  // namespace scribon_test
