#include "writer/logger.h"

#include <string>

#include "platform/event_log.h"

namespace scribon {

namespace {

// The units up to the first zero unit; a null pointer is the empty text.
std::u16string CopyWideText(const char16_t* text) { return text ? std::u16string(text) : std::u16string(); }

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
    const std::u16string sourceName = CopyWideText(p_strSourceName);
    const std::u16string logName = CopyWideText(p_strLogName);

    if (!eventLog.Exists(logName) || !eventLog.SourceExists(sourceName))
        eventLog.CreateEventSource(sourceName, logName);

    const std::u16string message = CopyWideText(p_strXMLInfo);
    eventLog.WriteEntry(sourceName, message);
    return 0;
}

int32_t Logger::LoadEventDefinitions() { return 0; }

}  // namespace scribon
