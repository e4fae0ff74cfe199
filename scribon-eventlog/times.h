// Times as the tool reads and shows them. Stored times are UTC microseconds
// since the epoch; the readable output and local input forms use the
// process's time zone (TZ).
#pragma once

#include <cstdint>
#include <string>

namespace scribon::eventlog {

// Reads a point in time for --since and --until, relative to nowMicros:
//   2026-12-23T10:00:00Z, 2026-12-23T10:00:00.5+01:00   (ISO 8601 with a zone)
//   2026-12-23 10:00, 2026-12-23T10:00:30, 2026-12-23     (local time)
//   -1h, -30m, -2d, -1h30m, +10s (units s m h d w)      (relative to now)
//   now, today, yesterday, tomorrow                     (the last three: local midnight)
// Throws std::invalid_argument with a message naming the text.
int64_t ParseTime(const std::string& text, int64_t nowMicros);

int64_t NowMicros();

// "2026-12-23 10:00:01" in local time.
std::string FormatLocalTime(int64_t micros);
// "2026-12-23T09:00:01.000250Z".
std::string FormatUtcTime(int64_t micros);

}  // namespace scribon::eventlog
