// The two ways the library reaches the event log on Linux; SystemEventLog()
// chooses between them on every operation (see include/scribon.h).
#pragma once

#include <string>

#include "platform/event_log.h"

namespace scribon::platform::posix {

// The store kept inside the calling process (event_log.cpp).
EventLog& EmbeddedEventLog();

// Makes the process-wide state of both ways now, with its fork handlers.
// Called once when the library is loaded, before any call can run: glibc
// skips, for a fork under way, the handlers registered while it ran the
// prepare handlers of others, so state made lazily by a writer thread during
// a fork went to the child as held by threads it does not have (its first
// call waited until its deadline).
void InitializeEventLogs();

// The four operations through scribon-eventlogd at the socket path
// (service_client.cpp). A call runs on the caller's thread.
namespace service {
bool Exists(const std::string& socketPath, const std::u16string& logName);
bool SourceExists(const std::string& socketPath, const std::u16string& sourceName);
void CreateEventSource(const std::string& socketPath, const std::u16string& sourceName, const std::u16string& logName);
void WriteEntry(const std::string& socketPath, const std::u16string& sourceName, const std::u16string& message);
void Initialize();  // see InitializeEventLogs
}  // namespace service

}  // namespace scribon::platform::posix
