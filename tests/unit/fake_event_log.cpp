/*
 * Keeps a simulated event log in memory behind the platform interface, in one shared object. An
 * operation first runs the beforeOp hook, then takes the mutex, records itself and consults or
 * updates the sets. Tests read and fill the public members without that mutex, so they do so while
 * no other thread is writing.
 */
#include "fake_event_log.h"

#include <mutex>

namespace scribon::testing {

namespace {
std::mutex g_mutex;
}

void FakeEventLog::Reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    logs.clear();
    sources.clear();
    calls.clear();
    beforeOp = nullptr;
}

bool FakeEventLog::Exists(const std::u16string& logName) {
    // Runs before the lock and the record, so a hook that throws leaves no entry in calls and no
    // mutex held.
    if (beforeOp) beforeOp("Exists");
    std::lock_guard<std::mutex> lock(g_mutex);
    calls.push_back({"Exists", logName, {}});
    return logs.count(logName) != 0;
}

bool FakeEventLog::SourceExists(const std::u16string& sourceName) {
    if (beforeOp) beforeOp("SourceExists");
    std::lock_guard<std::mutex> lock(g_mutex);
    calls.push_back({"SourceExists", sourceName, {}});
    return sources.count(sourceName) != 0;
}

void FakeEventLog::CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) {
    if (beforeOp) beforeOp("CreateEventSource");
    std::lock_guard<std::mutex> lock(g_mutex);
    calls.push_back({"CreateEventSource", sourceName, logName});
    logs.insert(logName);
    sources.insert(sourceName);
}

void FakeEventLog::WriteEntry(const std::u16string& sourceName, const std::u16string& message) {
    if (beforeOp) beforeOp("WriteEntry");
    std::lock_guard<std::mutex> lock(g_mutex);
    calls.push_back({"WriteEntry", sourceName, message});
}

FakeEventLog& Fake() {
    static FakeEventLog fake;
    return fake;
}

}  // namespace scribon::testing

// The writer reaches the fake wherever the platform layer would be linked.
scribon::platform::EventLog& scribon::platform::SystemEventLog() { return scribon::testing::Fake(); }
