// The Windows event-log layer linked into the test program, with its
// registry and report calls replaced so that they fail on demand, under
// Wine's real registry.
#include <gtest/gtest.h>

#include <cstring>

#include "entry/entry.h"
#include "platform/error.h"
#include "platform/event_log.h"
#include "platform/windows/event_log_calls.h"
#include "test_support.h"

namespace scribon_test {
namespace {

using scribon::platform::windows::DefaultEventLogCalls;
using scribon::platform::windows::g_eventLogCalls;
using scribon::platform::windows::kEventLogKey;

// Each function below stands in for one Windows call of the event-log layer: it counts the call
// and, if the call matches the armed fault, fails with that error instead of going on to Windows.
// The fixture puts these functions into g_eventLogCalls before a test and the defaults back after
// it. A test arms or disarms the fault, logs through LogInformation or WriteEntry, then compares
// the outcome, the counters and the registry. Fault and counters are globals that arming resets,
// so counts must be read before the next Arm or Disarm.
enum Op { kOpen, kCreate, kEnum, kQuery, kSet, kRegister, kReport, kDeregister, kOps };

// The armed fault: calls of `op` whose key or value name is `name` (any
// when null) fail with `error`.
struct Fault {
    // No replacement passes kOps to Hits, so this default means that nothing fails.
    Op op = kOps;
    const wchar_t* name = nullptr;
    DWORD error = 0;
};
Fault g_fault;
int g_calls[kOps];

// Counts before it compares, so refused calls are in the totals too. The comparison is exact and
// case-sensitive: with L"System" armed, opening L"System" fails while L"system" or a longer path
// goes through.
bool Hits(Op op, const wchar_t* name) {
    ++g_calls[op];
    return g_fault.op == op && (!g_fault.name || (name && wcscmp(g_fault.name, name) == 0));
}

LSTATUS WINAPI Open(HKEY key, LPCWSTR sub, DWORD options, REGSAM access, PHKEY result) {
    if (Hits(kOpen, sub)) return static_cast<LSTATUS>(g_fault.error);
    return RegOpenKeyExW(key, sub, options, access, result);
}
LSTATUS WINAPI Create(HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls, DWORD options, REGSAM access,
                      LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
    if (Hits(kCreate, sub)) return static_cast<LSTATUS>(g_fault.error);
    return RegCreateKeyExW(key, sub, reserved, cls, options, access, security, result, disposition);
}
LSTATUS WINAPI Enum(HKEY key, DWORD index, LPWSTR name, LPDWORD length, LPDWORD reserved, LPWSTR cls,
                    LPDWORD classLength, PFILETIME time) {
    // The name is an output buffer here and holds nothing to compare yet, so a kEnum fault fires
    // only when it is armed without a name.
    if (Hits(kEnum, nullptr)) return static_cast<LSTATUS>(g_fault.error);
    return RegEnumKeyExW(key, index, name, length, reserved, cls, classLength, time);
}
LSTATUS WINAPI Query(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD bytes) {
    if (Hits(kQuery, name)) return static_cast<LSTATUS>(g_fault.error);
    return RegQueryValueExW(key, name, reserved, type, data, bytes);
}
LSTATUS WINAPI Set(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD bytes) {
    if (Hits(kSet, name)) return static_cast<LSTATUS>(g_fault.error);
    return RegSetValueExW(key, name, reserved, type, data, bytes);
}
HANDLE WINAPI Register(LPCWSTR server, LPCWSTR source) {
    if (Hits(kRegister, source)) {
        // Unlike the registry functions, which return their error, this call reports it through
        // the last error, so it has to be set before the null handle goes back.
        SetLastError(g_fault.error);
        return nullptr;
    }
    return RegisterEventSourceW(server, source);
}
BOOL WINAPI Report(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                   LPCWSTR* strings, LPVOID data) {
    if (Hits(kReport, nullptr)) {
        SetLastError(g_fault.error);
        return FALSE;
    }
    return ReportEventW(source, type, category, id, user, count, size, strings, data);
}
BOOL WINAPI Deregister(HANDLE source) {
    // The answer is ignored on purpose: this call is only counted, and the real handle is closed
    // whatever is armed.
    Hits(kDeregister, nullptr);
    return DeregisterEventSource(source);
}

class FaultyEventLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { scribon::EntryHook(nullptr, scribon::kProcessAttach, nullptr); }
    static void TearDownTestSuite() { scribon::EntryHook(nullptr, scribon::kProcessDetach, nullptr); }

    void SetUp() override {
        // The list is positional, so its order has to follow the members of the table.
        g_eventLogCalls = {Open, Create, Enum, Query, Set, Register, Report, Deregister};
        Disarm();
    }
    void TearDown() override { g_eventLogCalls = DefaultEventLogCalls(); }

    // Both start counting the calls afresh.
    static void Arm(Op op, const wchar_t* name, DWORD error) {
        g_fault = {op, name, error};
        std::memset(g_calls, 0, sizeof g_calls);
    }
    // Also serves between two phases of a test to clear the counters when no fault is wanted.
    static void Disarm() { Arm(kOps, nullptr, 0); }
    Outcome Log(const char16_t* source, const char16_t* message, const char16_t* log) {
        return Call(&LogInformation, source, message, log);
    }

