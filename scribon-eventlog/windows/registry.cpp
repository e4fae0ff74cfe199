#include "registry.h"

#include <algorithm>
#include <utility>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "platform/windows/event_log_calls.h"
#include "platform/windows/registry_key.h"

namespace scribon::eventlog::windows {
namespace {

using platform::EventLogError;
using platform::Fail;
using platform::SameName;
using platform::ToUtf8;

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string U(const wchar_t* text, std::size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

[[noreturn]] void FailWin32(LSTATUS error, const std::string& what) {
    Fail(platform::windows::TranslateWin32Error(static_cast<DWORD>(error)),
         what + " (Win32 error " + std::to_string(error) + ")");
}

using Key = platform::windows::RegistryKey;

const std::u16string kRoot = U(platform::windows::kEventLogKey, wcslen(platform::windows::kEventLogKey));

// A log name used as one registry key; with '\' it would name another key.
// Logs that others created may break the rules for new logs, so only this
// is checked before looking for one.
void CheckKeyName(const std::u16string& name, const char* what) {
    if (name.empty()) Fail(platform::kErrorInvalidParameter, std::string("empty ") + what + " name");
    if (name.size() > 255 || name.find(u'\\') != std::u16string::npos)
        Fail(platform::kErrorInvalidName, std::string("invalid ") + what + " name " + ToUtf8(name));
}

Key Open(const std::u16string& relative, REGSAM access) {
    Key key;
    const std::u16string path = relative.empty() ? kRoot : kRoot + u"\\" + relative;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(path), 0, access, key.Out());
    if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot open HKLM\\" + ToUtf8(path));
    return key;
}

std::vector<std::u16string> Subkeys(HKEY key) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        DWORD length = 256;
        LSTATUS rc = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot list a registry key");
        names.push_back(U(name, length));
    }
    return names;
}

std::optional<uint32_t> ReadDword(HKEY key, const wchar_t* name) {
    DWORD value = 0, type = 0, bytes = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return std::nullopt;
    return value;
}

std::vector<std::u16string> ReadMultiString(HKEY key, const wchar_t* name) {
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return {};
    std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1);
    bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) != ERROR_SUCCESS)
        return {};
    data.resize(bytes / sizeof(wchar_t));
    std::vector<std::u16string> strings;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= data.size(); ++i)
        if (i == data.size() || data[i] == L'\0') {
            if (i > start) strings.push_back(U(data.data() + start, i - start));
            start = i + 1;
        }
    return strings;
}

// Takes the registration mutex the library takes, with the same bounded wait.
class RegistrationLock {
public:
    RegistrationLock() {
        mutex_ = CreateMutexW(nullptr, FALSE, platform::windows::kRegistrationMutexName);
        if (!mutex_) return;  // refused by another user's mutex: as the library, go on without it
        const DWORD wait = WaitForSingleObject(mutex_, platform::windows::kRegistrationWaitMs);
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return;
        CloseHandle(mutex_);
        mutex_ = nullptr;
        if (wait == WAIT_TIMEOUT)
            Fail(platform::kErrorEventLogCantStart, "another process has held the event-log registration lock for over " +
                                                        std::to_string(platform::windows::kRegistrationWaitMs / 1000) +
                                                        " s");
    }
    ~RegistrationLock() {
        if (mutex_) {
            ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
    }
    RegistrationLock(const RegistrationLock&) = delete;
    RegistrationLock& operator=(const RegistrationLock&) = delete;

private:
    HANDLE mutex_ = nullptr;
};

bool IsStandardLog(const std::u16string& log) {
    return SameName(log, platform::kApplicationLog) || SameName(log, platform::kSystemLog) ||
           SameName(log, u"Security");
}

}  // namespace

