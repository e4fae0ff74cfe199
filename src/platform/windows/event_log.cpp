// The event-log service on Windows. Registrations live in the registry under
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog (a log is a subkey, a
// source a subkey of its log); entries go through ReportEventW. The naming
// rules and the order of the decisions are those of the Linux store.
#include "platform/event_log.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/registration.h"
#include "platform/text.h"
#include "platform/windows/event_log_calls.h"
#include "platform/windows/registry_key.h"

// The base address of the image this code is linked into: the DLL, or a
// test program that links the layer directly.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace scribon::platform {

namespace windows {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

EventLogCalls DefaultEventLogCalls() {
    return {RegOpenKeyExW,   RegCreateKeyExW,      RegEnumKeyExW, RegQueryValueExW,
            RegSetValueExW,  RegisterEventSourceW, ReportEventW,  DeregisterEventSource};
}

EventLogCalls g_eventLogCalls = DefaultEventLogCalls();

uint32_t TranslateWin32Error(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_WRITE_PROTECT:
            return kErrorAccessDenied;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_NOT_ENOUGH_QUOTA:
            return kErrorNotEnoughMemory;
        case ERROR_INVALID_PARAMETER:
            return kErrorInvalidParameter;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return kErrorDiskFull;
        // The log is at its MaxSize and its Retention lets no entry go.
        case ERROR_LOG_FILE_FULL:
            return kErrorLogFileFull;
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return kErrorInvalidName;
        case ERROR_ALREADY_EXISTS:
            return kErrorAlreadyExists;
        case ERROR_EVENTLOG_FILE_CORRUPT:
        case ERROR_FILE_CORRUPT:
        case ERROR_BADDB:
        case ERROR_BADKEY:
        case ERROR_REGISTRY_CORRUPT:
            return kErrorEventLogFileCorrupt;
        default:
            // The service is not running, the registry key is missing, an
            // RPC failed, ...: the event log cannot be used.
            return kErrorEventLogCantStart;
    }
}

namespace {

constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
// What a new custom log starts with: 20 MiB, entries overwritten as needed.
constexpr DWORD kNewLogMaxSize = 20 * 1024 * 1024;
constexpr DWORD kNewLogRetention = 0;
// Registry key names are at most 255 characters.
constexpr std::size_t kMaxKeyNameUnits = 255;

const wchar_t* W(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
std::u16string U(const wchar_t* text, std::size_t length) {
    return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
const std::u16string kEventLogPath = U(kEventLogKey, wcslen(kEventLogKey));

[[noreturn]] void FailWin32(DWORD error, const std::string& what) {
    Fail(TranslateWin32Error(error), what + " (Win32 error " + std::to_string(error) + ")");
}

using Key = RegistryKey;

// A name the registry holds as one key; with '\' it would be a path.
bool UsableAsKeyName(const std::u16string& name) {
    return !name.empty() && name.size() <= kMaxKeyNameUnits && name.find(u'\\') == std::u16string::npos;
}

Key OpenEventLogRoot() {
    Key root;
    LSTATUS rc = g_eventLogCalls.regOpenKeyEx(HKEY_LOCAL_MACHINE, kEventLogKey, 0, KEY_READ, root.Out());
    if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot open the event log's registry key");
    return root;
}

// True when the key exists, whether or not this user may read it.
bool KeyExists(HKEY parent, const std::u16string& path) {
    Key key;
    LSTATUS rc = g_eventLogCalls.regOpenKeyEx(parent, W(path), 0, KEY_READ, key.Out());
    if (rc == ERROR_SUCCESS || rc == ERROR_ACCESS_DENIED) return true;
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    FailWin32(rc, "cannot look up " + ToUtf8(path) + " in the event log's registry key");
}

std::vector<std::u16string> LogNames(HKEY root) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[kMaxKeyNameUnits + 1];
        DWORD length = kMaxKeyNameUnits + 1;
        LSTATUS rc = g_eventLogCalls.regEnumKeyEx(root, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot list the event logs");
        names.push_back(U(name, length));
    }
    return names;
}

// The log the source is registered with, searching every log. When no log
// this user can read holds it and some log cannot be read, the answer is
// unknown, and that is a failure (5).
std::optional<std::u16string> FindSourceLog(HKEY root, const std::u16string& sourceName) {
    if (!UsableAsKeyName(sourceName)) return std::nullopt;
    bool denied = false;
    for (const std::u16string& logName : LogNames(root)) {
        Key log;
        LSTATUS rc = g_eventLogCalls.regOpenKeyEx(root, W(logName), 0, KEY_READ, log.Out());
        if (rc == ERROR_ACCESS_DENIED) {
            denied = true;
            continue;
        }
        if (rc == ERROR_FILE_NOT_FOUND) continue;  // removed while we listed
        if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot open the log " + ToUtf8(logName));
        if (KeyExists(log.Get(), sourceName)) return logName;
    }
    if (denied)
        Fail(kErrorAccessDenied, "the source " + ToUtf8(sourceName) +
                                     " is in no log this user can read, and some logs cannot be read");
    return std::nullopt;
}

// Opens the key for writing, creating it when missing.
Key CreateKey(HKEY parent, const std::u16string& path) {
    Key key;
    DWORD disposition = 0;
    LSTATUS rc = g_eventLogCalls.regCreateKeyEx(parent, W(path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                KEY_READ | KEY_WRITE, nullptr, key.Out(), &disposition);
    if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot create " + ToUtf8(path) + " in the event log's registry key");
    return key;
}

bool ValueExists(HKEY key, const wchar_t* name) {
    LSTATUS rc = g_eventLogCalls.regQueryValueEx(key, name, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) return true;
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    FailWin32(rc, "cannot read a registry value");
}

void SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, std::size_t bytes) {
    LSTATUS rc = g_eventLogCalls.regSetValueEx(key, name, 0, type, static_cast<const BYTE*>(data),
                                               static_cast<DWORD>(bytes));
    if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot write a registry value");
}

// Values are set only when missing, so that settings an administrator made
// are kept.
void SetDwordIfMissing(HKEY key, const wchar_t* name, DWORD value) {
    if (!ValueExists(key, name)) SetValue(key, name, REG_DWORD, &value, sizeof value);
}

std::u16string g_messageFilePath;

// The file registered as EventMessageFile.
std::u16string ModulePath() {
    if (!g_messageFilePath.empty()) return g_messageFilePath;
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), path.data(),
                                          static_cast<DWORD>(path.size()));
        if (length == 0) FailWin32(GetLastError(), "cannot find the library's own path");
        if (length < path.size()) return U(path.data(), length);
        path.resize(path.size() * 2);
    }
}

