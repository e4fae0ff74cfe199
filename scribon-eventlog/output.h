// How entries and store summaries are written: the readable short form and
// JSON. JSON strings carry the stored UTF-16 units exactly; units that are
// not valid UTF-16 (unpaired surrogates) become \uXXXX escapes, never U+FFFD.
#pragma once

#include <cstdio>
#include <string>

#include "platform/posix/store_admin.h"

namespace scribon::eventlog {

// A JSON string literal, quotes included, for exact UTF-16 units.
std::string JsonString(const std::u16string& text);
// A JSON string literal for UTF-8 text such as host names and paths;
// invalid bytes become U+FFFD.
std::string JsonString(const std::string& utf8);

// UTF-8 for a terminal: invalid units become U+FFFD and control characters
// other than tab are shown as \xNN, so a message cannot move the cursor or
// change the terminal's state.
std::string DisplayText(const std::u16string& text);

enum class Format { kShort, kJson, kJsonLines };

// Writes a stream of entries in one format. Begin and End frame a JSON array.
class EntryWriter {
public:
    EntryWriter(std::FILE* out, Format format, bool colour) : out_(out), format_(format), colour_(colour) {}
    void Begin();
    void Write(const platform::posix::Entry& entry);
    void End();
    int64_t Count() const { return count_; }

private:
    void WriteShort(const platform::posix::Entry& entry);
    std::FILE* out_;
    Format format_;
    bool colour_;
    int64_t count_ = 0;
};

std::string EntryJson(const platform::posix::Entry& entry);

// Number of terminal columns the UTF-8 text takes, counting one per code point.
std::size_t DisplayWidth(const std::string& utf8);

}  // namespace scribon::eventlog
