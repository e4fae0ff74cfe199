// libFuzzer target for the frames scribon-eventlogd and the library exchange.
// Every decoder must reject or accept without a fault, and what it accepts
// must encode back to exactly the bytes it read (the decoders are strict:
// one layout per frame, every byte accounted for).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/posix/service_protocol.h"

namespace proto = scribon::platform::posix::protocol;

namespace {

void ExpectSame(const std::string& encoded, const uint8_t* data, size_t size) {
    if (encoded.size() != size || std::memcmp(encoded.data(), data, size) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    proto::Hello hello;
    if (proto::DecodeHello(data, size, hello)) {
        ExpectSame(proto::EncodeHello(hello), data, size);
        const uint16_t version = proto::ChooseVersion(hello);
        if (version != 0 && (version < hello.minVersion || version > hello.maxVersion ||
                             version < proto::kMinVersion || version > proto::kMaxVersion))
            __builtin_trap();
    }
    proto::HelloReply helloReply;
    if (proto::DecodeHelloReply(data, size, helloReply)) ExpectSame(proto::EncodeHelloReply(helloReply), data, size);
    proto::Request request;
    if (proto::DecodeRequest(data, size, request)) {
        if (size > proto::kMaxFrameBytes || request.first.size() > proto::kMaxNameUnits) __builtin_trap();
        ExpectSame(proto::EncodeRequest(request), data, size);
    }
    proto::Reply reply;
    if (proto::DecodeReply(data, size, reply)) ExpectSame(proto::EncodeReply(reply), data, size);
    return 0;
}
