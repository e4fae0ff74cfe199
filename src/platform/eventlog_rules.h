// The event log's naming and size rules, the same on every platform. Both
// platform layers call these; only storage and lookups differ per OS.
#pragma once

#include <cstddef>
#include <string>

#include "scribon.h"

namespace scribon::platform {

// The header's limits.
inline constexpr std::size_t kMaxMessageUnits = SCRIBON_MAX_MESSAGE_UNITS;
inline constexpr std::size_t kMaxSourceNameUnits = SCRIBON_MAX_SOURCE_NAME_UNITS;
// A new log registers a source of its own name, so the same limit holds.
inline constexpr std::size_t kMaxLogNameUnits = kMaxSourceNameUnits;
// Only the first 8 characters of a custom log name are significant.
inline constexpr std::size_t kSignificantLogNameUnits = 8;

// Plain arrays, so that nothing is destroyed while calls may still run at exit.
inline constexpr char16_t kApplicationLog[] = u"Application";
inline constexpr char16_t kSystemLog[] = u"System";

// The log a name refers to: the empty name means "Application".
std::u16string EffectiveLogName(const std::u16string& logName);

// Case-insensitive comparison key, as registry key names compare.
std::u16string FoldName(const std::u16string& name);
bool SameName(const std::u16string& a, const std::u16string& b);
// True when the first 8 characters of the two log names match.
bool SameSignificantLogName(const std::u16string& a, const std::u16string& b);

// Each throws EventLogError with the code for the first rule broken.
void CheckSourceName(const std::u16string& sourceName);  // 87 empty, 123 otherwise
void CheckNewLogName(const std::u16string& logName);     // 123 (expects the effective name)
void CheckMessage(const std::u16string& message);        // 87 when too long

}  // namespace scribon::platform