std::vector<std::u16string> ReadMultiString(HKEY key, const wchar_t* name) {
    std::vector<wchar_t> data;
    DWORD type = 0;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        LSTATUS rc = g_eventLogCalls.regQueryValueEx(key, name, nullptr, &type,
                                                     reinterpret_cast<BYTE*>(data.data()), &bytes);
        if (rc == ERROR_FILE_NOT_FOUND) return {};
        // With no buffer a successful query only reports the size.
        if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && data.empty() && bytes > 0)) {
            data.resize(bytes / sizeof(wchar_t) + 1);
            continue;
        }
        if (rc != ERROR_SUCCESS) FailWin32(rc, "cannot read a registry value");
        data.resize(bytes / sizeof(wchar_t));
        break;
    }
    std::vector<std::u16string> strings;
    if (type != REG_MULTI_SZ) return strings;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= data.size(); ++i) {
        if (i == data.size() || data[i] == L'\0') {
            if (i > start) strings.push_back(U(data.data() + start, i - start));
            start = i + 1;
        }
    }
    return strings;
}

void AddToSources(HKEY log, const std::u16string& sourceName) {
    std::vector<std::u16string> sources = ReadMultiString(log, L"Sources");
    for (const std::u16string& source : sources)
        if (SameName(source, sourceName)) return;
    sources.push_back(sourceName);
    std::u16string data;
    for (const std::u16string& source : sources) {
        data += source;
        data += u'\0';
    }
    data += u'\0';
    SetValue(log, L"Sources", REG_MULTI_SZ, data.data(), data.size() * sizeof(char16_t));
}

void CreateSourceKey(HKEY log, const std::u16string& sourceName) {
    Key source = CreateKey(log, sourceName);
    if (!ValueExists(source.Get(), L"EventMessageFile")) {
        const std::u16string path = ModulePath();
        SetValue(source.Get(), L"EventMessageFile", REG_EXPAND_SZ, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    }
    SetDwordIfMissing(source.Get(), L"TypesSupported", kTypesSupported);
    AddToSources(log, sourceName);
}

// The string value, or nothing when it is missing or not a string.
std::optional<std::u16string> ReadString(HKEY key, const wchar_t* name) {
    std::vector<wchar_t> data(MAX_PATH);
    DWORD type = 0;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        LSTATUS rc = g_eventLogCalls.regQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                                     &bytes);
        if (rc == ERROR_MORE_DATA) {
            data.resize(bytes / sizeof(wchar_t) + 1);
            continue;
        }
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
        std::size_t length = bytes / sizeof(wchar_t);
        while (length > 0 && data[length - 1] == L'\0') --length;
        return U(data.data(), length);
    }
}

