// The real Scribon.dll, loaded at run time, against the registry of a fresh
// Wine prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

namespace scribon_test {
namespace {

// Drives the built library through its exported function and then reads the event log's registry
// keys to see what the calls left there. The fixture loads the DLL, resolves the export and
// installs the failure observer; its Log helper passes a call through the resolved pointer and
// brings back an Outcome, which ExpectSuccess or ExpectFailure checks as a whole. The tests share
// one registry and delete nothing from it, so a test that expects a fresh registration needs log
// and source names that no other test uses. The entries themselves are not read back.
LogInformationFn Resolve(HMODULE module, const char* name) {
    // FARPROC is a generic function pointer; a detour through void* says so.
    return reinterpret_cast<LogInformationFn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::wstring LibraryPath() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L"\\/") + 1) + L"Scribon.dll";
}

// The library is loaded and freed once per test. observer_ is a member, so the handler is in place
// before SetUp runs and is removed only after TearDown.
class ScribonDll : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(LibraryPath().c_str());
        ASSERT_NE(module_, nullptr) << "LoadLibraryW failed: " << GetLastError();
        logInformation_ = Resolve(module_, "LogInformation");
        ASSERT_NE(logInformation_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp or a failed assertion in a test, so the handle
        // can be null here.
        if (module_) FreeLibrary(module_);
    }

    // The strings come first so that tests can leave out the numbers; Call puts the arguments back
    // into the export's order, numbers before strings.
    Outcome Log(const char16_t* source, const char16_t* message, const char16_t* log, int32_t eventId = 0,
                int32_t type = 0, int32_t category = 0) {
        return Call(logInformation_, source, message, log, eventId, type, category);
    }
    // The path as the loader reports it for the loaded module, which makes it the expected value
    // for EventMessageFile wherever the test is run from.
    std::u16string ModulePath() {
        wchar_t path[MAX_PATH];
        DWORD length = GetModuleFileNameW(module_, path, MAX_PATH);
        return U(std::wstring(path, length));
    }
    // The source key has what the event log service needs to render entries.
    void ExpectSourceKey(const std::u16string& log, const std::u16string& source) {
        const std::u16string key = log + u"\\" + source;
        // An ASSERT in a helper returns from the helper only; the calling test goes on with its
        // next line.
        ASSERT_TRUE(KeyExists(key)) << "missing source key";
        DWORD type = 0;
        // ReadString fills in type only when it finds a string value. For a missing value or
        // another type it stays 0, and the type check below fails as well.
        EXPECT_EQ(ReadString(key, L"EventMessageFile", &type), ModulePath());
        EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
        // The three classic entry types as a bit mask: error 1, warning 2 and information 4 add up
        // to 7.
        EXPECT_EQ(ReadDword(key, L"TypesSupported"), 7u);
    }

    HMODULE module_ = nullptr;
    LogInformationFn logInformation_ = nullptr;
    FailureObserver observer_;
};

// Both checks are needed: the observer continues after an exception, so a call that raised still
// returns normally and has to be caught by its count.
void ExpectSuccess(const Outcome& outcome) {
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.raised, 0) << "raised code " << outcome.code;
}

// Checks one failure from both sides of the exception. The observer sets the last error to 0
// before it continues, so lastErrorAfter equals the code only if the library sets it again after
// the raise.
void ExpectFailure(const Outcome& outcome, uint32_t code) {
    EXPECT_EQ(outcome.raised, 1);
    EXPECT_EQ(outcome.code, code);
    EXPECT_EQ(outcome.parameters, 1u);
    EXPECT_EQ(outcome.flags, 0u) << "the exception must be continuable";
    EXPECT_EQ(outcome.lastErrorRaised, code);
    EXPECT_EQ(outcome.lastErrorAfter, code);
    EXPECT_EQ(static_cast<uint32_t>(outcome.result), code) << "a continued failure returns its code";
}

