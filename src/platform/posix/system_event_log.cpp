// Where the library writes, decided on every operation so that a change of
// the environment or a service installed meanwhile takes effect at once:
//   SCRIBON_EVENTLOG_SOCKET set        the service at that path
//   else SCRIBON_EVENTLOG_DIR set      the embedded store in that directory
//   else /run/scribon/eventlog.sock    the machine's service
//   else                               the user's embedded store
// A service that is chosen but does not answer fails the call with 1501;
// there is never a silent switch to another store.
#include <sys/stat.h>

#include <cstdlib>
#include <new>

#include "platform/posix/event_logs.h"
#include "platform/posix/system_service.h"

namespace scribon::platform {

namespace {

// True, with the socket's path, when the operation goes to a service.
bool ServiceSocket(std::string& path) {
    const char* socket = std::getenv(posix::kSocketEnvironmentVariable);
    if (socket && *socket) {
        path = socket;
        return true;
    }
    const char* dir = std::getenv(posix::kDirectoryEnvironmentVariable);
    if (dir && *dir) return false;
    struct stat st;
    if (::lstat(posix::kSystemSocketPath, &st) != 0) return false;
    path = posix::kSystemSocketPath;
    return true;
}

class SelectingEventLog : public EventLog {
public:
    bool Exists(const std::u16string& logName) override {
        std::string socket;
        return ServiceSocket(socket) ? posix::service::Exists(socket, logName)
                                     : posix::EmbeddedEventLog().Exists(logName);
    }
    bool SourceExists(const std::u16string& sourceName) override {
        std::string socket;
        return ServiceSocket(socket) ? posix::service::SourceExists(socket, sourceName)
                                     : posix::EmbeddedEventLog().SourceExists(sourceName);
    }
    void CreateEventSource(const std::u16string& sourceName, const std::u16string& logName) override {
        std::string socket;
        if (ServiceSocket(socket)) posix::service::CreateEventSource(socket, sourceName, logName);
        else posix::EmbeddedEventLog().CreateEventSource(sourceName, logName);
    }
    void WriteEntry(const std::u16string& sourceName, const std::u16string& message) override {
        std::string socket;
        if (ServiceSocket(socket)) posix::service::WriteEntry(socket, sourceName, message);
        else posix::EmbeddedEventLog().WriteEntry(sourceName, message);
    }
};

}  // namespace

EventLog& SystemEventLog() {
    // Never destroyed: calls may outlive static destruction.
    alignas(SelectingEventLog) static unsigned char storage[sizeof(SelectingEventLog)];
    static SelectingEventLog* eventLog = new (storage) SelectingEventLog;
    return *eventLog;
}

}  // namespace scribon::platform
