// How entries and store summaries are written: the readable short forms and
// JSON. JSON is valid for strict parsers: units that are not valid UTF-16
// (unpaired surrogates) appear as U+FFFD in the string, and the exact units
// travel beside it as an array of numbers ("message_units"), only then.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/store_admin.h"

namespace scribon::eventlog {

// True when every surrogate in the text is part of a pair.
bool IsValidUtf16(const std::u16string& text);

// A JSON string literal, quotes included; invalid units become U+FFFD.
std::string JsonString(const std::u16string& text);
// A JSON string literal for UTF-8 text such as host names and paths;
// invalid bytes become U+FFFD.
std::string JsonString(const std::string& utf8);

// UTF-8 for a terminal: invalid units become U+FFFD and control characters
// other than tab are shown as \xNN, so a message cannot move the cursor or
// change the terminal's state.
std::string DisplayText(const std::u16string& text);

// Terminal columns the UTF-8 text takes (wide characters count two,
// combining marks none).
std::size_t DisplayWidth(const std::string& utf8);

// A JSON value built in memory and written compact or indented.
class JsonValue {
public:
    static JsonValue Null() { return JsonValue(Kind::kRaw, "null"); }
    static JsonValue Number(int64_t n) { return JsonValue(Kind::kRaw, std::to_string(n)); }
    static JsonValue Bool(bool b) { return JsonValue(Kind::kRaw, b ? "true" : "false"); }
    static JsonValue String(const std::u16string& text) { return JsonValue(Kind::kRaw, JsonString(text)); }
    static JsonValue String(const std::string& utf8) { return JsonValue(Kind::kRaw, JsonString(utf8)); }
    static JsonValue Object() { return JsonValue(Kind::kObject, ""); }
    static JsonValue Array() { return JsonValue(Kind::kArray, ""); }

    // Members of an object, in the order added.
    JsonValue& Set(const std::string& key, JsonValue value);
    // A UTF-16 text under key, and its exact units under key + "_units"
    // when it is not valid UTF-16.
    JsonValue& SetText(const std::string& key, const std::u16string& text);
    // Elements of an array.
    JsonValue& Append(JsonValue value);

    std::string Compact() const;
    std::string Pretty(int indent = 0) const;

private:
    enum class Kind { kRaw, kObject, kArray };
    JsonValue(Kind kind, std::string raw) : kind_(kind), raw_(std::move(raw)) {}
    Kind kind_;
    std::string raw_;
    std::vector<std::pair<std::string, JsonValue>> members_;  // key unused in arrays
};

// How a list of JSON values is framed: one array, one array indented, or
// one compact value per line.
enum class JsonStyle { kArray, kPretty, kLines };

// The one writer of JSON lists, for entries and summaries alike.
class JsonListWriter {
public:
    JsonListWriter(std::FILE* out, JsonStyle style) : out_(out), style_(style) {}
    void Begin();
    void Write(const JsonValue& value);
    void End();

private:
    std::FILE* out_;
    JsonStyle style_;
    int64_t count_ = 0;
};

enum class Format { kShort, kShortPrecise, kShortIso, kShortFull, kCat, kJson, kJsonPretty, kJsonLines };

// The names -o takes for entries, and the format each means.
const std::vector<std::pair<std::string, Format>>& EntryFormats();
Format ParseFormat(const std::string& name);
bool IsJson(Format format);
JsonStyle JsonStyleOf(Format format);

JsonValue EntryJson(const platform::posix::Entry& entry);

// Formats one entry as text (the short forms and cat), newline included.
std::string EntryText(const platform::posix::Entry& entry, Format format, bool colour);

// Writes a stream of entries in one format. Begin and End frame a JSON array.
class EntryWriter {
public:
    EntryWriter(std::FILE* out, Format format, bool colour)
        : out_(out), format_(format), colour_(colour), json_(out, JsonStyleOf(format)) {}
    void Begin();
    void Write(const platform::posix::Entry& entry);
    void End();
    int64_t Count() const { return count_; }

private:
    std::FILE* out_;
    Format format_;
    bool colour_;
    JsonListWriter json_;
    int64_t count_ = 0;
};

}  // namespace scribon::eventlog