// True only when every file the value names (a list separated by ';') is
// an absolute path that certainly does not exist. Relative names, files
// that cannot be checked and anything found count as present.
bool NamesOnlyMissingFiles(const std::u16string& value) {
    bool any = false;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(u';', start);
        if (end == std::u16string::npos) end = value.size();
        const std::u16string item = value.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        wchar_t path[MAX_PATH * 2];
        const DWORD length = ExpandEnvironmentStringsW(W(item), path, MAX_PATH * 2);
        if (length == 0 || length > MAX_PATH * 2) return false;
        const bool absolute = (path[0] == L'\\' && path[1] == L'\\') ||
                              (((path[0] | 0x20) >= L'a' && (path[0] | 0x20) <= L'z') && path[1] == L':' &&
                               (path[2] == L'\\' || path[2] == L'/'));
        if (!absolute) return false;
        if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return false;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
        any = true;
    }
    return any;
}

// A source registered by an earlier copy of the DLL that has since been
// moved or removed keeps an EventMessageFile naming a file that is gone,
// and a viewer can render none of its entries. Point such a value at the
// running DLL, when this user may write the key; a message file that exists
// is never rewritten. Checked once per source per process, and never a
// reason for a call to fail: the entry matters more than its rendering.
void KeepMessageFileUsable(const std::u16string& sourceName) {
    static SRWLOCK lock = SRWLOCK_INIT;
    static std::vector<std::u16string> checked;  // folded names
    const std::u16string folded = FoldName(sourceName);
    {
        AcquireSRWLockShared(&lock);
        const bool done = std::find(checked.begin(), checked.end(), folded) != checked.end();
        ReleaseSRWLockShared(&lock);
        if (done) return;
    }
    try {
        Key root = OpenEventLogRoot();
        if (const std::optional<std::u16string> logName = FindSourceLog(root.Get(), sourceName)) {
            Key source;
            const std::u16string path = kEventLogPath + u"\\" + *logName + u"\\" + sourceName;
            if (g_eventLogCalls.regOpenKeyEx(HKEY_LOCAL_MACHINE, W(path), 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                             source.Out()) == ERROR_SUCCESS) {
                const std::optional<std::u16string> file = ReadString(source.Get(), L"EventMessageFile");
                if (file && NamesOnlyMissingFiles(*file)) {
                    const std::u16string module = ModulePath();
                    SetValue(source.Get(), L"EventMessageFile", REG_EXPAND_SZ, module.c_str(),
                             (module.size() + 1) * sizeof(char16_t));
                }
            }
        }
    } catch (...) {
    }
    AcquireSRWLockExclusive(&lock);
    if (std::find(checked.begin(), checked.end(), folded) == checked.end()) {
        try {
            checked.push_back(folded);
        } catch (...) {
        }
    }
    ReleaseSRWLockExclusive(&lock);
}

// The registration rules (platform/registration.h) over the registry; root
// is the EventLog key.
class RegistryTarget : public RegistrationTarget {
public:
    explicit RegistryTarget(HKEY root) : root_(root) {}
    bool LogExists(const std::u16string& logName) override {
        return UsableAsKeyName(logName) && KeyExists(root_, logName);
    }
    bool SourceIsIn(const std::u16string& sourceName, const std::u16string& logName) override {
        return KeyExists(root_, logName + u"\\" + sourceName);
    }
    bool SourceExists(const std::u16string& sourceName) override {
        return FindSourceLog(root_, sourceName).has_value();
    }
    std::vector<std::u16string> LogNames() override { return windows::LogNames(root_); }
    void CreateLog(const std::u16string& logName) override {
        Key log = CreateLogKey(logName);
        SetDwordIfMissing(log.Get(), L"MaxSize", kNewLogMaxSize);
        SetDwordIfMissing(log.Get(), L"Retention", kNewLogRetention);
        CreateSourceKey(log.Get(), logName);
    }
    void AddSource(const std::u16string& sourceName, const std::u16string& logName) override {
        CreateSourceKey(CreateLogKey(logName).Get(), sourceName);
    }

private:
    // Created through HKLM, so that the access check is the registry's own
    // (writing there needs administrator rights) rather than our handle's.
    static Key CreateLogKey(const std::u16string& logName) {
        return CreateKey(HKEY_LOCAL_MACHINE, kEventLogPath + u"\\" + logName);
    }
    HKEY root_;
};

