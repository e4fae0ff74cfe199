// The naming and size rules shared by both platform layers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"

namespace scribon::platform {
namespace {

// Runs one check and turns its outcome into a number that a table can hold: 0 for accepted,
// otherwise the code carried by the exception. Other exception types are not caught and fail the
// test.
uint32_t CodeOf(const std::function<void()>& check) {
    try {
        check();
        return 0;
    } catch (const EventLogError& e) {
        return e.Code();
    }
}

struct NameCase {
    const char* what;
    std::u16string name;
    uint32_t expected;
};

// The limit is 212 units: 212 pass and 213 are refused. An empty name has a different code from a
// malformed one, and of the punctuation tried here the backslash alone is refused.
TEST(RulesTest, SourceNames) {
    const NameCase cases[] = {
        {"plain", u"My Source", 0},
        {"punctuation and markup", u"a*b?c<d>|/:", 0},
        {"longest", std::u16string(212, u's'), 0},
        {"empty", u"", kErrorInvalidParameter},
        {"too long", std::u16string(213, u's'), kErrorInvalidName},
        {"backslash", u"a\\b", kErrorInvalidName},
    };
    for (const auto& c : cases) EXPECT_EQ(CodeOf([&] { CheckSourceName(c.name); }), c.expected) << c.what;
}

// Stricter than source names: asterisk, question mark, control characters and zero-width space are
// refused, and an empty name gives kErrorInvalidName. A surrogate pair passes while half of one
// does not. Reserved names match as whole names in either case, so AppEvents is accepted.
TEST(RulesTest, NewLogNames) {
    const NameCase cases[] = {
        {"plain", u"Scribon Test", 0},
        {"non-ASCII", u"Journal d\u2019\u00E9v\u00E9nements", 0},
        {"pair outside the BMP", u"Log \U0001F600", 0},
        {"longest", std::u16string(212, u'l'), 0},
        {"too long", std::u16string(213, u'l'), kErrorInvalidName},
        {"empty", u"", kErrorInvalidName},
        {"asterisk", u"Bad*Log", kErrorInvalidName},
        {"question mark", u"Bad?Log", kErrorInvalidName},
        {"backslash", u"Bad\\Log", kErrorInvalidName},
        {"tab", u"Bad\tLog", kErrorInvalidName},
        {"line break", u"Bad\nLog", kErrorInvalidName},
        {"DEL", u"Bad\x7FLog", kErrorInvalidName},
        {"C1 control", u"Bad\x85Log", kErrorInvalidName},
        {"zero-width space", u"Bad\u200BLog", kErrorInvalidName},
        {"unpaired surrogate", std::u16string(u"Bad") + char16_t(0xD800), kErrorInvalidName},
        {"reserved", u"AppEvent", kErrorInvalidName},
        {"reserved in other case", u"sysevent", kErrorInvalidName},
        {"reserved", u"SecEvent", kErrorInvalidName},
        {"reserved prefix only", u"AppEvents", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(CodeOf([&] { CheckNewLogName(c.name); }), c.expected) << c.what;
}

// An empty message is valid, unlike an empty name. The last accepted length is 31839 units; one
// more gives kErrorInvalidParameter.
TEST(RulesTest, MessageLength) {
    EXPECT_EQ(CodeOf([] { CheckMessage(std::u16string()); }), 0u);
    EXPECT_EQ(CodeOf([] { CheckMessage(std::u16string(31839, u'm')); }), 0u);
    EXPECT_EQ(CodeOf([] { CheckMessage(std::u16string(31840, u'm')); }), kErrorInvalidParameter);
}

// Folding maps one unit to one unit, so a comparison cannot change the length of a name: sharp s
// does not equal SS. Accents count, so e with acute differs from plain E.
TEST(RulesTest, NamesCompareIgnoringCase) {
    struct {
        std::u16string a, b;
        bool same;
    } cases[] = {
        {u"Application", u"APPLICATION", true},
        {u"\u00E9v\u00E9nement", u"\u00C9V\u00C9NEMENT", true},
        {u"\u0436\u0443\u0440\u043D\u0430\u043B", u"\u0416\u0423\u0420\u041D\u0410\u041B", true},
        {u"\u03B1\u03B2", u"\u0391\u0392", true},
        {u"\u0105", u"\u0104", true},
        // Beyond the scripts with regular case pairs, as the registry folds them.
        {u"\u1EA1", u"\u1EA0", true},  // Vietnamese
        {u"\u01C6", u"\u01C4", true},  // Latin digraph
        {u"\u0561", u"\u0531", true},  // Armenian
        {u"\u03AC", u"\u0386", true},  // Greek with tonos
        {u"\u2D00", u"\u10A0", true},  // Georgian
        // Greek with ypogegrammeni: a simple uppercase (the titlecase form
        // with prosgegrammeni) though their full uppercase is two units.
        {u"\u1F80x", u"\u1F88x", true},
        {u"\u1F97", u"\u1F9F", true},
        {u"\u1FA7", u"\u1FAF", true},
        {u"\u1FB3", u"\u1FBC", true},
        {u"\u1FC3", u"\u1FCC", true},
        {u"\u1FF3", u"\u1FFC", true},
        {u"\u00DF", u"SS", false},      // only one-to-one mappings
        {u"\u00E9", u"E", false},
        {u"Log", u"Log2", false},
        {u"a", u"b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SameName(c.a, c.b), c.same) << ToUtf8(c.a) << " vs " << ToUtf8(c.b);
}

// "Application" and "applicatX" share "applicat", their first eight characters. "Scribon1" is
// exactly eight long, so whatever follows it in the other name is ignored, while "Scribon2"
// differs in the eighth. A shorter name such as "App" is not treated as a prefix.
TEST(RulesTest, OnlyTheFirstEightCharactersOfALogNameCount) {
    EXPECT_TRUE(SameSignificantLogName(u"Application", u"applicatX"));
    EXPECT_TRUE(SameSignificantLogName(u"Scribon1", u"SCRIBON1 Other"));
    EXPECT_FALSE(SameSignificantLogName(u"Scribon1", u"Scribon2"));
    EXPECT_FALSE(SameSignificantLogName(u"App", u"Application"));
}

TEST(RulesTest, EmptyLogNameMeansApplication) {
    EXPECT_EQ(EffectiveLogName(u""), u"Application");
    EXPECT_EQ(EffectiveLogName(u"System"), u"System");
}

// Covers sequences of one, two, three and four bytes; the last comes from a surrogate pair, two
// UTF-16 units that must become one character.
TEST(RulesTest, Utf8Conversion) {
    EXPECT_EQ(ToUtf8(u"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(FromUtf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"a\u00E9\u20AC\U0001F600");
    // Units that are not valid UTF-16 show as U+FFFD; so do invalid bytes.
    EXPECT_EQ(ToUtf8(std::u16string(u"x") + char16_t(0xDC00) + u"y"), "x\xEF\xBF\xBDy");
    // Each invalid byte gets its own replacement: FF gives one, and C0 AF gives two rather than
    // one for the pair.
    EXPECT_EQ(FromUtf8("x\xFFy\xC0\xAF"), u"x\uFFFDy\uFFFD\uFFFD");
}

}  // namespace
}  // namespace scribon::platform

// The programs name codes as the header does: SCRIBON_ERROR_X is "ERROR_X".
TEST(RulesTest, ErrorCodeNamesAreTheHeadersNames) {
// The # and ## operators use the argument unexpanded, so the text stays as spelled here even if a
// header defines the bare name as a macro.
#define SCRIBON_NAMED(name) {SCRIBON_##name, #name}
    const struct {
        uint32_t code;
        const char* name;
    } cases[] = {
        SCRIBON_NAMED(ERROR_ACCESS_DENIED),         SCRIBON_NAMED(ERROR_NOT_ENOUGH_MEMORY),
        SCRIBON_NAMED(ERROR_INVALID_PARAMETER),     SCRIBON_NAMED(ERROR_DISK_FULL),
        SCRIBON_NAMED(ERROR_INVALID_NAME),          SCRIBON_NAMED(ERROR_ALREADY_EXISTS),
        SCRIBON_NAMED(ERROR_REVISION_MISMATCH),     SCRIBON_NAMED(ERROR_INTERNAL_ERROR),
        SCRIBON_NAMED(ERROR_EVENTLOG_FILE_CORRUPT), SCRIBON_NAMED(ERROR_EVENTLOG_CANT_START),
        SCRIBON_NAMED(ERROR_LOG_FILE_FULL),         SCRIBON_NAMED(ERROR_NOT_ENOUGH_QUOTA),
    };
#undef SCRIBON_NAMED
    // EXPECT_STREQ compares the characters; comparing the two pointers would say nothing about the
    // text.
    for (const auto& c : cases) EXPECT_STREQ(scribon::platform::ErrorCodeName(c.code), c.name) << c.code;
    EXPECT_STREQ(scribon::platform::ErrorCodeName(scribon::platform::kErrorNotFound), "ERROR_NOT_FOUND");
    // A code without a name still yields printable text, not a null pointer.
    EXPECT_STREQ(scribon::platform::ErrorCodeName(42), "an unknown code");
}
