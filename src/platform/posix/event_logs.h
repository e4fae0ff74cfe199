// The two ways the library reaches the event log on Linux; SystemEventLog()
// chooses between them on every operation (see include/scribon.h).
#pragma once

#include <string>

#include "platform/event_log.h"

namespace scribon::platform::posix {

// The store kept inside the calling process (event_log.cpp).
EventLog& EmbeddedEventLog();

// The four operations through scribon-eventlogd at the socket path
// (service_client.cpp). A call runs on the caller's thread.
namespace service {
bool Exists(const std::string& socketPath, const std::u16string& logName);
bool SourceExists(const std::string& socketPath, const std::u16string& sourceName);
void CreateEventSource(const std::string& socketPath, const std::u16string& sourceName, const std::u16string& logName);
void WriteEntry(const std::string& socketPath, const std::u16string& sourceName, const std::u16string& message);
}  // namespace service

}  // namespace scribon::platform::posix
