// Where the machine's event-log service and its store live. Shared by the
// library (which looks for the socket), the service and scribon-eventlog.
#pragma once

namespace scribon::platform::posix {

// The store the service keeps for the whole machine.
inline constexpr const char* kSystemStoreDirectory = "/var/lib/scribon";
// The service's socket; when it exists and no environment variable says
// otherwise, the library writes through the service.
inline constexpr const char* kSystemSocketPath = "/run/scribon/eventlog.sock";
// The environment variables that choose where the library writes.
inline constexpr const char* kSocketEnvironmentVariable = "SCRIBON_EVENTLOG_SOCKET";
inline constexpr const char* kDirectoryEnvironmentVariable = "SCRIBON_EVENTLOG_DIR";

}  // namespace scribon::platform::posix
