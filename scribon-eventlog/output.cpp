#include "output.h"

#include <locale.h>
#include <wchar.h>

#include <stdexcept>

#include "platform/eventlog_rules.h"
#include "platform/text.h"
#include "times.h"

namespace scribon::eventlog {

using platform::AppendUtf8;
using platform::FromUtf8;
using platform::ToUtf8;
using platform::posix::Entry;

namespace {

// A character above U+FFFF is stored as two UTF-16 units, a high one from this range followed by a
// low one from the next.
bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendEscape(std::string& out, unsigned unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

// Terminal sequences for bold on and off. They take up no columns, so they must stay out of the
// width calculation.
const char* const kBold = "\033[1m";
const char* const kReset = "\033[0m";

// wcwidth answers for the thread's locale; the output is always UTF-8, so
// widths are asked of a UTF-8 locale whatever the user's is.
int CodePointWidth(char32_t cp) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (cp < 0x80) return 1;
    if (!utf8) return 1;
    const locale_t previous = uselocale(utf8);
    const int width = ::wcwidth(static_cast<wchar_t>(cp));
    uselocale(previous);
    return width < 0 ? 1 : width;  // what is not printable is shown as U+FFFD or escaped
}

}  // namespace

bool IsValidUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ++i;
        else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) return false;
    }
    return true;
}

std::string JsonString(const std::u16string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        switch (u) {
            case u'"': out += "\\\""; continue;
            case u'\\': out += "\\\\"; continue;
            case u'\n': out += "\\n"; continue;
            case u'\r': out += "\\r"; continue;
            case u'\t': out += "\\t"; continue;
            case u'\b': out += "\\b"; continue;
            case u'\f': out += "\\f"; continue;
            default: break;
        }
        if (u < 0x20) {
            AppendEscape(out, u);
        } else if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            AppendUtf8(out, 0xFFFD);  // unpaired: the exact units go in the _units field
        } else {
            AppendUtf8(out, u);
        }
    }
    out += '"';
    return out;
}

std::string JsonString(const std::string& utf8) { return JsonString(FromUtf8(utf8)); }

// Control bytes are shown as \x and two hex digits, so an escape byte in an entry prints as \x1b
// instead of acting on the terminal. Tabs are kept. Newlines are escaped too, so text meant to
// span lines must be split first.
std::string DisplayText(const std::u16string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string utf8 = ToUtf8(text);
    std::string out;
    out.reserve(utf8.size());
    for (char c : utf8) {
        auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::size_t DisplayWidth(const std::string& utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
        if (i + len > utf8.size()) len = 1;
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        width += static_cast<std::size_t>(CodePointWidth(cp));
        i += len;
    }
    return width;
}

JsonValue& JsonValue::Set(const std::string& key, JsonValue value) {
    members_.emplace_back(key, std::move(value));
    return *this;
}

JsonValue& JsonValue::SetText(const std::string& key, const std::u16string& text) {
    Set(key, String(text));
    if (!IsValidUtf16(text)) {
        JsonValue units = Array();
        for (char16_t u : text) units.Append(Number(u));
        Set(key + "_units", std::move(units));
    }
    return *this;
}

JsonValue& JsonValue::Append(JsonValue value) {
    members_.emplace_back(std::string(), std::move(value));
    return *this;
}

std::string JsonValue::Compact() const {
    if (kind_ == Kind::kRaw) return raw_;
    const bool object = kind_ == Kind::kObject;
    std::string out = object ? "{" : "[";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        if (object) out += JsonString(members_[i].first) + ":";
        out += members_[i].second.Compact();
    }
    return out + (object ? "}" : "]");
}

std::string JsonValue::Pretty(int indent) const {
    if (kind_ == Kind::kRaw) return raw_;
    const bool object = kind_ == Kind::kObject;
    if (members_.empty()) return object ? "{}" : "[]";
    // Arrays of plain values (message units) stay on one line.
    if (!object && members_.front().second.kind_ == Kind::kRaw) return Compact();
    const std::string inner(static_cast<std::size_t>(indent + 2), ' ');
    std::string out = object ? "{\n" : "[\n";
    for (std::size_t i = 0; i < members_.size(); ++i) {
        out += inner;
        if (object) out += JsonString(members_[i].first) + ": ";
        out += members_[i].second.Pretty(indent + 2);
        out += i + 1 < members_.size() ? ",\n" : "\n";
    }
    return out + std::string(static_cast<std::size_t>(indent), ' ') + (object ? "}" : "]");
}

void JsonListWriter::Begin() {
    if (style_ != JsonStyle::kLines) std::fputs("[", out_);
}

