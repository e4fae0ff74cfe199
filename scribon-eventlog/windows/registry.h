// What scribon-eventlog.exe reads and changes in the Windows event log's
// registry key. Registering goes through the library's own event-log layer,
// with its naming rules and decisions; listing and removing are here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scribon::eventlog::windows {

struct LogInfo {
    std::u16string name;
    std::size_t sources = 0;
    std::optional<uint32_t> maxSize;    // bytes
    std::optional<uint32_t> retention;  // seconds; 0 overwrites as needed
};

struct SourceInfo {
    std::u16string name;
    std::u16string log;
};

std::vector<LogInfo> ListLogs();
// Every source, or only those of one log (which must exist: 1168 otherwise).
std::vector<SourceInfo> ListSources(const std::optional<std::u16string>& log);
// The log the source is registered with, as the registry spells both.
std::optional<SourceInfo> FindSource(const std::u16string& source);
// The log as the registry spells it, when it exists.
std::optional<std::u16string> FindLog(const std::u16string& log);

// Each throws platform::EventLogError: 1168 when the name is not
// registered, 87 for a log's own source or a standard log, 123 for a name
// that cannot be a registry key, 5 without administrator rights.
SourceInfo RemoveSource(const std::u16string& source);
// Returns the number of sources removed with the log.
std::size_t RemoveLog(const std::u16string& log);

}  // namespace scribon::eventlog::windows
