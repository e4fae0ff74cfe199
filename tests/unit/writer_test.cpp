// The export and Logger against the fake event log: what is asked, what is
// registered, and how failures come back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "entry/entry.h"
#include "platform/error.h"
#include "fake_event_log.h"
#include "writer/logger.h"
#include "scribon.h"

namespace {

// Makes operator new throw for the whole process, on whichever thread it runs, so a test must keep
// it set for as short a time as possible.
std::atomic<bool> g_failAllocations{false};
// The largest single request in bytes. It only grows until a test sets it back to 0.
std::atomic<std::size_t> g_largestAllocation{0};

}  // namespace

// Allocation that tests can make fail, to reach the out-of-memory paths.
// GCC cannot see that the replaced new and delete below pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Checked before the size is noted, so a request refused here does not raise
    // g_largestAllocation.
    if (g_failAllocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends once
    // the size is stored or another thread has stored one at least as large. Relaxed order is
    // enough because no other data depends on the number.
    for (std::size_t seen = g_largestAllocation.load(std::memory_order_relaxed);
         size > seen && !g_largestAllocation.compare_exchange_weak(seen, size, std::memory_order_relaxed);) {
    }
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace scribon {
namespace {

using testing::Call;
using testing::Fake;
using ::testing::ElementsAreArray;

// Reaches Logger's shared state.
class LoggerProbe : public Logger {
public:
    static bool Initialized() { return isInitialized; }
    static const platform::SynchronizedTable* Table() { return eventsInfo.get(); }
    // Clears the table and the flag together so that the next Logger construction takes the
    // first-time path. It takes no lock, so no logging call may be running.
    static void ResetSharedState() {
        eventsInfo.reset();
        isInitialized = false;
    }
    int32_t CallLoadEventDefinitions() { return LoadEventDefinitions(); }
};

class WriterTest : public ::testing::Test {
protected:
    // Attach comes before the test body and detach after it, so the body's calls fall between the
    // two. Logger's shared state is not reset here; tests that need a first construction call
    // ResetSharedState themselves.
    void SetUp() override {
        EntryHook(nullptr, kProcessAttach, nullptr);
        Fake().Reset();
    }
    void TearDown() override {
        Fake().Reset();
        EntryHook(nullptr, kProcessDetach, nullptr);
    }
    // Note the order: message comes before log, as in LogInformation.
    static int32_t Log(const char16_t* source, const char16_t* message, const char16_t* log) {
        return LogInformation(1, 2, 3, source, message, log);
    }
};

struct DecisionCase {
    const char* name;
    bool logExists;
    bool sourceExists;
    std::vector<Call> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecisionCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public WriterTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, AsksAndRegistersOnlyWhatIsMissing) {
    const DecisionCase& c = GetParam();
    // Filling the sets directly leaves no trace in calls, so the list holds just what Log caused.
    if (c.logExists) Fake().logs.insert(u"MyLog");
    if (c.sourceExists) Fake().sources.insert(u"MySource");
    ASSERT_EQ(Log(u"MySource", u"<m>hello</m>", u"MyLog"), 0);
    // Order and number must match as well, so a superfluous lookup fails the test.
    EXPECT_THAT(Fake().calls, ElementsAreArray(c.expected));
}

// The lambda turns the case name into the end of the test's name, so case names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Writer, DecisionTest,
    ::testing::Values(
        DecisionCase{"LogMissing", false, false,
                     {{"Exists", u"MyLog", {}},
                      {"CreateEventSource", u"MySource", u"MyLog"},
                      {"WriteEntry", u"MySource", u"<m>hello</m>"}}},
        // Whether the source exists is not asked when the log is missing.
        DecisionCase{"LogMissingSourceRegistered", false, true,
                     {{"Exists", u"MyLog", {}},
                      {"CreateEventSource", u"MySource", u"MyLog"},
                      {"WriteEntry", u"MySource", u"<m>hello</m>"}}},
        DecisionCase{"SourceMissing", true, false,
                     {{"Exists", u"MyLog", {}},
                      {"SourceExists", u"MySource", {}},
                      {"CreateEventSource", u"MySource", u"MyLog"},
                      {"WriteEntry", u"MySource", u"<m>hello</m>"}}},
        DecisionCase{"BothExist", true, true,
                     {{"Exists", u"MyLog", {}},
                      {"SourceExists", u"MySource", {}},
                      {"WriteEntry", u"MySource", u"<m>hello</m>"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The empty log name reaches the event log as it is, not replaced by Application. No log exists in
// the fake, so SourceExists is not asked.
TEST_F(WriterTest, NullTextsArriveAsEmptyTexts) {
    ASSERT_EQ(LogInformation(0, 0, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_THAT(Fake().calls, ElementsAreArray(std::vector<Call>{
                                  {"Exists", u"", {}}, {"CreateEventSource", u"", u""}, {"WriteEntry", u"", u""}}));
}

// The zero after the line break ends the text, so z is dropped and three units remain. The
// unpaired surrogate and the line break arrive unchanged.
TEST_F(WriterTest, TextsAreCopiedUpToTheFirstZeroUnit) {
    const char16_t message[] = {u'a', 0xD800, u'\n', 0, u'z', 0};
    ASSERT_EQ(Log(u"S", message, u"L"), 0);
    EXPECT_EQ(Fake().calls.back(), (Call{"WriteEntry", u"S", std::u16string(u"a\xD800\n", 3)}));
}

TEST_F(WriterTest, OverlongTextsFailBeforeAnyCopyOrLookup) {
    const std::u16string huge(1 << 20, u'n');  // 2 MiB
    const std::u16string longest(212, u'n');
    const std::u16string longestMessage(31839, u'm');
    const std::u16string oneOver(213, u'n');
    struct {
        const char* what;
        const char16_t *source, *message, *log;
        int32_t expected;
        std::vector<std::string> opsCalled;
    } cases[] = {
        {"source name", huge.c_str(), u"m", u"L", 123, {}},
        {"log name", u"S", u"m", huge.c_str(), 123, {}},
        {"source name one over", oneOver.c_str(), u"m", u"L", 123, {}},
        {"log name one over", u"S", u"m", oneOver.c_str(), 123, {}},
        // Registration comes first, as for any message that is refused.
        {"message", u"S", huge.c_str(), u"L", 87, {"Exists", "CreateEventSource"}},
        {"names and message at their limits", longest.c_str(), longestMessage.c_str(), longest.c_str(), 0,
         {"Exists", "CreateEventSource", "WriteEntry"}},
    };
    for (const auto& c : cases) {
        Fake().Reset();
        // Reset after the long strings are built, so that their own 2 MiB does not count against
        // the call.
        g_largestAllocation = 0;
        EXPECT_EQ(Log(c.source, c.message, c.log), c.expected) << c.what;
        std::vector<std::string> ops;
        for (const auto& call : Fake().calls) ops.push_back(call.op);
        EXPECT_EQ(ops, c.opsCalled) << c.what;
        // The bound is 2 * 31839 + 4096 = 67774 bytes: room for a message of full length at two
        // bytes a unit plus small allocations. A copy of the huge text would need more than
        // 2097152 bytes.
        EXPECT_LT(g_largestAllocation.load(), 2 * 31839 + 4096u) << c.what << ": copied beyond the limit";
    }
}

// One failure to inject: thrower runs just before failingOp, and expected is what LogInformation
// must return.
struct FailureCase {
    const char* name;
    const char* failingOp;
    std::function<void()> thrower;
    int32_t expected;
    std::vector<std::string> opsCalled;  // including the one that failed
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public WriterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ComesBackAsItsCodeAndTheNextCallSucceeds) {
    const FailureCase& c = GetParam();
    // With the log present and the source absent, a call goes through the four operations in turn,
    // so each can be made to fail.
    Fake().logs.insert(u"L");
    Fake().beforeOp = [&](const std::string& op) {
        if (op == c.failingOp) c.thrower();
    };
    EXPECT_EQ(Log(u"S", u"m", u"L"), c.expected);
    std::vector<std::string> ops;
    for (const auto& call : Fake().calls) ops.push_back(call.op);
    // The hook throws before the fake records the operation, so the failed one is added by hand.
    // For SourceExistsDenied, calls holds Exists and this adds SourceExists.
    ops.push_back(c.failingOp);
    EXPECT_EQ(ops, c.opsCalled);

    // The lock is free: another thread gets through, then this one again.
    Fake().beforeOp = nullptr;
    int32_t other = -1;
    // A second thread is needed because a lock that admits its holder again would hide a missing
    // release from this thread. If the lock were still held, join would not return.
    std::thread([&] { other = Log(u"S", u"m", u"L"); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(Log(u"S", u"m", u"L"), 0);
}

[[noreturn]] void ThrowCode(uint32_t code) { platform::Fail(code, "injected"); }

// A platform code comes back unchanged, except that 0 becomes 1359 so that a failure cannot pass
// for success. bad_alloc becomes 8, and a thrown int, which is no std::exception, also gives 1359.
INSTANTIATE_TEST_SUITE_P(
    Writer, FailureTest,
    ::testing::Values(
        FailureCase{"ExistsDenied", "Exists", [] { ThrowCode(5); }, 5, {"Exists"}},
        FailureCase{"SourceExistsDenied", "SourceExists", [] { ThrowCode(5); }, 5, {"Exists", "SourceExists"}},
        FailureCase{"RegistrationRefused", "CreateEventSource", [] { ThrowCode(183); }, 183,
                    {"Exists", "SourceExists", "CreateEventSource"}},
        FailureCase{"WriteDiskFull", "WriteEntry", [] { ThrowCode(112); }, 112,
                    {"Exists", "SourceExists", "CreateEventSource", "WriteEntry"}},
        FailureCase{"WriteOutOfMemory", "WriteEntry", [] { throw std::bad_alloc(); }, 8,
                    {"Exists", "SourceExists", "CreateEventSource", "WriteEntry"}},
        // Anything unexpected still comes back as a nonzero code.
        FailureCase{"ForeignException", "WriteEntry", [] { throw 42; }, 1359,
                    {"Exists", "SourceExists", "CreateEventSource", "WriteEntry"}},
        FailureCase{"CodeZeroIsNeverSuccess", "WriteEntry", [] { ThrowCode(0); }, 1359,
                    {"Exists", "SourceExists", "CreateEventSource", "WriteEntry"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Registration is not rolled back: source and log were created before WriteEntry failed, and both
// remain.
TEST_F(WriterTest, RegistrationStaysWhenTheWriteFails) {
    Fake().beforeOp = [](const std::string& op) {
        if (op == "WriteEntry") ThrowCode(87);
    };
    EXPECT_EQ(Log(u"New", u"m", u"NewLog"), 87);
    EXPECT_EQ(Fake().sources.count(u"New"), 1u);
    EXPECT_EQ(Fake().logs.count(u"NewLog"), 1u);
}

// The first call builds an empty table. The same pointer after three more calls shows that it was
// not built again.
TEST_F(WriterTest, FirstConstructionCreatesTheTableOnce) {
    LoggerProbe::ResetSharedState();
    ASSERT_FALSE(LoggerProbe::Initialized());
    ASSERT_EQ(Log(u"S", u"m", u"L"), 0);
    ASSERT_TRUE(LoggerProbe::Initialized());
    const platform::SynchronizedTable* table = LoggerProbe::Table();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Count(), 0u);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Log(u"S", u"m", u"L"), 0);
    EXPECT_EQ(LoggerProbe::Table(), table);
}

TEST_F(WriterTest, OutOfMemoryWhileConstructingReleasesTheLockAndRetries) {
    LoggerProbe::ResetSharedState();
    g_failAllocations = true;
    // The result is kept in a variable because the test framework allocates too, and must not do
    // so while the flag is set.
    int32_t rc = Log(u"S", u"m", u"L");
    g_failAllocations = false;
    EXPECT_EQ(rc, 8);
    EXPECT_FALSE(LoggerProbe::Initialized());
    // No call was recorded, so the failure came before the first lookup. The flag stays false,
    // which lets the next call build the table.
    EXPECT_TRUE(Fake().calls.empty());
    int32_t other = -1;
    std::thread([&] { other = Log(u"S", u"m", u"L"); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_TRUE(LoggerProbe::Initialized());
}

TEST_F(WriterTest, LoadEventDefinitionsReturnsZero) { EXPECT_EQ(LoggerProbe().CallLoadEventDefinitions(), 0); }

// 16 threads with 200 calls each must give 3200 writes. The fake's calls is a plain vector, so its
// pushes must not overlap. Failures are counted in an atomic and checked after the joins.
TEST_F(WriterTest, ConcurrentCallsAllWrite) {
    constexpr int kThreads = 16, kCalls = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i)
                if (Log(u"S", u"m", u"L") != 0) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::size_t writes = 0;
    // Counts the writes alone, since calls also holds the lookups and the registration.
    for (const auto& call : Fake().calls) writes += call.op == "WriteEntry";
    EXPECT_EQ(writes, static_cast<std::size_t>(kThreads * kCalls));
}

// Does without the WriterTest fixture, which would attach on its own. The loop begins with attach
// so that the lock is ready for Enter and Leave, and detach is left out of it and sent last. 7 and
// 0xFFFFFFFF stand for reasons the hook does not know.
TEST(EntryHookTest, ReturnsOneForEveryReasonAndOnlyProcessReasonsTouchTheLock) {
    for (uint32_t reason : {uint32_t{kProcessAttach}, uint32_t{kThreadAttach}, uint32_t{kThreadDetach}, 7u, 0xFFFFFFFFu})
        EXPECT_EQ(EntryHook(nullptr, reason, nullptr), 1) << reason;
    // Thread notifications left the lock usable: enter and leave it.
    g_csSectionSync.Enter();
    g_csSectionSync.Leave();
    EXPECT_EQ(EntryHook(nullptr, kProcessDetach, nullptr), 1);
}

}  // namespace
}  // namespace scribon