// Counts instead of searching, so that duplicates show up. The comparison ignores case, as
// registry key names do: "alpha log" and "Alpha Log" count as the same name.
int CountName(const std::vector<std::u16string>& names, const std::u16string& name) {
    return static_cast<int>(std::count_if(names.begin(), names.end(), [&](const std::u16string& n) {
        return CompareStringOrdinal(W(n), -1, W(name), -1, TRUE) == CSTR_EQUAL;
    }));
}

TEST_F(ScribonDll, ExportByNameIsOrdinalOne) {
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(1))),
              reinterpret_cast<void*>(logInformation_));
    // Null for ordinal 2 and for DllMain shows that neither is exported, so LogInformation at
    // ordinal 1 is not followed by a second entry.
    EXPECT_EQ(GetProcAddress(module_, MAKEINTRESOURCEA(2)), nullptr);
    EXPECT_EQ(GetProcAddress(module_, "DllMain"), nullptr);
}

TEST_F(ScribonDll, FirstCallCreatesTheLogAndRegistersTheSource) {
    ExpectSuccess(Log(u"Alpha Source", u"first", u"Alpha Log"));

    ASSERT_TRUE(KeyExists(u"Alpha Log"));
    EXPECT_EQ(ReadDword(u"Alpha Log", L"MaxSize"), 0x1400000u) << "20 MiB";
    EXPECT_EQ(ReadDword(u"Alpha Log", L"Retention"), 0u) << "overwrite as needed";
    ExpectSourceKey(u"Alpha Log", u"Alpha Log");  // a new log's own source
    ExpectSourceKey(u"Alpha Log", u"Alpha Source");
    auto sources = ReadMultiString(u"Alpha Log", L"Sources");
    EXPECT_EQ(CountName(sources, u"Alpha Log"), 1);
    EXPECT_EQ(CountName(sources, u"Alpha Source"), 1);

    // Later calls, in any case, change nothing and create no second log.
    ExpectSuccess(Log(u"ALPHA SOURCE", u"second", u"alpha log"));
    EXPECT_EQ(ReadMultiString(u"Alpha Log", L"Sources"), sources);
    EXPECT_EQ(CountName(SubkeyNames(u""), u"Alpha Log"), 1);
    EXPECT_EQ(CountName(SubkeyNames(u""), u"alpha log"), 1);
    EXPECT_EQ(CountName(SubkeyNames(u"Alpha Log"), u"Alpha Source"), 1);
    auto names = SubkeyNames(u"");
    EXPECT_NE(std::find(names.begin(), names.end(), u"Alpha Log"), names.end()) << "the first spelling is kept";
}