std::vector<LogInfo> ListLogs() {
    Key root = Open(u"", KEY_READ);
    std::vector<LogInfo> logs;
    for (const std::u16string& name : Subkeys(root.Get())) {
        LogInfo info;
        info.name = name;
        Key log;
        if (RegOpenKeyExW(root.Get(), W(name), 0, KEY_READ, log.Out()) == ERROR_SUCCESS) {
            info.sources = Subkeys(log.Get()).size();
            info.maxSize = ReadDword(log.Get(), L"MaxSize");
            info.retention = ReadDword(log.Get(), L"Retention");
        }
        logs.push_back(std::move(info));
    }
    return logs;
}

std::optional<std::u16string> FindLog(const std::u16string& log) {
    const std::u16string name = platform::EffectiveLogName(log);
    Key root = Open(u"", KEY_READ);
    for (const std::u16string& existing : Subkeys(root.Get()))
        if (SameName(existing, name)) return existing;
    return std::nullopt;
}

std::vector<SourceInfo> ListSources(const std::optional<std::u16string>& log) {
    std::vector<std::u16string> logs;
    if (log) {
        std::optional<std::u16string> found = FindLog(*log);
        if (!found) Fail(platform::kErrorNotFound, "no log named " + ToUtf8(platform::EffectiveLogName(*log)));
        logs.push_back(*found);
    } else {
        Key root = Open(u"", KEY_READ);
        logs = Subkeys(root.Get());
    }
    std::vector<SourceInfo> sources;
    for (const std::u16string& logName : logs) {
        Key key = Open(logName, KEY_READ);
        for (const std::u16string& source : Subkeys(key.Get())) sources.push_back({source, logName});
    }
    return sources;
}

std::optional<SourceInfo> FindSource(const std::u16string& source) {
    for (const SourceInfo& info : ListSources(std::nullopt))
        if (SameName(info.name, source)) return info;
    return std::nullopt;
}

SourceInfo RemoveSource(const std::u16string& source) {
    platform::CheckSourceName(source);  // the library's rules: no source it registers breaks them
    RegistrationLock lock;
    std::optional<SourceInfo> found = FindSource(source);
    if (!found) Fail(platform::kErrorNotFound, "no source named " + ToUtf8(source));
    if (SameName(found->name, found->log))
        Fail(platform::kErrorInvalidParameter, "the source " + ToUtf8(found->name) +
                                                   " is the log's own source; it goes only with its log (remove-log " +
                                                   ToUtf8(found->log) + ")");
    Key log = Open(found->log, KEY_READ | KEY_WRITE | DELETE);
    LSTATUS rc = RegDeleteTreeW(log.Get(), W(found->name));
    if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot remove the source " + ToUtf8(found->name));
    // Sources lists the log's sources for the event log service.
    std::vector<std::u16string> listed = ReadMultiString(log.Get(), L"Sources");
    const auto end = std::remove_if(listed.begin(), listed.end(),
                                    [&](const std::u16string& name) { return SameName(name, found->name); });
    if (end != listed.end()) {
        listed.erase(end, listed.end());
        std::u16string data;
        for (const std::u16string& name : listed) data += name + u'\0';
        data += u'\0';
        rc = RegSetValueExW(log.Get(), L"Sources", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size() * sizeof(char16_t)));
        if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot update the Sources of the log " + ToUtf8(found->log));
    }
    return *found;
}

std::size_t RemoveLog(const std::u16string& log) {
    const std::u16string name = platform::EffectiveLogName(log);
    CheckKeyName(name, "log");
    if (IsStandardLog(name))
        Fail(platform::kErrorInvalidParameter, "the standard log " + ToUtf8(name) + " cannot be removed");
    RegistrationLock lock;
    std::optional<std::u16string> found = FindLog(name);
    if (!found) Fail(platform::kErrorNotFound, "no log named " + ToUtf8(name));
    std::size_t sources;
    {
        Key key = Open(*found, KEY_READ);
        sources = Subkeys(key.Get()).size();
    }
    Key root = Open(u"", KEY_READ | KEY_WRITE | DELETE);
    LSTATUS rc = RegDeleteTreeW(root.Get(), W(*found));
    if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot remove the log " + ToUtf8(*found));
    return sources;
}

}  // namespace scribon::eventlog::windows
