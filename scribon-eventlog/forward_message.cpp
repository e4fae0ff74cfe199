/*
 * Builds one syslog message per store entry. FormatEntry assembles the header and the structured
 * data first, with helpers that confine header fields to printable ASCII and escape parameter
 * values. It then adds the message text if the whole fits in maxBytes, or a cut copy if it does
 * not. Text that is not valid UTF-16 also travels as base64, except that a cut message drops its
 * own base64 copy.
 */
#include "forward_message.h"

#include <stdexcept>

#include "output.h"
#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "times.h"

namespace scribon::eventlog::forward {
namespace {

constexpr const char* kBom = "\xEF\xBB\xBF";
// facility user (1), severity from the entry type.
constexpr int kFacilityUser = 1;

// FormatEntry adds this to facility 1 times 8, so an error goes out as <11> and information as
// <14>.
int Severity(int32_t type) {
    switch (type) {
        case 1:  // error
            return 3;
        case 2:  // warning
            return 4;
        case 16:  // audit failure
            return 4;
        case 8:  // audit success
            return 5;
        default:  // information
            return 6;
    }
}

// PRINTUSASCII (33..126), the only characters header fields may hold.
std::string PrintableAscii(const std::u16string& text, std::size_t maxChars) {
    std::string out;
    for (char16_t u : text) {
        if (out.size() == maxChars) break;
        out += (u >= 33 && u <= 126) ? static_cast<char>(u) : '_';
    }
    return out;
}

std::string Utf16le(const std::u16string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    // Low byte first whatever the machine's byte order: U+20AC gives AC 20.
    for (char16_t u : text) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

// name="value" for a text param, with name-utf16le when the text is not valid UTF-16.
void AppendTextParam(std::string& sd, const char* name, const std::u16string& text) {
    bool valid = true;
    std::string utf8 = Utf8Of(text, valid);
    sd += std::string(" ") + name + "=\"" + EscapeParamValue(utf8) + "\"";
    if (!valid) sd += std::string(" ") + name + "-utf16le=\"" + Base64(Utf16le(text)) + "\"";
}

// Length of the longest prefix of utf8 no longer than limit that ends on a character boundary.
std::size_t Utf8Prefix(const std::string& utf8, std::size_t limit) {
    if (limit >= utf8.size()) return utf8.size();
    // Continuation bytes look like 10xxxxxx. For bytes 61 C3 A9 ("a" and a two-byte character), a
    // limit of 2 lands on A9 and steps back to 1, so the second character is dropped whole. The
    // early return keeps utf8[n] within the string.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

std::string AppName(const std::u16string& source) {
    std::string name = PrintableAscii(source, kMaxAppNameChars);
    // "-" stands for an absent value in RFC 5424; an empty field would shift the ones after it.
    return name.empty() ? "-" : name;
}

std::string SafeHostName(const std::string& host) {
    std::string out;
    // Works on bytes, so a two-byte UTF-8 character becomes two underscores.
    for (unsigned char c : host) {
        if (out.size() == kMaxHostNameChars) break;
        out += (c >= 33 && c <= 126) ? static_cast<char>(c) : '_';
    }
    return out.empty() ? "-" : out;
}

std::string Utf8Of(const std::u16string& text, bool& valid) {
    valid = IsValidUtf16(text);
    return platform::ToUtf8(text);
}

std::string Base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i < bytes.size()) {
        // One or two bytes are left. For 'M' alone, v is 0x4D0000, giving digits 19 and 16 and so
        // "TQ==".
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string EscapeParamValue(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        // RFC 5424 requires these three to be escaped in a value; a bare quote, for one, would end
        // it early.
        if (c == '"' || c == '\\' || c == ']') out += '\\';
        out += c;
    }
    return out;
}

FormattedMessage FormatEntry(const platform::posix::Entry& entry, const std::string& storeId, std::size_t maxBytes) {
    std::string head = "<" + std::to_string(kFacilityUser * 8 + Severity(entry.type)) + ">1 " +
                       FormatUtcTime(entry.timeMicros) + " " + SafeHostName(entry.hostName) + " " +
                       AppName(entry.sourceName) + " " + std::to_string(entry.processId) + " - [" + kSdId;
    AppendTextParam(head, "log", entry.logName);
    AppendTextParam(head, "source", entry.sourceName);
    head += " record=\"" + std::to_string(entry.recordNumber) + "\"";
    head += " store=\"" + EscapeParamValue(storeId) + "\"";
    head += " uid=\"" + std::to_string(entry.userId) + "\"";

    bool valid = true;
    const std::string text = Utf8Of(entry.message, valid);
    FormattedMessage out;
    // Kept apart from head so that the cut form below can leave it out.
    std::string exact = valid ? std::string() : " msg-utf16le=\"" + Base64(Utf16le(entry.message)) + "\"";
    const std::size_t sdStart = head.find('[');
    out.sdBytes = head.size() - sdStart + exact.size() + 1;
    // The 2 is for "] " and the 3 for the byte order mark.
    const std::size_t whole = head.size() + exact.size() + 2 + 3 + text.size();
    if (maxBytes == 0 || whole <= maxBytes) {
        out.bytes.reserve(whole);
        out.bytes = head + exact + "] " + kBom + text;
        return out;
    }
    // The parameter goes in before the size check, because its digits take room from the text.
    head += " truncated=\"" + std::to_string(entry.message.size()) + "\"] " + kBom;
    // The 4 is the space after ']' and the three bytes of the byte order mark.
    out.sdBytes = head.size() - sdStart - 4;
    if (head.size() > maxBytes)
        throw std::length_error("the entry's header alone (" + std::to_string(head.size()) +
                                " bytes) exceeds the largest message the destination carries (" +
                                std::to_string(maxBytes) + " bytes)");
    // The check above keeps this subtraction from wrapping; with no room left the text is empty
    // and the message still goes out.
    out.bytes = head + text.substr(0, Utf8Prefix(text, maxBytes - head.size()));
    out.truncated = true;
    return out;
}

}  // namespace scribon::eventlog::forward
