/*
 * Saves and restores the position that forwarding has reached, as checksummed text that is read
 * back exactly or refused. CursorFile takes its lock on construction; Load then passes the file's
 * bytes to ParseCursor, and Save writes what SerializeCursor returns to a temporary file and
 * renames it into place. Damaged contents surface as CursorError and failed system calls as
 * std::runtime_error, so a handler for CursorError must come before one for its base class.
 */
#include "forward_cursor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/eventlog_rules.h"

namespace scribon::eventlog::forward {
namespace {

constexpr const char* kMagic = "scribon-forward-cursor";
// A cursor holds one line per log; anything near this is not a cursor.
constexpr std::size_t kMaxCursorBytes = 16 << 20;

[[noreturn]] void Damaged(const std::string& why) { throw CursorError(why); }

std::string Hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Hex keeps spaces, newlines and unpaired surrogates in a log name from breaking the line format:
// u"Ab" becomes 00410062.
std::string HexUnits(const std::u16string& text) {
    std::string out;
    char buf[5];
    for (char16_t u : text) {
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(u));
        out += buf;
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes HexUnits four digits at a time: for 0041, v goes 0, 0, 4, 65, which is 'A'. An empty name
// is refused.
std::u16string ParseHexUnits(const std::string& text, std::size_t line) {
    if (text.empty() || text.size() % 4 != 0) Damaged("line " + std::to_string(line) + ": bad log name");
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int d = HexDigit(text[i + j]);
            if (d < 0) Damaged("line " + std::to_string(line) + ": bad log name");
            v = v * 16 + static_cast<unsigned>(d);
        }
        out += static_cast<char16_t>(v);
    }
    return out;
}

// Eighteen digits at most, so the largest value, 999999999999999999, is below the int64_t limit
// and std::stoll cannot overflow. "0" passes, while "007", "-1" and an empty field are refused.
int64_t ParseNumber(const std::string& text, std::size_t line) {
    const bool digits = !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos &&
                        (text.size() == 1 || text[0] != '0');
    if (!digits) Damaged("line " + std::to_string(line) + ": bad number '" + text + "'");
    return std::stoll(text);
}

// "key value" with exactly one space.
std::string Field(const std::string& line, const std::string& key, std::size_t number) {
    if (line.compare(0, key.size() + 1, key + " ") != 0)
        Damaged("line " + std::to_string(number) + ": expected '" + key + "'");
    return line.substr(key.size() + 1);
}

// Makes the rename itself durable, since that is a change to the directory: "a/b" syncs "a", "/b"
// syncs "/" and "b" syncs ".". Failure is ignored, as the new file is already in place by then.
void SyncDirectoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Reads errno, so callers that close or unlink first save it and put it back before calling.
[[noreturn]] void FailFile(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

bool Cursor::operator==(const Cursor& other) const {
    if (storeId != other.storeId || lastId != other.lastId || logs.size() != other.logs.size()) return false;
    for (auto a = logs.begin(), b = other.logs.begin(); a != logs.end(); ++a, ++b)
        if (a->first != b->first || a->second.name != b->second.name || a->second.lastRecord != b->second.lastRecord)
            return false;
    return true;
}

uint32_t Crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Map order makes equal cursors give equal text. The folded key is not written, since ParseCursor
// derives it from the name again. Numbers must be non-negative and at most 18 digits long, or
// ParseNumber refuses them on the next load.
std::string SerializeCursor(const Cursor& cursor) {
    std::string text = std::string(kMagic) + " " + std::to_string(kCursorVersion) + "\n";
    text += "store " + cursor.storeId + "\n";
    text += "last-id " + std::to_string(cursor.lastId) + "\n";
    for (const auto& [key, log] : cursor.logs)
        text += "log " + std::to_string(log.lastRecord) + " " + HexUnits(log.name) + "\n";
    // The right-hand side is evaluated before text grows, so the checksum covers everything up to
    // and including the previous newline.
    text += "crc32 " + Hex8(Crc32(text)) + "\n";
    return text;
}

Cursor ParseCursor(const std::string& text) {
    if (text.empty()) Damaged("the file is empty");
    // This also ensures that the find below meets a newline for each line, so end is never npos.
    if (text.back() != '\n') Damaged("the file is cut short");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() < 4) Damaged("the file is cut short");
    const std::string header = std::string(kMagic) + " ";
    if (lines[0].compare(0, header.size(), header) != 0) Damaged("not a forwarding cursor file");
    // Checked before the checksum, so a file in another version is reported as that and not as
    // damage.
    if (lines[0] != header + std::to_string(kCursorVersion))
        Damaged("unknown cursor file version '" + lines[0].substr(header.size()) + "'");

    const std::string crcText = Field(lines.back(), "crc32", lines.size());
    // The last line and its newline are left out: a 14-character crc32 line makes covered 15 less
    // than the file size.
    const std::size_t covered = text.size() - lines.back().size() - 1;
    if (crcText.size() != 8 || crcText.find_first_not_of("0123456789abcdef") != std::string::npos)
        Damaged("line " + std::to_string(lines.size()) + ": bad checksum");
    if (crcText != Hex8(Crc32(text.substr(0, covered)))) Damaged("the checksum does not match the contents");

    Cursor cursor;
    cursor.storeId = Field(lines[1], "store", 2);
    if (cursor.storeId.empty() || cursor.storeId.find_first_of(" \t\r") != std::string::npos)
        Damaged("line 2: bad store id");
    cursor.lastId = ParseNumber(Field(lines[2], "last-id", 3), 3);
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        const std::string rest = Field(lines[i], "log", i + 1);
        const auto space = rest.find(' ');
        if (space == std::string::npos) Damaged("line " + std::to_string(i + 1) + ": expected a record number and a log");
        LogPosition log;
        log.lastRecord = ParseNumber(rest.substr(0, space), i + 1);
        log.name = ParseHexUnits(rest.substr(space + 1), i + 1);
        // Taken before log is moved from. Two spellings that fold to the same key count as a
        // duplicate.
        const std::u16string key = platform::FoldName(log.name);
        if (!cursor.logs.emplace(key, std::move(log)).second)
            Damaged("line " + std::to_string(i + 1) + ": a log appears twice");
    }
    return cursor;
}

