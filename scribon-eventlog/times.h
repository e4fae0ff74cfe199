// Times as the tool reads and shows them. Stored times are UTC microseconds
// since the epoch; the readable output and local input forms use the
// process's time zone (TZ).
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace scribon::eventlog {

// Reads a point in time for --since and --until, relative to nowMicros:
//   2026-12-23T10:00:00Z, 2026-12-23T10:00:00.5+01:00   (ISO 8601 with a zone)
//   2026-12-23 10:00, 2026-12-23T10:00:30, 2026-12-23     (local time)
//   10:00, 10:00:30                                     (local time today)
//   @1798018215, @1798018215.25                         (seconds since the epoch)
//   -1h, -30m, -2d, -1h30m, +10s (units s m h d w)      (relative to now)
//   "2 hours ago", "5min ago", "1 day ago"              (relative to now)
//   now, today, yesterday, tomorrow                     (the last three: local midnight)
// Throws std::invalid_argument with a message naming the text.
struct TimePoint {
    int64_t micros;
    // How much time the text names: a second for a time given to the second
    // without a fraction, otherwise one microsecond (an instant).
    int64_t spanMicros;
    // The last microsecond the text covers, which --until includes.
    int64_t LastMicros() const { return micros + spanMicros - 1; }
};
TimePoint ParseTimePoint(const std::string& text, int64_t nowMicros);
inline int64_t ParseTime(const std::string& text, int64_t nowMicros) { return ParseTimePoint(text, nowMicros).micros; }

using platform::NowMicros;

// "2026-12-23 10:00:01" in local time; precise adds ".000250".
std::string FormatLocalTime(int64_t micros, bool precise = false);
// "2026-12-23T10:00:01+01:00" in local time; precise adds the microseconds.
std::string FormatLocalIso(int64_t micros, bool precise);
// "2026-12-23T09:00:01.000250Z".
std::string FormatUtcTime(int64_t micros);

}  // namespace scribon::eventlog
