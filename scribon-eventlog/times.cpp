/*
 * Turns text into UTC microseconds and back. ParseTime tries the fixed words first, then a signed
 * offset from now, then a calendar date that a Reader consumes from left to right. A date without
 * a zone goes through mktime and so depends on the process's TZ, while one with a zone goes
 * through timegm and has its offset subtracted. Text that fits none of the forms ends in
 * Unreadable, which throws. Whole seconds are split off with FloorDiv, so that times before 1970
 * keep a fraction that is not negative.
 */
#include "times.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace scribon::eventlog {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

[[noreturn]] void Unreadable(const std::string& text) {
    throw std::invalid_argument("cannot read the time '" + text +
                                "' (use e.g. 2026-12-23T10:00:00Z, '2026-12-23 10:00', -1h, -30m, -2d, today, "
                                "yesterday or now)");
}

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; ParseTime tests that earlier in the same
// condition.
int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// A cursor over the text that reads fixed-width digit fields.
struct Reader {
    // A reference, so the text must outlive the reader.
    const std::string& text;
    std::size_t pos = 0;

    bool AtEnd() const { return pos == text.size(); }
    bool Peek(char c) const { return pos < text.size() && text[pos] == c; }
    bool Take(char c) {
        if (!Peek(c)) return false;
        ++pos;
        return true;
    }
    // Reads exactly count digits. On failure the position stays where it was, but value may
    // already hold a partial number, so it is to be used only after true.
    bool Digits(std::size_t count, int& value) {
        if (text.size() - pos < count) return false;
        value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return true;
    }
};

// Rounds towards minus infinity: FloorDiv(-1, 1000000) is -1, where plain division gives 0. The
// correction applies only when there is a remainder and the signs differ.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

int64_t LocalMidnight(int64_t nowMicros, int dayOffset) {
    std::time_t now = static_cast<std::time_t>(FloorDiv(nowMicros, kMicrosPerSecond));
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Moves the calendar day instead of subtracting 86400 seconds, so days of 23 or 25 hours come
    // out right. mktime normalises a day such as 0 or 32 into the neighbouring month.
    tm.tm_mday += dayOffset;
    // The flag from localtime_r holds for now, not necessarily for midnight, so mktime is told to
    // work it out.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * kMicrosPerSecond;
}

// -1h30m, +2d: a sign, then one or more number-unit pairs.
bool ParseRelative(const std::string& text, int64_t nowMicros, int64_t& result) {
    // False means only that this is not a relative time. ParseTime then tries the text as a date,
    // and "-1" is refused there.
    if (text.size() < 3 || (text[0] != '-' && text[0] != '+')) return false;
    const int64_t sign = text[0] == '-' ? -1 : 1;
    int64_t total = 0;
    std::size_t i = 1;
    while (i < text.size()) {
        int64_t number = 0;
        std::size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            number = number * 10 + (text[i] - '0');
            if (number > 100000000) return false;  // beyond any store's lifetime
            ++i;
        }
        // A unit needs digits before it and digits need a unit after them, so "-h" and "-1h30"
        // fail. The end test also keeps the switch below from reading past the text.
        if (i == start || i == text.size()) return false;
        int64_t unit;
        switch (text[i++]) {
            case 's': unit = 1; break;
            case 'm': unit = 60; break;
            case 'h': unit = 3600; break;
            case 'd': unit = 86400; break;
            case 'w': unit = 7 * 86400; break;
            default: return false;
        }
        total += number * unit;
    }
    // The sign applies to the whole sum: "-1h30m" is 3600 + 1800 seconds, giving now minus 5400
    // seconds.
    result = nowMicros + sign * total * kMicrosPerSecond;
    return true;
}

}  // namespace

