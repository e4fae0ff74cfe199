// The frames the library and scribon-eventlogd exchange over a SOCK_SEQPACKET
// socket: one frame per packet, little-endian, texts as counted UTF-16 units.
// The hello frames keep their layout in every version, so that a library and
// a service of different versions always recognise each other and fail with
// a code instead of misreading frames. Decoders are strict: a frame is
// accepted only when every byte is accounted for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "scribon.h"

namespace scribon::platform::posix::protocol {

inline constexpr uint32_t kMagic = 0x42524353;  // "SCRB" as bytes on the wire
inline constexpr uint16_t kMinVersion = 1;
inline constexpr uint16_t kMaxVersion = 1;

// A text longer than this is never sent: no valid name is that long (the
// client decides such calls itself, with the same rules).
inline constexpr std::size_t kMaxNameUnits = 1024;
inline constexpr std::size_t kMaxMessageUnits = SCRIBON_MAX_MESSAGE_UNITS;
inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::size_t kWriterIdBytes = 16;
inline constexpr std::size_t kMaxFrameBytes =
    kHeaderBytes + 4 + 2 * kMaxNameUnits + 4 + 2 * kMaxMessageUnits + kWriterIdBytes + 8 + 4 + 4 + 2 * kMaxNameUnits;

enum class Kind : uint16_t {
    kHello = 1,
    kHelloReply = 2,
    kExists = 3,             // log name -> value 1 when it exists
    kSourceExists = 4,       // source name -> value 1 when registered
    kCreateEventSource = 5,  // source name, log name
    kWriteEntry = 6,         // source name, message, writer id, sequence, the log named (optional)
    kReply = 7,
};

struct Hello {
    uint16_t minVersion = kMinVersion;
    uint16_t maxVersion = kMaxVersion;
};

// code 0: version is the one both speak from now on. Otherwise the code
// (1306 when no version is shared) and the service's range.
struct HelloReply {
    uint32_t code = 0;
    uint16_t version = 0;
    uint16_t minVersion = kMinVersion;
    uint16_t maxVersion = kMaxVersion;
};

struct Request {
    Kind kind = Kind::kExists;
    uint32_t id = 0;
    std::u16string first;   // the log for kExists, else the source
    std::u16string second;  // the log for kCreateEventSource, the message for kWriteEntry
    // kWriteEntry only: who writes (random, chosen by the client) and the
    // number of this write among its writes. A write sent again after its
    // answer was lost carries the same pair, and the service stores it once.
    std::string writerId = std::string(kWriterIdBytes, '\0');
    uint64_t sequence = 0;
    // kWriteEntry only: the log the caller named, when the write is the end
    // of a LogInformation call. The service then registers the source with
    // it (creating it) when the log or the source is missing, as the call
    // would have, so the library may skip lookups of names it has seen.
    bool hasLogName = false;
    std::u16string logName{};
};

struct Reply {
    uint32_t id = 0;
    uint32_t code = 0;   // a Win32 error number, 0 on success
    uint32_t value = 0;  // the answer of a lookup
};

// The version both sides speak, or 0 when their ranges do not meet.
uint16_t ChooseVersion(const Hello& client, uint16_t serviceMin = kMinVersion, uint16_t serviceMax = kMaxVersion);

std::string EncodeHello(const Hello& hello);
std::string EncodeHelloReply(const HelloReply& reply);
std::string EncodeRequest(const Request& request);
std::string EncodeReply(const Reply& reply);

// Each returns false for anything that is not exactly one such frame.
bool DecodeHello(const void* data, std::size_t size, Hello& hello);
bool DecodeHelloReply(const void* data, std::size_t size, HelloReply& reply);
bool DecodeRequest(const void* data, std::size_t size, Request& request);
bool DecodeReply(const void* data, std::size_t size, Reply& reply);

// Whether a text of that many units may be sent as the given field.
inline bool FitsName(const std::u16string& text) { return text.size() <= kMaxNameUnits; }
inline bool FitsMessage(const std::u16string& text) { return text.size() <= kMaxMessageUnits; }

}  // namespace scribon::platform::posix::protocol
