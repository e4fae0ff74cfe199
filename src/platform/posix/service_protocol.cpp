/*
 * Turns the messages exchanged with the event log service into byte frames and back. Encoders
 * append little-endian fields to a string behind a header of kind, a zero reserved field and an
 * id; decoders pull the same fields in the same order through a Reader. A frame is accepted only
 * when every read and check holds and no byte is left over, so an encoder and its decoder must
 * change together. A decoder that returns false may already have filled part of its output.
 */
#include "platform/posix/service_protocol.h"

#include <algorithm>

namespace scribon::platform::posix::protocol {

namespace {

// Low byte first whatever the host's byte order: 0x1234 goes out as 34 12.
void Put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
// The prefix counts UTF-16 units, not bytes: "ab" becomes 02 00 00 00 61 00 62 00.
void PutText(std::string& out, const std::u16string& text) {
    Put32(out, static_cast<uint32_t>(text.size()));
    for (char16_t unit : text) Put16(out, unit);
}
void PutHeader(std::string& out, Kind kind, uint32_t id) {
    Put16(out, static_cast<uint16_t>(kind));
    Put16(out, 0);
    Put32(out, id);
}

// Reads fields in order; any read past the end makes the frame invalid.
class Reader {
public:
    Reader(const void* data, std::size_t size) : p_(static_cast<const unsigned char*>(data)), left_(size) {}
    bool Get16(uint16_t& v) {
        // A failed read consumes nothing and clears ok_ for good, so Done refuses the frame even
        // if a caller ignored the result.
        if (left_ < 2) return ok_ = false;
        v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
        Skip(2);
        return true;
    }
    bool Get32(uint32_t& v) {
        if (left_ < 4) return ok_ = false;
        // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would
        // be shifted into the sign bit.
        v = static_cast<uint32_t>(p_[0]) | (static_cast<uint32_t>(p_[1]) << 8) | (static_cast<uint32_t>(p_[2]) << 16) |
            (static_cast<uint32_t>(p_[3]) << 24);
        Skip(4);
        return true;
    }
    bool GetText(std::u16string& text, std::size_t maxUnits) {
        uint32_t units;
        if (!Get32(units)) return false;
        // Checked against what is left before anything is allocated.
        if (units > maxUnits || units > left_ / 2) return ok_ = false;
        // Halving left_ above, rather than doubling units, keeps that test from wrapping in 32
        // bits, where 0x80000000 units would double to 0.
        text.resize(units);
        for (uint32_t i = 0; i < units; ++i) text[i] = static_cast<char16_t>(p_[2 * i] | (p_[2 * i + 1] << 8));
        Skip(2 * static_cast<std::size_t>(units));
        return true;
    }
    bool GetBytes(std::string& bytes, std::size_t count) {
        if (left_ < count) return ok_ = false;
        bytes.assign(reinterpret_cast<const char*>(p_), count);
        Skip(count);
        return true;
    }
    // The kind and the reserved field, which must be zero.
    bool GetHeader(Kind& kind) {
        uint16_t k, reserved;
        if (!Get16(k) || !Get16(reserved)) return false;
        if (reserved != 0) return ok_ = false;
        // Unknown numbers pass through here; the decoders refuse them by comparing the kind or in
        // the default case.
        kind = static_cast<Kind>(k);
        return true;
    }
    bool Done() const { return ok_ && left_ == 0; }

private:
    // Checks nothing itself: callers compare with left_ first, or the unsigned subtraction would
    // wrap.
    void Skip(std::size_t n) {
        p_ += n;
        left_ -= n;
    }
    const unsigned char* p_;
    std::size_t left_;
    bool ok_ = true;
};

}  // namespace

// Picks the highest version both ranges share, or 0 for none, so 0 cannot serve as a version.
// Client 1 to 3 with service 2 to 5 gives highest 3, lowest 2, result 3; client 1 to 1 gives
// highest 1 below lowest 2, result 0.
uint16_t ChooseVersion(const Hello& client, uint16_t serviceMin, uint16_t serviceMax) {
    if (client.minVersion > client.maxVersion) return 0;
    uint16_t highest = client.maxVersion < serviceMax ? client.maxVersion : serviceMax;
    uint16_t lowest = client.minVersion > serviceMin ? client.minVersion : serviceMin;
    return highest >= lowest ? highest : 0;
}

std::string EncodeHello(const Hello& hello) {
    std::string out;
    PutHeader(out, Kind::kHello, kMagic);
    Put16(out, hello.minVersion);
    Put16(out, hello.maxVersion);
    return out;
}

std::string EncodeHelloReply(const HelloReply& reply) {
    std::string out;
    PutHeader(out, Kind::kHelloReply, kMagic);
    Put32(out, reply.code);
    Put16(out, reply.version);
    Put16(out, reply.minVersion);
    Put16(out, reply.maxVersion);
    return out;
}

std::string EncodeRequest(const Request& request) {
    std::string out;
    // The 8 covers two length prefixes; a write's further fields may make the string grow.
    out.reserve(kHeaderBytes + 8 + 2 * (request.first.size() + request.second.size()));
    PutHeader(out, request.kind, request.id);
    PutText(out, request.first);
    if (request.kind == Kind::kCreateEventSource || request.kind == Kind::kWriteEntry) PutText(out, request.second);
    if (request.kind == Kind::kWriteEntry) {
        // The field is always kWriterIdBytes long: a longer id is cut here, a shorter one
        // zero-filled below, where min keeps the subtraction from wrapping.
        out.append(request.writerId, 0, kWriterIdBytes);
        out.append(kWriterIdBytes - std::min(kWriterIdBytes, request.writerId.size()), '\0');
        // Low half first: 0x100000002 is sent as 2, then 1.
        Put32(out, static_cast<uint32_t>(request.sequence & 0xFFFFFFFF));
        Put32(out, static_cast<uint32_t>(request.sequence >> 32));
        Put32(out, request.hasLogName ? 1 : 0);
        if (request.hasLogName) PutText(out, request.logName);
    }
    return out;
}

std::string EncodeReply(const Reply& reply) {
    std::string out;
    PutHeader(out, Kind::kReply, reply.id);
    Put32(out, reply.code);
    Put32(out, reply.value);
    return out;
}

// In the hello frames the header's id field carries the magic number.
bool DecodeHello(const void* data, std::size_t size, Hello& hello) {
    Reader r(data, size);
    Kind kind;
    uint32_t magic;
    return r.GetHeader(kind) && kind == Kind::kHello && r.Get32(magic) && magic == kMagic &&
           r.Get16(hello.minVersion) && r.Get16(hello.maxVersion) && r.Done();
}

bool DecodeHelloReply(const void* data, std::size_t size, HelloReply& reply) {
    Reader r(data, size);
    Kind kind;
    uint32_t magic;
    return r.GetHeader(kind) && kind == Kind::kHelloReply && r.Get32(magic) && magic == kMagic &&
           r.Get32(reply.code) && r.Get16(reply.version) && r.Get16(reply.minVersion) &&
           r.Get16(reply.maxVersion) && r.Done();
}

bool DecodeRequest(const void* data, std::size_t size, Request& request) {
    Reader r(data, size);
    if (!r.GetHeader(request.kind) || !r.Get32(request.id)) return false;
    // Resets what not every kind carries, so a reused Request keeps nothing from an earlier frame.
    request.second.clear();
    request.writerId.assign(kWriterIdBytes, '\0');
    request.sequence = 0;
    request.hasLogName = false;
    request.logName.clear();
    switch (request.kind) {
        case Kind::kExists:
        case Kind::kSourceExists:
            return r.GetText(request.first, kMaxNameUnits) && r.Done();
        case Kind::kCreateEventSource:
            return r.GetText(request.first, kMaxNameUnits) && r.GetText(request.second, kMaxNameUnits) && r.Done();
        case Kind::kWriteEntry: {
            // Zeroed because the chain below may stop early, yet the lines after it use these
            // values regardless.
            uint32_t low = 0, high = 0, hasLog = 0;
            bool ok = r.GetText(request.first, kMaxNameUnits) && r.GetText(request.second, kMaxMessageUnits) &&
                      r.GetBytes(request.writerId, kWriterIdBytes) && r.Get32(low) && r.Get32(high) && r.Get32(hasLog) &&
                      hasLog <= 1;
            request.sequence = (static_cast<uint64_t>(high) << 32) | low;
            request.hasLogName = hasLog == 1;
            if (ok && request.hasLogName) ok = r.GetText(request.logName, kMaxNameUnits);
            return ok && r.Done();
        }
        default:
            return false;
    }
}

// Accepts exactly 16 bytes; matching the id to the request is left to the caller.
bool DecodeReply(const void* data, std::size_t size, Reply& reply) {
    Reader r(data, size);
    Kind kind;
    return r.GetHeader(kind) && kind == Kind::kReply && r.Get32(reply.id) && r.Get32(reply.code) &&
           r.Get32(reply.value) && r.Done();
}

}  // namespace scribon::platform::posix::protocol
