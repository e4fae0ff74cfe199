// The event-log service, as the writer sees it. One implementation per
// operating system; tests put a fake behind the same interface.
#pragma once

#include <string>

namespace scribon::platform {

class EventLog {
public:
    virtual ~EventLog() = default;
    // True when a log of that name exists ("" is "Application").
    virtual bool Exists(const std::u16string& logName) = 0;
    // True when the source is registered with any log.
    virtual bool SourceExists(const std::u16string& sourceName) = 0;
    // Registers the source with the log, creating the log when missing.
    virtual void CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) = 0;
    // Appends an information entry (event ID 0, category 0) to the source's log.
    virtual void WriteEntry(const std::u16string& sourceName, const std::u16string& message) = 0;
};

// The machine's event log. Defined by the platform layer that is linked in.
EventLog& SystemEventLog();

}  // namespace scribon::platform
