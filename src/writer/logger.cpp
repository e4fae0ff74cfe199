#include "writer/logger.h"

#include <cstddef>
#include <string>

#include "platform/error.h"
#include "platform/event_log.h"
#include "platform/eventlog_rules.h"

namespace scribon {

namespace {

// The units up to the first zero unit; a null pointer is the empty text.
// A text longer than limit fails with code as soon as that is seen: it is
// neither read to its end nor copied, whatever its length.
std::u16string CopyWideText(const char16_t* text, std::size_t limit, uint32_t code, const char* what) {
    if (!text) return std::u16string();
    std::size_t length = 0;
    while (text[length] != 0) {
        if (length == limit)
            platform::Fail(code, std::string(what) + " is longer than " + std::to_string(limit) + " units");
        ++length;
    }
    return std::u16string(text, length);
}

}  // namespace

bool Logger::isInitialized = false;
std::unique_ptr<platform::SynchronizedTable> Logger::eventsInfo;

Logger::Logger() {
    if (isInitialized) return;
    // If allocation throws, isInitialized stays false and the next construction tries again.
    eventsInfo = std::make_unique<platform::SynchronizedTable>();
    isInitialized = true;
}

Logger::~Logger() = default;

int32_t Logger::LogEvent(int32_t /*p_nEventID*/, int32_t /*p_nType*/, int32_t /*p_nCategory*/,
                         const char16_t* p_strSourceName, const char16_t* p_strXMLInfo,
                         const char16_t* p_strLogName) {
    platform::EventLog& eventLog = platform::SystemEventLog();
    // No name longer than any source or log can have is copied or looked up.
    const std::u16string sourceName =
        CopyWideText(p_strSourceName, platform::kMaxSourceNameUnits, platform::kErrorInvalidName, "the source name");
    const std::u16string logName =
        CopyWideText(p_strLogName, platform::kMaxLogNameUnits, platform::kErrorInvalidName, "the log name");

    if (!eventLog.Exists(logName) || !eventLog.SourceExists(sourceName))
        eventLog.CreateEventSource(sourceName, logName);

    const std::u16string message =
        CopyWideText(p_strXMLInfo, platform::kMaxMessageUnits, platform::kErrorInvalidParameter, "the message");
    eventLog.WriteEntry(sourceName, message);
    return 0;
}

int32_t Logger::LoadEventDefinitions() { return 0; }

}  // namespace scribon