void JsonListWriter::Write(const JsonValue& value) {
    std::string text;
    switch (style_) {
        case JsonStyle::kArray: text = (count_ ? ",\n" : "\n") + value.Compact(); break;
        case JsonStyle::kPretty: text = (count_ ? ",\n  " : "\n  ") + value.Pretty(2); break;
        case JsonStyle::kLines: text = value.Compact() + "\n"; break;
    }
    std::fwrite(text.data(), 1, text.size(), out_);
    ++count_;
}

void JsonListWriter::End() {
    if (style_ != JsonStyle::kLines) std::fputs(count_ == 0 ? "]\n" : "\n]\n", out_);
}

const std::vector<std::pair<std::string, Format>>& EntryFormats() {
    static const std::vector<std::pair<std::string, Format>> formats = {
        {"short", Format::kShort},         {"short-precise", Format::kShortPrecise},
        {"short-iso", Format::kShortIso},  {"short-full", Format::kShortFull},
        {"cat", Format::kCat},             {"json", Format::kJson},
        {"json-pretty", Format::kJsonPretty}, {"jsonl", Format::kJsonLines},
    };
    return formats;
}

Format ParseFormat(const std::string& name) {
    for (const auto& [formatName, format] : EntryFormats())
        if (formatName == name) return format;
    throw std::invalid_argument("unknown output format: " + name);
}

bool IsJson(Format format) {
    return format == Format::kJson || format == Format::kJsonPretty || format == Format::kJsonLines;
}

JsonStyle JsonStyleOf(Format format) {
    return format == Format::kJsonPretty ? JsonStyle::kPretty
           : format == Format::kJsonLines ? JsonStyle::kLines
                                          : JsonStyle::kArray;
}

JsonValue EntryJson(const Entry& e) {
    JsonValue out = JsonValue::Object();
    out.Set("id", JsonValue::Number(e.id));
    out.SetText("log", e.logName);
    out.Set("record_number", JsonValue::Number(e.recordNumber));
    out.Set("time", JsonValue::String(FormatUtcTime(e.timeMicros)));
    out.Set("time_us", JsonValue::Number(e.timeMicros));
    out.SetText("source", e.sourceName);
    out.Set("type", JsonValue::Number(e.type));
    out.Set("event_id", JsonValue::Number(e.eventId));
    out.Set("category", JsonValue::Number(e.category));
    out.Set("pid", JsonValue::Number(e.processId));
    out.Set("uid", JsonValue::Number(e.userId));
    out.Set("host", JsonValue::String(e.hostName));
    out.SetText("message", e.message);
    return out;
}

// The short forms, one line per entry, like journalctl's:
//   2026-12-23 10:00:01 host Log/Source[pid]: first line of the message
//                                             continuation lines, indented
// cat is the message alone, its lines unindented.
std::string EntryText(const Entry& e, Format format, bool colour) {
    std::string head;
    std::string ident;
    if (format != Format::kCat) {
        std::string time;
        switch (format) {
            case Format::kShortPrecise: time = FormatLocalTime(e.timeMicros, true); break;
            case Format::kShortIso: time = FormatLocalIso(e.timeMicros, false); break;
            case Format::kShortFull: time = FormatLocalIso(e.timeMicros, true); break;
            default: time = FormatLocalTime(e.timeMicros, false); break;
        }
        head = time + " " + DisplayText(FromUtf8(e.hostName)) + " ";
        ident = DisplayText(e.logName) + "/" + DisplayText(e.sourceName) + "[" + std::to_string(e.processId) + "]";
        if (format == Format::kShortFull)
            ident += " record=" + std::to_string(e.recordNumber) + " id=" + std::to_string(e.id);
        ident += ":";
    }
    const std::string indent =
        format == Format::kCat ? std::string() : std::string(DisplayWidth(head) + DisplayWidth(ident) + 1, ' ');

    std::string line = head;
    if (format != Format::kCat) {
        if (colour) line += kBold;
        line += ident;
        if (colour) line += kReset;
        line += ' ';
    }
    // \r\n, \n and \r each end a line of the message.
    std::size_t start = 0;
    const std::u16string& m = e.message;
    for (std::size_t i = 0;; ++i) {
        if (i == m.size() || m[i] == u'\n' || m[i] == u'\r') {
            if (start > 0) line += indent;
            line += DisplayText(m.substr(start, i - start));
            line += '\n';
            if (i == m.size()) break;
            if (m[i] == u'\r' && i + 1 < m.size() && m[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    return line;
}

void EntryWriter::Begin() {
    if (IsJson(format_)) json_.Begin();
}

void EntryWriter::End() {
    if (IsJson(format_)) json_.End();
}

void EntryWriter::Write(const Entry& entry) {
    if (IsJson(format_)) {
        json_.Write(EntryJson(entry));
    } else {
        const std::string text = EntryText(entry, format_, colour_);
        std::fwrite(text.data(), 1, text.size(), out_);
    }
    ++count_;
}

}  // namespace scribon::eventlog
