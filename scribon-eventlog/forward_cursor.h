// Where forwarding stands: the last entry the collector acknowledged, kept
// in a small text file that is replaced atomically after each batch.
//
//   scribon-forward-cursor 1
//   store <store id>
//   last-id <id of the last entry looked at>
//   log <last record number> <log name as 4-digit hex UTF-16 units>   (one per log, any number)
//   crc32 <8 hex digits>
//
// Every line ends with a newline; numbers are decimal without sign or
// leading zeros; the last line is the CRC-32 (as zlib's) of every byte
// before it. Anything else is damage and is refused, never guessed at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace scribon::eventlog::forward {

inline constexpr int kCursorVersion = 1;

struct LogPosition {
    std::u16string name;       // as the store spells it
    int64_t lastRecord = 0;    // the newest record number looked at
};

struct Cursor {
    std::string storeId;
    int64_t lastId = 0;
    // Keyed by the log's folded name.
    std::map<std::u16string, LogPosition> logs;
    bool operator==(const Cursor& other) const;
};

// A cursor file that cannot be read as one.
struct CursorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string SerializeCursor(const Cursor& cursor);
// Throws CursorError naming what is wrong.
Cursor ParseCursor(const std::string& text);
uint32_t Crc32(const std::string& bytes);

// The cursor file with its lock. The lock (FILE.lock, held for the life of
// the object) keeps a second forwarder off the same file.
class CursorFile {
public:
    explicit CursorFile(std::string path);
    ~CursorFile();
    CursorFile(const CursorFile&) = delete;
    CursorFile& operator=(const CursorFile&) = delete;

    // nullopt when there is no file yet; throws CursorError when it is damaged.
    std::optional<Cursor> Load() const;
    // Writes FILE.new, syncs it, renames it over FILE and syncs the directory.
    void Save(const Cursor& cursor) const;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    int lockFd_ = -1;
};

}  // namespace scribon::eventlog::forward
