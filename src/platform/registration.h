// The registration rules, the same on every platform: which of "log
// missing", "source missing", "source registered elsewhere" and "name taken"
// leads to which code or action, and where an unregistered source writes.
// Each OS layer provides the lookups and writes over its own storage.
#pragma once

#include <string>
#include <vector>

namespace scribon::platform {

// Lookups and writes in an OS's own terms. Names are compared as the OS
// compares them (case-insensitively). Called with the OS's registration
// lock held, so that nothing changes between a lookup and a write.
class RegistrationTarget {
public:
    virtual ~RegistrationTarget() = default;
    virtual bool LogExists(const std::u16string& logName) = 0;
    // True when the source is registered with that existing log.
    virtual bool SourceIsIn(const std::u16string& sourceName, const std::u16string& logName) = 0;
    // True when the source is registered with any log.
    virtual bool SourceExists(const std::u16string& sourceName) = 0;
    virtual std::vector<std::u16string> LogNames() = 0;
    // Creates the log with its settings and a source of its own name.
    virtual void CreateLog(const std::u16string& logName) = 0;
    // Registers the source with the existing log.
    virtual void AddSource(const std::u16string& sourceName, const std::u16string& logName) = 0;
};

// Registers the source (already checked against the source rules) with the
// log (the effective name), creating the log when missing; does nothing
// when the source is registered there already. Throws EventLogError:
//   123 a new log's name the rules refuse, or whose first 8 characters
//       match those of an existing log;
//   183 the source is registered with another log, its name is another
//       log's, or a new log's name is a source's.
void Register(RegistrationTarget& target, const std::u16string& sourceName, const std::u16string& logName);

// Where an entry goes whose source is not registered: it is registered
// with "Application" first.
void RegisterUnregisteredSource(RegistrationTarget& target, const std::u16string& sourceName);

}  // namespace scribon::platform
