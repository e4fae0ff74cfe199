// forward's pure parts: the RFC 5424 form of an entry, the cursor file's
// format and the destination URLs.
#include <gtest/gtest.h>

#include <string>

#include "forward_cursor.h"
#include "forward_message.h"
#include "forward_transport.h"
#include "platform/eventlog_rules.h"

namespace scribon::eventlog::forward {
namespace {

using platform::posix::Entry;

// The UTF-8 byte order mark that RFC 5424 puts before UTF-8 text in MSG. The expected messages
// carry it even when the text is empty, and its three bytes are the 3 skipped in the truncation
// test.
constexpr const char* kBom = "\xEF\xBB\xBF";

// Only source and message vary. The tests spell out the other values (web-1, 1234, 42, 1000) in
// their expected strings, so a change here has to be made there too. No entry type is set; the
// default must give <14>, which is facility 1 * 8 + severity 6.
Entry MakeEntry(std::u16string source, std::u16string message) {
    Entry e;
    e.id = 7;
    e.recordNumber = 42;
    // 250 microseconds past the second, so the fraction has to be zero-padded to six digits:
    // .000250, not .250.
    e.timeMicros = 1798761600000250;  // 2027-01-01T00:00:00.000250Z
    e.logName = u"Application";
    e.sourceName = std::move(source);
    e.message = std::move(message);
    e.processId = 1234;
    e.userId = 1000;
    e.hostName = "web-1";
    return e;
}

TEST(ForwardMessage, WholeMessageLayout) {
    const auto m = FormatEntry(MakeEntry(u"MyApp", u"hello"), "s1");
    EXPECT_EQ(m.bytes, std::string("<14>1 2027-01-01T00:00:00.000250Z web-1 MyApp 1234 - [scribon@32473 "
                                   "log=\"Application\" source=\"MyApp\" record=\"42\" store=\"s1\" uid=\"1000\"] ") +
                           kBom + "hello");
    EXPECT_FALSE(m.truncated);
    // sdBytes includes both brackets, hence the + 1. Searching for the first ']' works because no
    // value here contains one; an escaped ] in the source would end the search too early.
    EXPECT_EQ(m.sdBytes, m.bytes.find(']') - m.bytes.find('[') + 1);
}

// The app name gets one underscore per unprintable character, not per byte: six Cyrillic letters
// give six underscores, though they take twelve bytes in UTF-8. It is cut at 48 characters, while
// the source parameter keeps all 60.
TEST(ForwardMessage, TextsAndNames) {
    struct Case {
        std::u16string source, message;
        std::string app, sourceParam, msg, extra;
    } cases[] = {
        // Header fields take printable ASCII only; the exact source stays in the SD element.
        {u"My App", u"x", "My_App", "My App", "x", ""},
        {u"Служба", u"x", "______", "Служба", "x", ""},
        {std::u16string(60, u'a'), u"x", std::string(48, 'a'), std::string(60, 'a'), "x", ""},
        // ", \ and ] are escaped in parameter values, not in MSG.
        {u"a\"b]c\\d", u"q\"]\\", "a\"b]c\\d", "a\\\"b\\]c\\\\d", "q\"]\\", ""},
        // Characters outside the BMP are one UTF-8 sequence.
        {u"s", u"\U0001F600", "s", "s", "\xF0\x9F\x98\x80", ""},
        // Lone surrogates: U+FFFD in MSG, the exact units (base64 UTF-16LE) beside.
        {u"s", std::u16string(u"A") + char16_t(0xD800), "s", "s", "A\xEF\xBF\xBD", " msg-utf16le=\"QQAA2A==\""},
        {u"s", std::u16string(1, char16_t(0xDC00)) + u"B", "s", "s", "\xEF\xBF\xBD" "B", " msg-utf16le=\"ANxCAA==\""},
        {std::u16string(u"s") + char16_t(0xDFFF), u"m", "s_", "s\xEF\xBF\xBD\" source-utf16le=\"cwD/3w==", "m", ""},
        // Line breaks and markup pass unchanged.
        {u"s", u"<a>\r\n\tb</a>\n", "s", "s", "<a>\r\n\tb</a>\n", ""},
        {u"s", u"", "s", "s", "", ""},
    };
    for (const auto& c : cases) {
        const auto m = FormatEntry(MakeEntry(c.source, c.message), "s1").bytes;
        // extra lands after uid, where msg-utf16le belongs. source-utf16le instead follows source
        // directly, so its case closes the quote inside sourceParam and leaves the last quote to
        // this template.
        const std::string head = "<14>1 2027-01-01T00:00:00.000250Z web-1 " + c.app + " 1234 - [scribon@32473 log=\"Application\" source=\"" +
                                 c.sourceParam + "\" record=\"42\" store=\"s1\" uid=\"1000\"" + c.extra + "] " + kBom;
        EXPECT_EQ(m, head + c.msg) << c.app;
    }
}

// Host names are replaced byte by byte: the two bytes of é become two underscores. An empty name
// becomes "-", the RFC's nil value, since an empty field would shift the ones after it.
TEST(ForwardMessage, HostNames) {
    EXPECT_EQ(SafeHostName(""), "-");
    EXPECT_EQ(SafeHostName("a b\xC3\xA9"), "a_b__");
    EXPECT_EQ(SafeHostName(std::string(300, 'h')), std::string(255, 'h'));
}

TEST(ForwardMessage, Base64) {
    // Covers every remainder modulo 3, and so each padding length. The last input needs its
    // explicit length because a plain C string would end at the zero byte; its result also pins
    // '/' from the standard alphabet.
    const std::pair<std::string, std::string> cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="}, {std::string("\xFF\x00", 2), "/wA="}};
    for (const auto& [in, out] : cases) EXPECT_EQ(Base64(in), out);
}

TEST(ForwardMessage, DatagramLimitCutsAtCharacterAndMarks) {
    // 100 three-byte characters: 300 bytes of MSG.
    const Entry e = MakeEntry(u"s", std::u16string(100, u'€'));
    const std::string whole = FormatEntry(e, "s1").bytes;
    // The limit is inclusive: a message of exactly that size is left whole.
    EXPECT_EQ(FormatEntry(e, "s1", whole.size()).bytes, whole);
    const auto cut = FormatEntry(e, "s1", whole.size() - 1);
    EXPECT_TRUE(cut.truncated);
    EXPECT_LE(cut.bytes.size(), whole.size() - 1);
    // The value matches the 100 UTF-16 units of the original text, not its 300 bytes. The
    // assertion must stop the test here, as the offset arithmetic below is meaningless on npos.
    const auto marker = cut.bytes.find(" truncated=\"100\"] ");
    ASSERT_NE(marker, std::string::npos);
    // Skips the 18 characters of the marker and the 3 bytes of the byte order mark.
    const std::string msg = cut.bytes.substr(marker + 18 + 3);
    EXPECT_EQ(msg.size() % 3, 0u);  // whole characters only
    // Guards against cutting far too much. The marker costs 16 bytes and the limit is one short,
    // so 283 of the 300 bytes remain, enough for 94 whole characters.
    EXPECT_GT(msg.size(), 200u);
    // The exact units of a lone surrogate are left out rather than cut.
    const auto lone = FormatEntry(MakeEntry(u"s", std::u16string(200, char16_t(0xD800))), "s1", 600);
    // The 200 replacement characters alone take 600 bytes, so with any header the text cannot fit.
    EXPECT_TRUE(lone.truncated);
    EXPECT_EQ(lone.bytes.find("msg-utf16le"), std::string::npos);
    // Everything before the '[' already takes 49 bytes, so not even an empty text would fit; this
    // is an error, not a truncation.
    EXPECT_THROW(FormatEntry(e, "s1", 50), std::length_error);
}

// Logs are keyed by folded name while the value keeps the original spelling. The second name ends
// in an unpaired surrogate, which the file format must carry unchanged, and its position is zero.
Cursor SampleCursor() {
    Cursor c;
    c.storeId = "abc123";
    c.lastId = 99;
    for (const LogPosition& log : {LogPosition{u"Application", 17}, LogPosition{std::u16string(u"My log") + char16_t(0xD800), 0}})
        c.logs[platform::FoldName(log.name)] = log;
    return c;
}

TEST(ForwardCursor, RoundTrip) {
    const Cursor c = SampleCursor();
    const std::string text = SerializeCursor(c);
    // 25 bytes of version line, 13 of store line and the start of last-id: this pins the order of
    // the fields and the line ends.
    EXPECT_EQ(text.substr(0, 41), "scribon-forward-cursor 1\nstore abc123\nlas");
    EXPECT_TRUE(ParseCursor(text) == c);
    Cursor empty;
    empty.storeId = "x";
    EXPECT_TRUE(ParseCursor(SerializeCursor(empty)) == empty);
}

TEST(ForwardCursor, DamageIsRefused) {
    const std::string good = SerializeCursor(SampleCursor());
    // Appends a correct checksum to a made-up body. Without it these cases would fail on the
    // checksum and never reach the rule they are about.
    const auto resum = [](std::string body) { return body + "crc32 " + [&] {
        char buf[9];
        std::snprintf(buf, sizeof buf, "%08x", Crc32(body));
        return std::string(buf);
    }() + "\n"; };
    // needle is a part of the expected error text. Flipping the lowest bit of the first digit
    // turns 99 into 89, still a well-formed number, so only the checksum can notice. In "log
    // twice", 0041 and 0061 are A and a, which fold to the same key.
    struct Case {
        const char* what;
        std::string text;
        const char* needle;
    } cases[] = {
        {"empty", "", "empty"},
        {"cut short", good.substr(0, good.size() / 2), "cut short"},
        {"no final newline", good.substr(0, good.size() - 1), "cut short"},
        {"a flipped digit", [&] { std::string t = good; t[good.find("last-id ") + 8] ^= 1; return t; }(), "checksum"},
        {"another file", resum("hello\nstore a\nlast-id 1\n"), "not a forwarding cursor"},
        {"newer version", resum("scribon-forward-cursor 2\nstore a\nlast-id 1\n"), "version"},
        {"sign", resum("scribon-forward-cursor 1\nstore a\nlast-id -1\n"), "bad number"},
        {"leading zero", resum("scribon-forward-cursor 1\nstore a\nlast-id 01\n"), "bad number"},
        {"huge", resum("scribon-forward-cursor 1\nstore a\nlast-id 99999999999999999999\n"), "bad number"},
        {"fields swapped", resum("scribon-forward-cursor 1\nlast-id 1\nstore a\n"), "expected 'store'"},
        {"bad log name", resum("scribon-forward-cursor 1\nstore a\nlast-id 1\nlog 3 00zz\n"), "bad log name"},
        {"odd log name", resum("scribon-forward-cursor 1\nstore a\nlast-id 1\nlog 3 004\n"), "bad log name"},
        {"log twice", resum("scribon-forward-cursor 1\nstore a\nlast-id 1\nlog 3 0041\nlog 4 0061\n"), "twice"},
        {"extra line", resum("scribon-forward-cursor 1\nstore a\nlast-id 1\nhello\n"), "expected 'log'"},
        {"no checksum", "scribon-forward-cursor 1\nstore a\nlast-id 1\nlog 3 0041\n", "expected 'crc32'"},
    };
    for (const auto& c : cases) {
        try {
            ParseCursor(c.text);
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const CursorError& e) {
            // Checking the text shows that the input was refused for the intended reason and not
            // by an earlier check.
            EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// Brackets around an IPv6 address are not part of the host, and a lone trailing slash leaves the
// path empty. Unix destinations fill only the path, whether written with one slash or three.
TEST(ForwardDestination, Urls) {
    struct Case {
        std::string url;
        Scheme scheme;
        std::string host, port, path;
    } good[] = {
        {"relp://127.0.0.1:2514", Scheme::kRelp, "127.0.0.1", "2514", ""},
        {"relps://logs.example.org:6514", Scheme::kRelps, "logs.example.org", "6514", ""},
        {"tcp://[::1]:514", Scheme::kTcp, "::1", "514", ""},
        {"udp://localhost:514/", Scheme::kUdp, "localhost", "514", ""},
        {"unix:/run/x/log.sock", Scheme::kUnix, "", "", "/run/x/log.sock"},
        {"unix:///dev/log", Scheme::kUnix, "", "", "/dev/log"},
    };
    for (const auto& c : good) {
        const Destination d = ParseDestination(c.url);
        EXPECT_EQ(d.scheme, c.scheme) << c.url;
        EXPECT_EQ(d.host, c.host) << c.url;
        EXPECT_EQ(d.port, c.port) << c.url;
        EXPECT_EQ(d.path, c.path) << c.url;
    }
    // A port is required and must be 1 to 65535, hence 0 and 65536. An IPv6 address without
    // brackets is refused, since its colons cannot be told from the one before the port.
    const char* bad[] = {"", "127.0.0.1:514", "http://h:80", "relp://h", "relp://h:", "relp://:514", "relp://h:0",
                         "relp://h:65536", "relp://h:5x", "relp://::1:514", "relp://[::1]514", "unix:",
                         "relp://user@h:514"};
    for (const char* url : bad) EXPECT_THROW(ParseDestination(url), std::invalid_argument) << url;
}

}  // namespace
}  // namespace scribon::eventlog::forward
