/*
 * Compares log and source names and checks names and messages against the event log's limits.
 * Every comparison goes through FoldName, which upper-cases each UTF-16 unit by itself, while the
 * checks return silently or throw at the first broken rule. Nothing here changes shared state, so
 * threads may call in parallel.
 */
#include "platform/eventlog_rules.h"

#include <algorithm>
#include <iterator>

#include "platform/error.h"
#include "platform/text.h"

namespace scribon::platform {

namespace {

struct CasePair {
    char16_t unit;
    char16_t upper;
};

// Must stay sorted by unit: UpperUnit finds entries by binary search and would miss one out of
// order.
constexpr CasePair kUpperCase[] = {
#include "platform/upper_case_table.inc"
};

// The simple uppercase mapping of one unit, as registry key names compare.
char16_t UpperUnit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    const CasePair* end = std::end(kUpperCase);
    const CasePair* it = std::lower_bound(std::begin(kUpperCase), end, c,
                                          [](const CasePair& pair, char16_t unit) { return pair.unit < unit; });
    // lower_bound may stop at the next larger unit, so only an exact match counts; a unit without
    // an entry maps to itself.
    return it != end && it->unit == c ? it->upper : c;
}

bool IsPrintableUnit(const std::u16string& s, std::size_t i) {
    char16_t c = s[i];
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;            // controls
    if (c == 0x2028 || c == 0x2029) return false;                       // line and paragraph separators
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        c == 0xFEFF || c == 0xFFFE || c == 0xFFFF)
        return false;                                                   // invisible format characters
    // A surrogate passes only beside its other half: D83D DE00 passes at both positions, a lone
    // D83D at neither.
    if (c >= 0xD800 && c <= 0xDBFF) return i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (c >= 0xDC00 && c <= 0xDFFF) return i > 0 && s[i - 1] >= 0xD800 && s[i - 1] <= 0xDBFF;
    return true;
}

}  // namespace

std::u16string EffectiveLogName(const std::u16string& logName) {
    return logName.empty() ? std::u16string(kApplicationLog) : logName;
}

std::u16string FoldName(const std::u16string& name) {
    std::u16string folded(name);
    for (auto& c : folded) c = UpperUnit(c);
    return folded;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
    // Folding keeps the length, so unequal sizes settle it without making copies.
    return a.size() == b.size() && FoldName(a) == FoldName(b);
}

bool SameSignificantLogName(const std::u16string& a, const std::u16string& b) {
    // substr stops at the end of a shorter name: "App" and "Application" differ, but "MyServiceA"
    // and "MyServiceB" match, both cut to "MyServic".
    return FoldName(a.substr(0, kSignificantLogNameUnits)) == FoldName(b.substr(0, kSignificantLogNameUnits));
}

void CheckSourceName(const std::u16string& sourceName) {
    // Tested first because an empty name has its own code.
    if (sourceName.empty()) Fail(kErrorInvalidParameter, "the source name is empty");
    if (sourceName.size() > kMaxSourceNameUnits)
        Fail(kErrorInvalidName, "the source name is longer than " + std::to_string(kMaxSourceNameUnits) + " units");
    if (sourceName.find(u'\\') != std::u16string::npos)
        Fail(kErrorInvalidName, "the source name contains '\\'");
}

void CheckNewLogName(const std::u16string& logName) {
    static const char16_t* const kReserved[] = {u"AppEvent", u"SysEvent", u"SecEvent"};
    if (logName.empty()) Fail(kErrorInvalidName, "the log name is empty");
    // A new log registers a source of its own name, so the source rules hold too.
    if (logName.size() > kMaxLogNameUnits)
        Fail(kErrorInvalidName, "the log name is longer than " + std::to_string(kMaxLogNameUnits) + " units");
    for (std::size_t i = 0; i < logName.size(); ++i) {
        char16_t c = logName[i];
        if (c == u'*' || c == u'?' || c == u'\\') Fail(kErrorInvalidName, "the log name contains '*', '?' or '\\'");
        if (!IsPrintableUnit(logName, i)) Fail(kErrorInvalidName, "the log name contains a character that is not printable");
    }
    // Whole names are compared, ignoring case: "appevent" is refused, "AppEvents" is not.
    // Surrogates are known to be paired by now, so ToUtf8 gets well-formed text.
    for (const auto& reserved : kReserved)
        if (SameName(logName, reserved)) Fail(kErrorInvalidName, "the log name is reserved: " + ToUtf8(logName));
}

void CheckMessage(const std::u16string& message) {
    // Counts UTF-16 units, so a character outside the BMP takes two; exactly the limit still
    // passes.
    if (message.size() > kMaxMessageUnits)
        Fail(kErrorInvalidParameter, "the message is longer than " + std::to_string(kMaxMessageUnits) + " units");
}

}  // namespace scribon::platform