int64_t NowMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t ParseTime(const std::string& text, int64_t nowMicros) {
    if (text == "now") return nowMicros;
    if (text == "today") return LocalMidnight(nowMicros, 0);
    if (text == "yesterday") return LocalMidnight(nowMicros, -1);
    if (text == "tomorrow") return LocalMidnight(nowMicros, 1);
    int64_t relative;
    if (ParseRelative(text, nowMicros, relative)) return relative;

    Reader r{text};
    int year, month, day, hour = 0, minute = 0, second = 0;
    if (!r.Digits(4, year) || !r.Take('-') || !r.Digits(2, month) || !r.Take('-') || !r.Digits(2, day))
        Unreadable(text);
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) Unreadable(text);
    int64_t fraction = 0;  // microseconds
    bool hasTime = false;
    if (r.Take('T') || r.Take(' ')) {
        hasTime = true;
        if (!r.Digits(2, hour) || !r.Take(':') || !r.Digits(2, minute)) Unreadable(text);
        if (r.Take(':')) {
            if (!r.Digits(2, second)) Unreadable(text);
            if (r.Take('.') || r.Take(',')) {
                // The weight of the first fraction digit in microseconds: ".5" gives 500000. It
                // reaches 0 after six digits, so later ones are read but add nothing.
                int64_t scale = 100000;
                std::size_t start = r.pos;
                while (!r.AtEnd() && text[r.pos] >= '0' && text[r.pos] <= '9') {
                    fraction += (text[r.pos] - '0') * scale;  // digits past microseconds are dropped
                    scale /= 10;
                    ++r.pos;
                }
                if (r.pos == start) Unreadable(text);
            }
        }
        // A second of 60 is refused too, so leap seconds cannot be entered.
        if (hour > 23 || minute > 59 || second > 59) Unreadable(text);
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // Nothing follows the date or time, so it is local, and mktime decides whether daylight saving
    // applies on that date.
    if (r.AtEnd()) {
        tm.tm_isdst = -1;
        return static_cast<int64_t>(std::mktime(&tm)) * kMicrosPerSecond + fraction;
    }
    // A zone is accepted only after a time of day, so "2026-12-23Z" stops here.
    if (!hasTime) Unreadable(text);
    int64_t offsetSeconds = 0;
    if (!r.Take('Z')) {
        int sign = r.Peek('+') ? 1 : r.Peek('-') ? -1 : 0;
        if (sign == 0) Unreadable(text);
        ++r.pos;
        int offHours, offMinutes = 0;
        if (!r.Digits(2, offHours)) Unreadable(text);
        // The minutes may follow a colon, follow directly or be absent: +01:00, +0100 and +01 are
        // the same offset.
        if (r.Take(':')) {
            if (!r.Digits(2, offMinutes)) Unreadable(text);
        } else if (!r.AtEnd() && !r.Digits(2, offMinutes)) {
            Unreadable(text);
        }
        if (offHours > 23 || offMinutes > 59) Unreadable(text);
        offsetSeconds = sign * (offHours * 3600 + offMinutes * 60);
    }
    if (!r.AtEnd()) Unreadable(text);
    // Zones east of Greenwich are ahead of UTC, so the offset is subtracted: 10:00+01:00 becomes
    // 09:00Z.
    return (static_cast<int64_t>(timegm(&tm)) - offsetSeconds) * kMicrosPerSecond + fraction;
}

std::string FormatLocalTime(int64_t micros) {
    std::time_t seconds = static_cast<std::time_t>(FloorDiv(micros, kMicrosPerSecond));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    return buffer;
}

std::string FormatUtcTime(int64_t micros) {
    int64_t secondsPart = FloorDiv(micros, kMicrosPerSecond);
    std::time_t seconds = static_cast<std::time_t>(secondsPart);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[64];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    // Continues at the terminator strftime wrote. Because the seconds were floored, the remainder
    // lies in 0 to 999999 and fits the six digits.
    std::snprintf(buffer + n, sizeof buffer - n, ".%06lldZ",
                  static_cast<long long>(micros - secondsPart * kMicrosPerSecond));
    return buffer;
}

}  // namespace scribon::eventlog