// Which state of the registry leads to a registration. The marker value
// shows whether an existing source key was written again.
TEST_F(ScribonDll, RegistersOnlyWhenTheLogOrTheSourceIsMissing) {
    struct Case {
        const char* what;
        bool logExists;
        bool sourceExists;
        bool registers;
    } cases[] = {
        {"log missing", false, false, true},
        {"log present, source missing", true, false, true},
        {"log and source present", true, true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives D0cision, D1cision and D2cision. The digit stands early because a new log is
        // refused when its first eight characters match those of an existing log.
        const std::u16string log = u"D" + std::u16string(1, u'0' + n) + u"cision";
        const std::u16string source = log + u" Source";
        ++n;
        if (c.logExists) CreateKey(log);
        // The prepared key holds nothing but the marker, so a TypesSupported value found after the
        // call can only come from the library.
        if (c.sourceExists) CreateKey(log + u"\\" + source, L"Marker", u"kept");

        ExpectSuccess(Log(source.c_str(), u"entry", log.c_str()));

        ASSERT_TRUE(KeyExists(log + u"\\" + source));
        const bool registered = ReadDword(log + u"\\" + source, L"TypesSupported").has_value();
        EXPECT_EQ(registered, c.registers);
        // The Sources list is written together with the source key: one entry after a
        // registration, none when the call left the prepared keys alone.
        EXPECT_EQ(CountName(ReadMultiString(log, L"Sources"), source), c.registers ? 1 : 0);
        if (c.registers) {
            ExpectSourceKey(log, source);
        }
        if (c.sourceExists) {
            EXPECT_EQ(ReadString(log + u"\\" + source, L"Marker"), u"kept");
        }
        // Only a log this call created gets a log's settings and own source.
        EXPECT_EQ(ReadDword(log, L"MaxSize").has_value(), !c.logExists);
        EXPECT_EQ(KeyExists(log + u"\\" + log), !c.logExists);
    }
}

// A registered source decides the log, and the log named in the call matters only if it does not
// exist. The checks look at where the source key is, since the position of the entry itself is not
// read.
TEST_F(ScribonDll, ASourceOfAnotherLogWritesThereWhenTheNamedLogExists) {
    ExpectSuccess(Log(u"Roaming", u"registers", u"HomeLog"));
    CreateKey(u"OtherLog");
    ExpectSuccess(Log(u"Roaming", u"goes to HomeLog", u"OtherLog"));
    EXPECT_FALSE(KeyExists(u"OtherLog\\Roaming"));
    EXPECT_TRUE(KeyExists(u"HomeLog\\Roaming"));
    // With the named log missing it would have to register: refused.
    ExpectFailure(Log(u"Roaming", u"refused", u"MissingLog"), SCRIBON_ERROR_ALREADY_EXISTS);
    // The refusal has to come before the new log's key is created, or an empty log would stay
    // behind.
    EXPECT_FALSE(KeyExists(u"MissingLog"));
}

TEST_F(ScribonDll, EmptyAndNullLogNamesMeanApplication) {
    ExpectSuccess(Log(u"Empty Log Source", u"entry", u""));
    ExpectSuccess(Log(u"Null Log Source", u"entry", nullptr));
    ExpectSuccess(Log(u"Empty Log Source", u"again", u""));  // the second call must not fail either
    ExpectSourceKey(u"Application", u"Empty Log Source");
    ExpectSourceKey(u"Application", u"Null Log Source");
    // An empty name taken literally would show up as a nameless subkey of the event log key.
    EXPECT_EQ(CountName(SubkeyNames(u""), u""), 0);
}

TEST_F(ScribonDll, NumericArgumentsAndNullMessageAreAccepted) {
    ExpectSuccess(Log(u"Numbers", u"a", u"NumbersLog", 0, 0, 0));
    // The numbers cover the ends of the int32_t range. The lowest is written as a subtraction
    // because 2147483648 does not fit an int before the minus applies.
    ExpectSuccess(Log(u"Numbers", u"b", u"NumbersLog", -1, 0x7fffffff, -2147483647 - 1));
    ExpectSuccess(Log(u"Numbers", u"c", u"NumbersLog", 1000, 1, 5));
    ExpectSuccess(Log(u"Numbers", nullptr, u"NumbersLog"));
}

// The naming and size rules raise the structured exception with their code;
// the call after each failure succeeds.
TEST_F(ScribonDll, RuleViolationsRaiseTheirCode) {
    // These two calls prepare the conflicts below: Taken exists as a source, and SettledLog as a
    // log whose first eight characters, ignoring case, are those of SETTLEDlog2.
    ExpectSuccess(Log(u"Taken", u"registers Taken with Application", u"Application"));
    ExpectSuccess(Log(u"Settled", u"registers Settled with SettledLog", u"SettledLog"));
    const std::u16string longName(213, u'n');
    // 4 + 209 = 213 units, one more than LimitsAreInclusive accepts. It begins with Long so that
    // its first eight characters match no other log's.
    const std::u16string longLog = u"Long" + std::u16string(209, u'l');
    struct Case {
        const char* what;
        // source and log are plain pointers so that a case can pass null; the strings they point
        // into must outlive the loop. The message is a string because one case builds it in place.
        const char16_t* source;
        std::u16string message;
        const char16_t* log;
        uint32_t code;
    } cases[] = {
        {"empty source", u"", u"m", u"RulesLog", SCRIBON_ERROR_INVALID_PARAMETER},
        {"null source", nullptr, u"m", u"RulesLog", SCRIBON_ERROR_INVALID_PARAMETER},
        {"source of 213 units", longName.c_str(), u"m", u"RulesLog", SCRIBON_ERROR_INVALID_NAME},
        {"source with a backslash", u"Back\\slash", u"m", u"RulesLog", SCRIBON_ERROR_INVALID_NAME},
        {"log with *", u"R1", u"m", u"Star*Log", SCRIBON_ERROR_INVALID_NAME},
        {"log with ?", u"R2", u"m", u"Query?Log", SCRIBON_ERROR_INVALID_NAME},
        {"log with a backslash", u"R3", u"m", u"Application\\Sub", SCRIBON_ERROR_INVALID_NAME},
        {"log with a line break", u"R4", u"m", u"Line\nBreak", SCRIBON_ERROR_INVALID_NAME},
        {"log with a control character", u"R5", u"m", u"Bell\x07Log", SCRIBON_ERROR_INVALID_NAME},
        {"reserved AppEvent", u"R6", u"m", u"AppEvent", SCRIBON_ERROR_INVALID_NAME},
        {"reserved sysevent, any case", u"R7", u"m", u"sysevent", SCRIBON_ERROR_INVALID_NAME},
        {"reserved SecEvent", u"R8", u"m", u"SecEvent", SCRIBON_ERROR_INVALID_NAME},
        {"first 8 characters of Application", u"R9", u"m", u"ApplicatOther", SCRIBON_ERROR_INVALID_NAME},
        {"first 8 characters of a new log, any case", u"R10", u"m", u"SETTLEDlog2", SCRIBON_ERROR_INVALID_NAME},
        {"log of 213 units", u"R11", u"m", longLog.c_str(), SCRIBON_ERROR_INVALID_NAME},
        {"new log named after a source", u"R12", u"m", u"Taken", SCRIBON_ERROR_ALREADY_EXISTS},
        {"source named after a log", u"System", u"m", u"Application", SCRIBON_ERROR_ALREADY_EXISTS},
        {"source of another log, new log", u"Settled", u"m", u"FreshLog", SCRIBON_ERROR_ALREADY_EXISTS},
        {"message of 31,840 units", u"R13", std::u16string(31840, u'x'), u"RulesLog", SCRIBON_ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectFailure(Log(c.source, c.message.c_str(), c.log), c.code);
        // Shows that the raised failure left nothing held or half done that would stop a later
        // call. The first pass also creates RulesLog.
        ExpectSuccess(Log(u"After a failure", u"next call", u"RulesLog"));
    }
    EXPECT_FALSE(KeyExists(u"FreshLog"));
    EXPECT_FALSE(KeyExists(u"Taken\\R12"));
}

TEST_F(ScribonDll, LimitsAreInclusive) {
    const std::u16string source(212, u's');
    // 5 + 207 = 212 units. With a message of 31,839 units, all three arguments sit exactly one
    // below the sizes that RuleViolationsRaiseTheirCode expects to be refused.
    const std::u16string log = u"Limit" + std::u16string(207, u'l');
    ExpectSuccess(Log(source.c_str(), std::u16string(31839, u'x').c_str(), log.c_str()));
    ExpectSourceKey(log, source);
}

// A caller without a handler of its own still gets the exception at the
// top: nothing inside the library swallows it. The call runs on a thread of
// its own, with no C++ frame (and no catch) between it and the top.
std::atomic<uint32_t> g_filterSaw{0};
// The thread function and the filter get no context from the test, so the call and its result
// travel through globals. The pointer is set before the thread starts and the result is read after
// it has ended.
LogInformationFn g_filterCall = nullptr;
int32_t g_filterResult = -1;

// Continuing resumes the library just after its raise, which is why the call can still return its
// code. Other exceptions are passed on, so a real crash in the test program is not hidden.
LONG WINAPI TopLevelFilter(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != SCRIBON_EXCEPTION_CODE) return EXCEPTION_CONTINUE_SEARCH;
    g_filterSaw = static_cast<uint32_t>(pointers->ExceptionRecord->ExceptionInformation[0]);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Calls the export directly, not through Call. Call would set the thread's g_current, and the
// fixture's vectored handler would then take the exception before the top-level filter saw it. The
// empty source is what makes the call fail.
DWORD WINAPI CallWithoutHandler(void*) {
    g_filterResult = g_filterCall(0, 0, 0, u"", u"m", u"Application");
    return 0;
}

TEST_F(ScribonDll, UnhandledExceptionFilterSeesTheFailure) {
    g_filterCall = logInformation_;
    // The filter belongs to the whole process, so the previous one is put back once the thread has
    // ended.
    LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(TopLevelFilter);
    HANDLE thread = CreateThread(nullptr, 0, CallWithoutHandler, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    SetUnhandledExceptionFilter(previous);
    EXPECT_EQ(g_filterSaw.load(), SCRIBON_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_filterResult, static_cast<int32_t>(SCRIBON_ERROR_INVALID_PARAMETER));
}

// A viewer renders an entry through the registered EventMessageFile: its
// message 0 is the insertion string alone.
TEST_F(ScribonDll, MessageZeroIsTheMessageAlone) {
    ExpectSuccess(Log(u"Rendered", u"registers", u"RenderLog"));
    auto registered = ReadString(u"RenderLog\\Rendered", L"EventMessageFile");
    ASSERT_TRUE(registered.has_value());
    wchar_t path[MAX_PATH];
    // The value is a REG_EXPAND_SZ and may hold environment variables, which a reader has to
    // expand itself.
    ASSERT_NE(ExpandEnvironmentStringsW(W(*registered), path, MAX_PATH), 0u);
    // Loading as a data file maps the resources without running the entry point, which is all a
    // viewer needs to find the message text.
    HMODULE messageFile = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(messageFile, nullptr) << "cannot load the message file: " << GetLastError();

    // The last string checks that inserted text is not scanned for inserts again: %2 must come
    // through as it is, although only one argument is passed.
    const wchar_t* messages[] = {L"plain", L"<Event><Data>x</Data></Event>", L"two\r\nlines", L"percent %2 stays"};
    for (const wchar_t* message : messages) {
        wchar_t buffer[256] = {};
        DWORD_PTR arguments[1] = {reinterpret_cast<DWORD_PTR>(message)};
        DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, messageFile, 0, 0,
                                      buffer, 256, reinterpret_cast<va_list*>(arguments));
        EXPECT_NE(length, 0u) << "FormatMessageW failed: " << GetLastError();
        // The exact comparison also catches a message text that adds something of its own, such as
        // a line break at the end.
        EXPECT_EQ(std::wstring(buffer, length), message);
    }
    FreeLibrary(messageFile);
}

TEST_F(ScribonDll, ConcurrentCallersAllSucceed) {
    constexpr int kThreads = 16;
    constexpr int kCalls = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Handlers are process-wide, but g_current is thread-local, so an exception is noted
            // in the Outcome of the thread that raised it.
            FailureObserver observer;
            // Half the threads share one new source, the rest have their own,
            // all in one new log.
            std::u16string source = t % 2 ? u"Shared Source" : u"Own Source " + std::u16string(1, u'A' + t);
            for (int i = 0; i < kCalls; ++i) {
                Outcome outcome = Call(logInformation_, source.c_str(), u"concurrent", u"Crowded");
                // Threads only count failures; the expectations follow after the join.
                if (outcome.result != 0 || outcome.raised != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto sources = ReadMultiString(u"Crowded", L"Sources");
    EXPECT_EQ(CountName(sources, u"Shared Source"), 1);
    EXPECT_EQ(CountName(sources, u"Crowded"), 1);
    // The even threads have their own sources, so the names run Own Source A, C, E and so on up to
    // O.
    for (int t = 0; t < kThreads; t += 2) {
        const std::u16string own = u"Own Source " + std::u16string(1, u'A' + t);
        EXPECT_EQ(CountName(sources, own), 1);
        ExpectSourceKey(u"Crowded", own);
    }
    // The log's own source, the shared one and 16 / 2 = 8 separate ones make 10. A lost update of
    // the list gives fewer, a double registration more.
    EXPECT_EQ(sources.size(), 2u + kThreads / 2);
}

// The entry point answers 1 to thread notifications and they change nothing:
// threads that start and end around calls leave the lock working.
TEST_F(ScribonDll, ThreadNotificationsChangeNothing) {
    // A module handle is the address of the loaded image, so the headers lead to the entry point,
    // which is not exported: e_lfanew is the offset of the NT headers, and AddressOfEntryPoint is
    // relative to the same base.
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(module_);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(reinterpret_cast<BYTE*>(module_) + dos->e_lfanew);
    using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
    auto entry = reinterpret_cast<EntryPoint>(reinterpret_cast<BYTE*>(module_) + nt->OptionalHeader.AddressOfEntryPoint);
    ExpectSuccess(Log(u"Notified", u"before", u"NotifyLog"));
    EXPECT_EQ(entry(module_, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(entry(module_, DLL_THREAD_DETACH, nullptr), TRUE);
    ExpectSuccess(Log(u"Notified", u"after", u"NotifyLog"));

    std::atomic<int> failures{0};
    for (int round = 0; round < 8; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                FailureObserver observer;
                Outcome outcome = Call(logInformation_, u"Notified", u"from a short thread", u"NotifyLog");
                if (outcome.result != 0 || outcome.raised != 0) ++failures;
            });
        // Joining within the round makes the threads end before the next ones start, so thread
        // starts and exits alternate with calls: 8 rounds of 4 threads, one call each.
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// File Properties > Details and installers read the version resource
// through the version API; it carries the header's version.
TEST_F(ScribonDll, VersionResourceCarriesTheVersion) {
    const std::wstring path = LibraryPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << GetLastError();
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(SCRIBON_VERSION_MINOR, SCRIBON_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, SCRIBON_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    const std::wstring version(SCRIBON_VERSION_STRING, SCRIBON_VERSION_STRING + sizeof SCRIBON_VERSION_STRING - 1);
    struct Case {
        const wchar_t* name;
        std::wstring value;
    } cases[] = {
        {L"ProductVersion", version},     {L"FileVersion", version}, {L"ProductName", L"Scribon"},
        {L"OriginalFilename", L"Scribon.dll"},
    };
    for (const Case& c : cases) {
        wchar_t* value = nullptr;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.name;
        ASSERT_TRUE(VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length)) << query;
        EXPECT_EQ(std::wstring(value), c.value) << query;
    }
}

// A registration whose EventMessageFile names a file that is gone (the DLL
// was upgraded into another folder and the old one removed) is pointed at
// the running DLL; any message file that may exist is kept.
TEST_F(ScribonDll, MessageFileThatIsGoneIsPointedAtThisDll) {
    wchar_t system[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::u16string kernel32 = U(system) + u"\\kernel32.dll";
    struct Case {
        const char* what;
        std::u16string registered;
        bool repointed;
    } cases[] = {
        {"an older copy in a removed folder", u"C:\\App 1.0\\Scribon.dll", true},
        {"a missing file in an existing folder", U(system) + u"\\NoSuchScribon.dll", true},
        {"with an environment variable", u"%SystemRoot%\\NoSuchFolder\\Scribon.dll", true},
        {"a file that exists", kernel32, false},
        {"a list with one file that exists", u"C:\\App 1.0\\Scribon.dll;" + kernel32, false},
        {"a relative name", u"SomeMessages.dll", false},
    };
    ExpectSuccess(Log(u"UpgradeLog", u"creates the log", u"UpgradeLog"));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string source = u"Upgraded " + std::u16string(1, u'A' + n++);
        // Registered by the older copy, as that copy would have.
        CreateKey(u"UpgradeLog\\" + source, L"EventMessageFile", c.registered);
        ExpectSuccess(Log(source.c_str(), u"after the upgrade", u"UpgradeLog"));
        EXPECT_EQ(ReadString(u"UpgradeLog\\" + source, L"EventMessageFile"),
                  c.repointed ? ModulePath() : c.registered);
    }
}

// The DLL pins itself: FreeLibrary leaves it mapped and working, and a
// later load is the same module.
TEST_F(ScribonDll, StaysLoadedAfterFreeLibrary) {
    ExpectSuccess(Log(u"Reloaded", u"first load", u"ReloadLog"));
    HMODULE first = module_;
    ASSERT_TRUE(FreeLibrary(module_));
    module_ = nullptr;
    EXPECT_EQ(GetModuleHandleW(LibraryPath().c_str()), first);
    ExpectSuccess(Log(u"Reloaded", u"after FreeLibrary", u"ReloadLog"));
    module_ = LoadLibraryW(LibraryPath().c_str());
    ASSERT_NE(module_, nullptr);
    EXPECT_EQ(module_, first);
    logInformation_ = Resolve(module_, MAKEINTRESOURCEA(1));
    ASSERT_NE(logInformation_, nullptr);
    ExpectSuccess(Log(u"Reloaded", u"second load", u"ReloadLog"));
}

// A host that frees the DLL while other threads are inside LogInformation
// must not pull the code from under them.
TEST_F(ScribonDll, FreeLibraryWhileThreadsAreCalling) {
    ExpectSuccess(Log(u"Busy", u"registers", u"BusyLog"));
    std::atomic<bool> started[4] = {};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            FailureObserver observer;
            for (int i = 0; i < 200; ++i) {
                Outcome outcome = Call(logInformation_, u"Busy", u"while the host unloads", u"BusyLog");
                if (outcome.result != 0 || outcome.raised != 0) ++failures;
                started[t] = true;
            }
        });
    for (auto& flag : started)
        while (!flag) Sleep(1);
    // Every reference the test holds, then as many again as a careless host would.
    for (int i = 0; i < 4; ++i) FreeLibrary(module_);
    module_ = nullptr;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// Holds the machine-wide registration mutex on a thread of its own, as
// another process registering (or stopped in a debugger) would.
class MutexHolder {
public:
    explicit MutexHolder(bool abandon = false) : abandon_(abandon) {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = std::thread([this] {
            HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\Scribon.EventLogRegistration");
            WaitForSingleObject(mutex, INFINITE);
            SetEvent(ready_);
            if (!abandon_) {
                WaitForSingleObject(release_, INFINITE);
                ReleaseMutex(mutex);
            }
            CloseHandle(mutex);  // without ReleaseMutex, the mutex is abandoned when the thread ends
        });
        WaitForSingleObject(ready_, INFINITE);
        if (abandon_) thread_.join();
    }
    ~MutexHolder() {
        SetEvent(release_);
        if (thread_.joinable()) thread_.join();
        CloseHandle(ready_);
        CloseHandle(release_);
    }

private:
    bool abandon_;
    HANDLE ready_;
    HANDLE release_;
    std::thread thread_;
};

// The wait for the registration mutex is bounded: a call that must register
// fails with 1501 after 10 s; a call that needs no registration does not wait.
TEST_F(ScribonDll, HeldRegistrationMutexFailsOnlyCallsThatRegister) {
    ExpectSuccess(Log(u"Registered Before", u"registers", u"HeldLog"));
    {
        MutexHolder holder;
        ExpectSuccess(Log(u"Registered Before", u"needs no registration", u"HeldLog"));
        const ULONGLONG start = GetTickCount64();
        ExpectFailure(Log(u"Waits In Vain", u"must register", u"HeldLog"), SCRIBON_ERROR_EVENTLOG_CANT_START);
        const ULONGLONG waited = GetTickCount64() - start;
        EXPECT_GE(waited, 9000u);
        EXPECT_LT(waited, 60000u);
        EXPECT_FALSE(KeyExists(u"HeldLog\\Waits In Vain"));
    }
    ExpectSuccess(Log(u"Waits In Vain", u"registers once the mutex is free", u"HeldLog"));
    ExpectSourceKey(u"HeldLog", u"Waits In Vain");
}

// A holder that ended without releasing leaves an abandoned mutex, which
// the next registration takes over.
TEST_F(ScribonDll, AbandonedRegistrationMutexIsTakenOver) {
    MutexHolder holder(true);
    ExpectSuccess(Log(u"After Abandon", u"registers", u"AbandonLog"));
    ExpectSourceKey(u"AbandonLog", u"After Abandon");
}

}  // namespace
}  // namespace scribon_test