// The lock sits on a separate file because Save replaces the cursor file by rename, and a lock on
// the old file would not cover its replacement. LOCK_NB makes a second forwarder fail at once
// instead of waiting.
CursorFile::CursorFile(std::string path) : path_(std::move(path)) {
    const std::string lockPath = path_ + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) FailFile("cannot open", lockPath);
    // A destructor does not run when its constructor throws, so the descriptor is closed here.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (err == EWOULDBLOCK)
            throw std::runtime_error("another forwarder is using the cursor file " + path_);
        errno = err;
        FailFile("cannot lock", lockPath);
    }
}

CursorFile::~CursorFile() {
    if (lockFd_ >= 0) ::close(lockFd_);
}

std::optional<Cursor> CursorFile::Load() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A first run has no file, which is not an error; an existing empty file reaches
        // ParseCursor and is refused there.
        if (errno == ENOENT) return std::nullopt;
        FailFile("cannot read the cursor file", path_);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            FailFile("cannot read the cursor file", path_);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxCursorBytes) {
            ::close(fd);
            throw CursorError("the file is far larger than a cursor");
        }
    }
    ::close(fd);
    return ParseCursor(text);
}

// The old cursor stays untouched until the rename, and a failed write, sync or rename removes the
// temporary file. Its fixed name relies on the lock, which keeps a second writer away.
void CursorFile::Save(const Cursor& cursor) const {
    const std::string text = SerializeCursor(cursor);
    const std::string temp = path_ + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) FailFile("cannot write", temp);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            errno = err;
            FailFile("cannot write", temp);
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave the final name pointing at contents that
    // did not reach the disk.
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        errno = err;
        FailFile("cannot write", temp);
    }
    ::close(fd);
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        FailFile("cannot replace the cursor file", path_);
    }
    SyncDirectoryOf(path_);
}

}  // namespace scribon::eventlog::forward
