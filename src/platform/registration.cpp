#include "platform/registration.h"

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"

namespace scribon::platform {

void Register(RegistrationTarget& target, const std::u16string& sourceName, const std::u16string& logName) {
    const bool logExists = target.LogExists(logName);
    // A name that can never be a log is refused as such, whatever else is registered.
    if (!logExists) CheckNewLogName(logName);
    if (logExists && target.SourceIsIn(sourceName, logName)) return;  // nothing to do
    if (target.SourceExists(sourceName))
        Fail(kErrorAlreadyExists, "the source " + ToUtf8(sourceName) + " is registered with another log");
    // Nor may it take the name of another log. (A log's own source has the
    // log's name, but a log may lack it: the standard logs on Windows.)
    if (!SameName(sourceName, logName) && target.LogExists(sourceName))
        Fail(kErrorAlreadyExists, "the source name " + ToUtf8(sourceName) + " is taken by a log");
    if (!logExists) {
        for (const std::u16string& existing : target.LogNames())
            if (SameSignificantLogName(existing, logName))
                Fail(kErrorInvalidName, "the first 8 characters of the log name " + ToUtf8(logName) +
                                            " match those of the log " + ToUtf8(existing));
        // The new log registers a source of its own name, which must be free.
        if (target.SourceExists(logName))
            Fail(kErrorAlreadyExists, "the log name " + ToUtf8(logName) + " is taken by a source");
        target.CreateLog(logName);
        if (SameName(sourceName, logName)) return;
    }
    target.AddSource(sourceName, logName);
}

void RegisterUnregisteredSource(RegistrationTarget& target, const std::u16string& sourceName) {
    Register(target, sourceName, kApplicationLog);
}

}  // namespace scribon::platform