    // Lives as long as the fixture object, which is one test. Its handler fills the Outcome that
    // Call points it to and lets execution continue; without it a raised failure would not come
    // back to Call as a result.
    FailureObserver observer_;
};

// Each fault reaches the caller as the structured exception with the code
// of eventlog-rules.md. Write-phase faults leave the registration in place.
TEST_F(FaultyEventLog, FaultsRaiseTheirCode) {
    struct Case {
        const char* what;
        Op op;
        // Set only in the first case, where just the event-log key itself must fail to open; opens
        // of other names still work.
        const wchar_t* name;
        DWORD error;
        // Not always the injected error: ERROR_OUTOFMEMORY arrives as not enough memory,
        // ERROR_REGISTRY_CORRUPT as a corrupt event log file, and RPC_S_SERVER_UNAVAILABLE as an
        // event log that cannot start.
        uint32_t code;
        bool registered;  // the source is registered afterwards
    } cases[] = {
        {"event log key unreadable", kOpen, kEventLogKey, ERROR_ACCESS_DENIED, SCRIBON_ERROR_ACCESS_DENIED, false},
        {"no rights to create a key", kCreate, nullptr, ERROR_ACCESS_DENIED, SCRIBON_ERROR_ACCESS_DENIED, false},
        {"no rights to write a value", kSet, nullptr, ERROR_ACCESS_DENIED, SCRIBON_ERROR_ACCESS_DENIED, false},
        {"out of memory creating a key", kCreate, nullptr, ERROR_OUTOFMEMORY, SCRIBON_ERROR_NOT_ENOUGH_MEMORY, false},
        {"registry full", kSet, nullptr, ERROR_DISK_FULL, SCRIBON_ERROR_DISK_FULL, false},
        {"registry corrupt", kEnum, nullptr, ERROR_REGISTRY_CORRUPT, SCRIBON_ERROR_EVENTLOG_FILE_CORRUPT, false},
        {"event log service not running", kRegister, nullptr, RPC_S_SERVER_UNAVAILABLE,
         SCRIBON_ERROR_EVENTLOG_CANT_START, true},
        {"log file full", kReport, nullptr, ERROR_LOG_FILE_FULL, SCRIBON_ERROR_LOG_FILE_FULL, true},
        {"disk full", kReport, nullptr, ERROR_DISK_FULL, SCRIBON_ERROR_DISK_FULL, true},
        {"log file corrupt", kReport, nullptr, ERROR_EVENTLOG_FILE_CORRUPT, SCRIBON_ERROR_EVENTLOG_FILE_CORRUPT, true},
        {"report refused", kReport, nullptr, ERROR_ACCESS_DENIED, SCRIBON_ERROR_ACCESS_DENIED, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log for each case, so no registration carries over: n = 0 gives FaultLog, n = 1
        // FbultLog, n = 10 FkultLog. The second letter varies because Windows tells custom logs
        // apart by their first eight characters.
        const std::u16string log = u"F" + std::u16string(1, u'a' + n) + u"ultLog";
        const std::u16string source = log + u" Source";
        ++n;
        Arm(c.op, c.name, c.error);
        Outcome outcome = Log(source.c_str(), u"m", log.c_str());
        EXPECT_EQ(outcome.raised, 1);
        EXPECT_EQ(outcome.code, c.code);
        // The observer sets the last error to 0 while it handles the exception, so this value can
        // only have been set after execution continued.
        EXPECT_EQ(outcome.lastErrorAfter, c.code);
        // KeyExists calls the registry directly, so the armed fault cannot touch it and the
        // counters do not move.
        EXPECT_EQ(KeyExists(log + u"\\" + source), c.registered);
        if (c.op != kReport) {
            EXPECT_EQ(g_calls[kReport], 0) << "nothing is written after a failed registration";
        }
        // A refused kRegister call is counted but yields no handle to close, so it is taken off:
        // one refused call leaves 1 - 1 = 0 expected deregistrations.
        EXPECT_EQ(g_calls[kRegister] - (c.op == kRegister ? 1 : 0), g_calls[kDeregister]) << "handles balance";
        Disarm();
        // The fault was the only obstacle.
        Outcome next = Log(source.c_str(), u"m", log.c_str());
        // The names are those of the failed call, so this also shows that nothing it left behind
        // blocks a later attempt.
        EXPECT_EQ(next.raised, 0) << "raised " << next.code;
        EXPECT_EQ(next.result, 0);
    }
}

TEST_F(FaultyEventLog, OnlyMissingLogsOrSourcesAreRegistered) {
    ASSERT_EQ(Log(u"Known", u"registers", u"KnownLog").raised, 0);
    // Drops the counts of the registering call, so that the zeros below belong to the second call
    // alone.
    Disarm();
    ASSERT_EQ(Log(u"Known", u"registered already", u"KnownLog").raised, 0);
    EXPECT_EQ(g_calls[kCreate], 0);
    EXPECT_EQ(g_calls[kSet], 0);
    EXPECT_EQ(g_calls[kReport], 1);

    Disarm();
    ASSERT_EQ(Log(u"Newcomer", u"log exists, source does not", u"KnownLog").raised, 0);
    EXPECT_GT(g_calls[kCreate], 0);
    EXPECT_TRUE(KeyExists(u"KnownLog\\Newcomer"));
    EXPECT_EQ(g_calls[kReport], 1);
}

// A source is looked for in every log; a log that cannot be read matters
// only when no readable log holds the source.
TEST_F(FaultyEventLog, UnreadableLogFailsOnlyAnUnsuccessfulSearch) {
    ASSERT_EQ(Log(u"Findable", u"registers", u"FindLog").raised, 0);
    Disarm();
    // The fault matches because the search opens each log by its bare name.
    Arm(kOpen, L"System", ERROR_ACCESS_DENIED);
    Outcome found = Log(u"Findable", u"found in FindLog", u"FindLog");
    EXPECT_EQ(found.raised, 0) << "raised " << found.code;
    // No key was created, so the source was really found and not registered a second time.
    EXPECT_EQ(g_calls[kCreate], 0);
    EXPECT_EQ(g_calls[kReport], 1);

    Arm(kOpen, L"System", ERROR_ACCESS_DENIED);
    Outcome lost = Log(u"Lost", u"in no readable log", u"Application");
    // The source might be registered in the unreadable log, so its absence is not proven and it
    // must not be added to Application.
    EXPECT_EQ(lost.raised, 1);
    EXPECT_EQ(lost.code, SCRIBON_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KeyExists(u"Application\\Lost"));
}

// Pointing a stale EventMessageFile at the running module is housekeeping:
// when the registry refuses it, the entry is written all the same.
TEST_F(FaultyEventLog, MessageFileThatCannotBeRepointedNeverFailsTheCall) {
    ASSERT_EQ(Log(u"StaleLog", u"creates the log", u"StaleLog").raised, 0);
    struct Case {
        const char* what;
        Op op;
    } cases[] = {
        {"value cannot be read", kQuery},
        {"value cannot be written", kSet},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string source = u"Stale " + std::u16string(1, u'A' + n++);
        // Written straight to the registry and before arming, so the setup neither fails nor
        // counts. Each case has its own source, Stale A and then Stale B.
        CreateKey(u"StaleLog\\" + source, L"EventMessageFile", u"C:\\Removed\\Scribon.dll");
        // The value name keeps the fault to the message file; other values can still be read and
        // written.
        Arm(c.op, L"EventMessageFile", ERROR_ACCESS_DENIED);
        Outcome outcome = Log(source.c_str(), u"written anyway", u"StaleLog");
        EXPECT_EQ(outcome.raised, 0) << "raised " << outcome.code;
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(g_calls[kReport], 1);
        // Without this the case would also pass if the stale value were never examined.
        EXPECT_GT(g_calls[c.op], 0) << "the message file was looked at";
        EXPECT_EQ(ReadString(u"StaleLog\\" + source, L"EventMessageFile"), u"C:\\Removed\\Scribon.dll");
    }
}

// WriteEntry checks its arguments before anything else, and registers an
// unregistered source with Application, as the Windows event log would
// write it there.
TEST_F(FaultyEventLog, WriteEntryChecksFirstAndRegistersWithApplication) {
    // Called without LogInformation around it, so a failure arrives as a C++ EventLogError and not
    // as the structured exception.
    auto& eventLog = scribon::platform::SystemEventLog();
    struct Case {
        const char* what;
        std::u16string source;
        // The 31,840 units of the last case are one more than the 31,839 characters ReportEventW
        // accepts in a string.
        std::u16string message;
        uint32_t code;
    } cases[] = {
        {"empty source", u"", u"m", SCRIBON_ERROR_INVALID_PARAMETER},
        {"source with a backslash", u"a\\b", u"m", SCRIBON_ERROR_INVALID_NAME},
        {"message of 31,840 units", u"Unwritten", std::u16string(31840, u'x'), SCRIBON_ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disarm();
        try {
            eventLog.WriteEntry(c.source, c.message);
            ADD_FAILURE() << "no failure";
        } catch (const scribon::platform::EventLogError& e) {
            EXPECT_EQ(e.Code(), c.code);
        }
        EXPECT_EQ(g_calls[kOpen], 0);
        EXPECT_EQ(g_calls[kReport], 0);
    }
    // Of the three refused sources only this one has a valid name, so only it could have been
    // registered by mistake.
    EXPECT_FALSE(KeyExists(u"Application\\Unwritten"));

    Disarm();
    eventLog.WriteEntry(u"Orphan", u"m");
    EXPECT_TRUE(KeyExists(u"Application\\Orphan"));
    // 7 is error (1), warning (2) and information (4) together.
    EXPECT_EQ(ReadDword(u"Application\\Orphan", L"TypesSupported"), 7u);
    EXPECT_EQ(g_calls[kReport], 1);
}

}  // namespace
}  // namespace scribon_test
