#include "output.h"

#include <vector>

#include "platform/eventlog_rules.h"
#include "times.h"

namespace scribon::eventlog {

using platform::AppendUtf8;
using platform::FromUtf8;
using platform::ToUtf8;
using platform::posix::Entry;

namespace {

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void AppendEscape(std::string& out, unsigned unit) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

const char* const kBold = "\033[1m";
const char* const kReset = "\033[0m";

}  // namespace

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
            AppendEscape(out, u);  // unpaired: kept as the unit it is
        } else {
            AppendUtf8(out, u);
        }
    }
    out += '"';
    return out;
}

std::string JsonString(const std::string& utf8) { return JsonString(FromUtf8(utf8)); }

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
    for (char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    return width;
}

std::string EntryJson(const Entry& e) {
    std::string out = "{\"id\":" + std::to_string(e.id);
    out += ",\"log\":" + JsonString(e.logName);
    out += ",\"record_number\":" + std::to_string(e.recordNumber);
    out += ",\"time\":\"" + FormatUtcTime(e.timeMicros) + "\"";
    out += ",\"time_us\":" + std::to_string(e.timeMicros);
    out += ",\"source\":" + JsonString(e.sourceName);
    out += ",\"type\":" + std::to_string(e.type);
    out += ",\"event_id\":" + std::to_string(e.eventId);
    out += ",\"category\":" + std::to_string(e.category);
    out += ",\"pid\":" + std::to_string(e.processId);
    out += ",\"uid\":" + std::to_string(e.userId);
    out += ",\"host\":" + JsonString(e.hostName);
    out += ",\"message\":" + JsonString(e.message);
    out += "}";
    return out;
}

void EntryWriter::Begin() {
    if (format_ == Format::kJson) std::fputs("[", out_);
}

void EntryWriter::End() {
    if (format_ == Format::kJson) std::fputs(count_ == 0 ? "]\n" : "\n]\n", out_);
}

void EntryWriter::Write(const Entry& entry) {
    switch (format_) {
        case Format::kShort:
            WriteShort(entry);
            break;
        case Format::kJson:
            std::fputs(count_ == 0 ? "\n" : ",\n", out_);
            std::fputs(EntryJson(entry).c_str(), out_);
            break;
        case Format::kJsonLines:
            std::fputs(EntryJson(entry).c_str(), out_);
            std::fputc('\n', out_);
            break;
    }
    ++count_;
}

// One line per entry, like journalctl's short form:
//   2026-12-23 10:00:01 host Log/Source[pid]: first line of the message
//                                             continuation lines, indented
void EntryWriter::WriteShort(const Entry& e) {
    const std::string head = FormatLocalTime(e.timeMicros) + " " + DisplayText(FromUtf8(e.hostName)) + " ";
    const std::string ident =
        DisplayText(e.logName) + "/" + DisplayText(e.sourceName) + "[" + std::to_string(e.processId) + "]:";
    const std::string indent(DisplayWidth(head) + DisplayWidth(ident) + 1, ' ');

    std::string line = head;
    if (colour_) line += kBold;
    line += ident;
    if (colour_) line += kReset;
    line += ' ';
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
    std::fwrite(line.data(), 1, line.size(), out_);
}

}  // namespace scribon::eventlog