// Serialises registrations among Scribon's callers, so that concurrent first
// calls for a new source both succeed and no update of a log's Sources is
// lost. The named mutex covers every thread of every process of the machine.
// Its wait is bounded: a holder stopped in a debugger or hung must not stall
// every first registration on the machine, so after kRegistrationWaitMs the
// call fails with 1501. When the mutex cannot be opened (another user's
// mutex may refuse this one), a process-wide lock still covers this
// process's threads. Both are plain Win32 objects, so that loading and
// unloading the library leaves nothing behind.
class RegistrationLock {
public:
    RegistrationLock() {
        mutex_ = CreateMutexW(nullptr, FALSE, kRegistrationMutexName);
        if (mutex_) {
            const DWORD wait = WaitForSingleObject(mutex_, kRegistrationWaitMs);
            // An abandoned mutex is owned all the same; the registry writes
            // it guarded are each complete or absent.
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return;
            CloseHandle(mutex_);
            mutex_ = nullptr;
            if (wait == WAIT_TIMEOUT)
                Fail(kErrorEventLogCantStart, "another process has held the event-log registration lock for over " +
                                                  std::to_string(kRegistrationWaitMs / 1000) + " s");
        }
        AcquireSRWLockExclusive(&g_localLock);
        local_ = true;
    }
    ~RegistrationLock() {
        if (mutex_) {
            ReleaseMutex(mutex_);
            CloseHandle(mutex_);
        }
        if (local_) ReleaseSRWLockExclusive(&g_localLock);
    }
    RegistrationLock(const RegistrationLock&) = delete;
    RegistrationLock& operator=(const RegistrationLock&) = delete;

private:
    static SRWLOCK g_localLock;
    HANDLE mutex_ = nullptr;
    bool local_ = false;
};

SRWLOCK RegistrationLock::g_localLock = SRWLOCK_INIT;

class WindowsEventLog : public EventLog {
public:
    bool Exists(const std::u16string& logName) override {
        const std::u16string name = EffectiveLogName(logName);
        if (!UsableAsKeyName(name)) return false;
        Key root = OpenEventLogRoot();
        return KeyExists(root.Get(), name);
    }

    bool SourceExists(const std::u16string& sourceName) override {
        Key root = OpenEventLogRoot();
        return FindSourceLog(root.Get(), sourceName).has_value();
    }

    void CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) override {
        CheckSourceName(sourceName);
        RegistrationLock lock;
        Key root = OpenEventLogRoot();
        RegistryTarget target(root.Get());
        Register(target, sourceName, EffectiveLogName(logName));
    }

    void WriteEntry(const std::u16string& sourceName, const std::u16string& message) override {
        CheckSourceName(sourceName);
        CheckMessage(message);
        if (!SourceExists(sourceName)) {
            // RegisterEventSourceW would write an unregistered source into
            // Application without registering it; register it there first.
            RegistrationLock lock;
            Key root = OpenEventLogRoot();
            RegistryTarget target(root.Get());
            if (!target.SourceExists(sourceName)) RegisterUnregisteredSource(target, sourceName);
        }
        KeepMessageFileUsable(sourceName);
        HANDLE source = g_eventLogCalls.registerEventSource(nullptr, W(sourceName));
        if (!source) FailWin32(GetLastError(), "cannot open the event source " + ToUtf8(sourceName));
        LPCWSTR strings[1] = {W(message)};
        const BOOL reported =
            g_eventLogCalls.reportEvent(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        const DWORD error = reported ? ERROR_SUCCESS : GetLastError();
        g_eventLogCalls.deregisterEventSource(source);
        if (!reported) FailWin32(error, "cannot write the entry under " + ToUtf8(sourceName));
    }
};

}  // namespace

void SetMessageFilePath(const std::u16string& path) { g_messageFilePath = path; }

}  // namespace windows

EventLog& SystemEventLog() {
    static windows::WindowsEventLog eventLog;
    return eventLog;
}

}  // namespace scribon::platform
