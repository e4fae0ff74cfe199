// An event log in memory that records every call and can be told to fail.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace scribon::testing {

struct Call {
    std::string op;
    std::u16string a;
    std::u16string b;
    bool operator==(const Call& o) const { return op == o.op && a == o.a && b == o.b; }
};

class FakeEventLog : public platform::EventLog {
public:
    bool Exists(const std::u16string& logName) override;
    bool SourceExists(const std::u16string& sourceName) override;
    void CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) override;
    void WriteEntry(const std::u16string& sourceName, const std::u16string& message) override;

    void Reset();
    std::set<std::u16string> logs;
    std::set<std::u16string> sources;
    std::vector<Call> calls;
    // Called before each operation with its name; may throw to fail it.
    std::function<void(const std::string&)> beforeOp;
};

FakeEventLog& Fake();

}  // namespace scribon::testing
