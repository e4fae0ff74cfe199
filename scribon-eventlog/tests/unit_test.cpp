// The tool's own text handling: reading times, JSON strings, display text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "output.h"
#include "times.h"

namespace scribon::eventlog {
namespace {

// Times are microseconds since the Unix epoch throughout these tests.
constexpr int64_t kSecond = 1000000;
// 2026-12-23T09:30:15.250000Z, a Wednesday.
constexpr int64_t kNow = 1798018215LL * kSecond + 250000;

// Local time is UTC+05:30 (POSIX TZ strings count westwards).
class TimeTest : public ::testing::Test {
protected:
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // tzset makes the C library take up the new zone.
    void SetUp() override {
        const char* old = std::getenv("TZ");
        if (old) saved_ = old;
        hadTz_ = old != nullptr;
        setenv("TZ", "XST-05:30", 1);
        tzset();
    }
    // Puts the zone back for later tests in the same process. A variable that was not set is
    // removed again, because an empty TZ is not the same as none.
    void TearDown() override {
        if (hadTz_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool hadTz_ = false;
};

struct TimeCase {
    const char* text;
    int64_t expected;
};

// Forms without a zone are local time, those with Z or an offset are not. An offset is subtracted:
// 10:00+01:00 is 09:00Z, and 10:00-0230 is 12:30Z.
TEST_F(TimeTest, ReadsEveryForm) {
    const int64_t utcMidnight = 1797984000LL * kSecond;  // 2026-12-23T00:00:00Z
    // Local midnight comes 19800 seconds before UTC midnight, at 18:30Z on the 22nd.
    const int64_t localMidnight = utcMidnight - (5 * 3600 + 1800) * kSecond;
    // A seventh fraction digit is dropped, not rounded. In "-1h30m" the sign holds for both parts,
    // giving 5400 seconds, and m means minutes. Clock times without a date fall on the local day
    // of kNow.
    const TimeCase cases[] = {
        {"2026-12-23T10:00:00Z", utcMidnight + 10 * 3600 * kSecond},
        {"2026-12-23T10:00Z", utcMidnight + 10 * 3600 * kSecond},
        {"2026-12-23T10:00:00.123456Z", utcMidnight + 10 * 3600 * kSecond + 123456},
        {"2026-12-23T10:00:00.1234567Z", utcMidnight + 10 * 3600 * kSecond + 123456},
        {"2026-12-23T10:00:00+01:00", utcMidnight + 9 * 3600 * kSecond},
        {"2026-12-23T10:00:00-0230", utcMidnight + (12 * 3600 + 1800) * kSecond},
        {"2026-12-23T10:00:00+01", utcMidnight + 9 * 3600 * kSecond},
        {"2026-12-23 10:00", localMidnight + 10 * 3600 * kSecond},
        {"2026-12-23T10:00:30", localMidnight + (10 * 3600 + 30) * kSecond},
        {"2026-12-23 10:00:30.5", localMidnight + (10 * 3600 + 30) * kSecond + 500000},
        {"2026-12-23", localMidnight},
        {"2024-02-29", 1709145000LL * kSecond},  // leap day, local midnight
        {"now", kNow},
        {"-1h", kNow - 3600 * kSecond},
        {"-30m", kNow - 1800 * kSecond},
        {"-2d", kNow - 2 * 86400 * kSecond},
        {"-1h30m", kNow - 5400 * kSecond},
        {"+10s", kNow + 10 * kSecond},
        {"-1w", kNow - 7 * 86400 * kSecond},
        // 09:30Z is 15:00 local, so today began at local midnight of the 23rd.
        {"today", localMidnight},
        {"yesterday", localMidnight - 86400 * kSecond},
        {"tomorrow", localMidnight + 86400 * kSecond},
        {"@1798018215", 1798018215LL * kSecond},
        {"@1798018215.25", 1798018215LL * kSecond + 250000},
        {"10:00", localMidnight + 10 * 3600 * kSecond},
        {"10:00:30", localMidnight + (10 * 3600 + 30) * kSecond},
        {"2 hours ago", kNow - 7200 * kSecond},
        {"5min ago", kNow - 300 * kSecond},
        {"1 day ago", kNow - 86400 * kSecond},
        {"3 weeks ago", kNow - 21 * 86400 * kSecond},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text, kNow), c.expected) << c.text;
}

// A time given to the whole second stands for all of that second, so its span is 1000000
// microseconds. Everything else is a single instant with span 1, including forms coarser than a
// second, such as a bare date or hours and minutes.
TEST_F(TimeTest, TimeToTheSecondCoversThatSecond) {
    const struct {
        const char* text;
        int64_t span;
    } cases[] = {
        {"2026-12-23 10:00:30", kSecond}, {"2026-12-23T10:00:30Z", kSecond}, {"10:00:30", kSecond},
        {"@1798018215", kSecond},         {"2026-12-23 10:00:30.5", 1},      {"2026-12-23 10:00", 1},
        {"2026-12-23", 1},                {"-1h", 1},                        {"now", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseTimePoint(c.text, kNow).spanMicros, c.span) << c.text;
}

// Near misses of the accepted forms: 2026 is no leap year, "1h" lacks its sign, "2 hours" lacks
// "ago", keywords are case-sensitive, and a clock time without a date takes no zone.
TEST_F(TimeTest, RefusesWhatItCannotRead) {
    const char* const cases[] = {
        "", "garbage", "2026-13-01", "2026-02-29", "2026-12-32", "2026-12-23T24:00", "2026-12-23T10:60",
        "2026-12-23T10:00:61", "2026-12-23T10", "2026-12-23Z", "2026-12-23T10:00:00+25:00", "2026-12-23T10:00:00 UTC",
        "26-12-23", "-1", "-h", "-1x", "1h", "-1h-", "2026-12-23T10:00:00.Z", "Today",
        "@", "@x", "@12.", "25:00", "10:00Z", "2 parsecs ago", "hours ago", "2 hours",
    };
    for (const char* text : cases) {
        EXPECT_THROW(ParseTime(text, kNow), std::invalid_argument) << "'" << text << "'";
        // EXPECT_THROW does not hand over the exception, so the call is repeated to read its text.
        // If nothing is thrown, the check above has already reported it.
        try {
            ParseTime(text, kNow);
        } catch (const std::invalid_argument& e) {
            // The message must quote the input as given; for the empty string that means a pair of
            // quotes with nothing between.
            EXPECT_NE(std::string(e.what()).find("'" + std::string(text) + "'"), std::string::npos) << e.what();
        }
    }
}

TEST_F(TimeTest, FormatsLocalAndUtc) {
    EXPECT_EQ(FormatLocalTime(kNow), "2026-12-23 15:00:15");
    EXPECT_EQ(FormatUtcTime(kNow), "2026-12-23T09:30:15.250000Z");
    // Times before the epoch must round down: -1 is second -1 plus 999999 microseconds. Plain
    // integer division would give second 0 and a negative fraction.
    EXPECT_EQ(FormatUtcTime(-1), "1969-12-31T23:59:59.999999Z");
    EXPECT_EQ(FormatLocalTime(kNow, true), "2026-12-23 15:00:15.250000");
    EXPECT_EQ(FormatLocalIso(kNow, false), "2026-12-23T15:00:15+05:30");
    EXPECT_EQ(FormatLocalIso(kNow, true), "2026-12-23T15:00:15.250000+05:30");
    // With microseconds shown, both local forms read back to exactly the same time; the first has
    // no offset and depends on the zone being unchanged.
    EXPECT_EQ(ParseTime(FormatLocalTime(kNow, true), kNow), kNow);
    EXPECT_EQ(ParseTime(FormatLocalIso(kNow, true), kNow), kNow);
    // What the readable form shows can be given back to --since.
    EXPECT_EQ(ParseTime(FormatLocalTime(kNow), kNow), kNow - 250000);
    // A now of 0 shows that an absolute time does not depend on it.
    EXPECT_EQ(ParseTime(FormatUtcTime(kNow), 0), kNow);
}

// json is the complete literal in UTF-8, quotes included; name only labels a failure.
struct JsonCase {
    const char* name;
    std::u16string units;
    std::string json;
};

TEST(JsonStringTest, KeepsEveryUnit) {
    // The zero unit is appended separately because a string built from a literal would end at it.
    // Some expected strings are split before "b", which would otherwise be read as another digit
    // of the hex escape. In "high then high" only the first unit is unpaired; D83D DE00 still form
    // one emoji.
    const JsonCase cases[] = {
        {"plain", u"abc", "\"abc\""},
        {"empty", u"", "\"\""},
        {"markup and quotes", u"<a href=\"x\">\\</a>", "\"<a href=\\\"x\\\">\\\\</a>\""},
        {"line breaks and tab", u"a\nb\r\nc\td", "\"a\\nb\\r\\nc\\td\""},
        {"other controls", std::u16string(u"\x01\x1f\b\f") + u'\0', "\"\\u0001\\u001f\\b\\f\\u0000\""},
        {"non-ASCII BMP", u"\u00e9\u20ac", "\"\xc3\xa9\xe2\x82\xac\""},
        {"outside the BMP", u"\U0001F600", "\"\xf0\x9f\x98\x80\""},
        // Unpaired surrogates become U+FFFD: strict parsers refuse them escaped.
        {"lone low surrogate", std::u16string{u'a', char16_t(0xDC80), u'b'}, "\"a\xef\xbf\xbd" "b\""},
        {"lone high surrogate at end", std::u16string{u'a', char16_t(0xD800)}, "\"a\xef\xbf\xbd\""},
        {"high then high", std::u16string{char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)},
         "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
        {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"DEL and U+2028", u"\x7f\u2028", "\"\x7f\xe2\x80\xa8\""},
    };
    for (const auto& c : cases) {
        // The parser below is fed the expected literal, so this comparison is what ties its
        // verdict to JsonString's own output.
        EXPECT_EQ(JsonString(c.units), c.json) << c.name;
        // An independent strict parser reads every one.
        const std::string parsed = nlohmann::json::parse(c.json).get<std::string>();
        // Only valid text can be compared after the round trip, since U+FFFD no longer tells which
        // surrogate it replaced.
        if (IsValidUtf16(c.units)) {
            EXPECT_EQ(platform::FromUtf8(parsed), c.units) << c.name;
        }
    }
}

// The extra member appears only when the text is not valid UTF-16, and lists every unit in
// decimal, not just the bad one: 97 is 'a' and 55296 is 0xD800.
TEST(JsonValueTest, InvalidTextCarriesItsExactUnitsBeside) {
    JsonValue valid = JsonValue::Object();
    valid.SetText("message", u"ok \U0001F600");
    EXPECT_EQ(valid.Compact(), "{\"message\":\"ok \xf0\x9f\x98\x80\"}");
    JsonValue invalid = JsonValue::Object();
    invalid.SetText("message", std::u16string{u'a', char16_t(0xD800)});
    EXPECT_EQ(invalid.Compact(), "{\"message\":\"a\xef\xbf\xbd\",\"message_units\":[97,55296]}");
    // Compared after parsing, so the two forms may differ in whitespace but not in content.
    EXPECT_EQ(nlohmann::json::parse(invalid.Pretty()), nlohmann::json::parse(invalid.Compact()));
}

TEST(DisplayTextTest, ShowsInvalidUnitsAsReplacementAndControlsEscaped) {
    EXPECT_EQ(DisplayText(std::u16string{u'a', char16_t(0xDC80), u'b'}), "a\xef\xbf\xbd" "b");
    // The escape character comes out as four visible characters, so a terminal does not act on the
    // sequence; the tab is kept.
    EXPECT_EQ(DisplayText(u"\x1b[2Jx\ty"), "\\x1b[2Jx\ty");
    EXPECT_EQ(DisplayText(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // Terminal columns: wide (CJK, emoji) two, combining marks none.
    EXPECT_EQ(DisplayWidth("a\xc3\xa9"), 2u);
    // Six bytes, two characters, four columns: the width follows neither the byte count nor the
    // character count.
    EXPECT_EQ(DisplayWidth("\xe6\x97\xa5\xe6\x9c\xac"), 4u);
    EXPECT_EQ(DisplayWidth("\xf0\x9f\x98\x80"), 2u);
    // An e followed by the combining acute accent U+0301 takes one column, whereas the
    // single-character é above counts as one by itself.
    EXPECT_EQ(DisplayWidth("e\xcc\x81"), 1u);
}

}  // namespace
}  // namespace scribon::eventlog
