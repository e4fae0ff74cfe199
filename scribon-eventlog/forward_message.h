// Entries as RFC 5424 syslog messages, the form rsyslog and syslog-ng parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/store_admin.h"

namespace scribon::eventlog::forward {

// The SD-ID of the element that carries what the syslog header cannot:
// "name@enterprise", with the number from RFC 5424's example space until
// Scribon has one registered.
inline constexpr const char* kSdId = "scribon@32473";
// RFC 5424's limits on header fields.
inline constexpr std::size_t kMaxAppNameChars = 48;
inline constexpr std::size_t kMaxHostNameChars = 255;
// rsyslog keeps at most this much structured data of a message (its length is 16 bits).
inline constexpr std::size_t kMaxCollectorSdBytes = 65535;

struct FormattedMessage {
    std::string bytes;
    // The message part was cut to fit maxBytes (the datagram transports only).
    bool truncated = false;
    // Bytes of the SD element, to warn when a collector may cut it.
    std::size_t sdBytes = 0;
};

// One RFC 5424 message for the entry:
//   <14>1 TIME HOST APP-NAME PROCID - [scribon@32473 log=".." source=".." record=".."
//   store=".." uid=".."] BOM MSG
// MSG is the message as UTF-8. Units that are not valid UTF-16 become U+FFFD
// there, and the exact units are added as base64 of UTF-16LE in msg-utf16le
// (likewise source-utf16le and log-utf16le for the names). With maxBytes
// set (nonzero) and the message too long for it, MSG is cut at a character
// boundary, msg-utf16le is left out and truncated="N" gives the message's
// full length in UTF-16 units. Throws std::length_error when even an empty
// message would not fit.
FormattedMessage FormatEntry(const platform::posix::Entry& entry, const std::string& storeId,
                             std::size_t maxBytes = 0);

// Helpers, exposed for the tests.
std::string AppName(const std::u16string& source);
std::string SafeHostName(const std::string& host);
// UTF-8 of the units; sets valid to false when some unit is not valid UTF-16.
std::string Utf8Of(const std::u16string& text, bool& valid);
std::string Base64(const std::string& bytes);
std::string EscapeParamValue(const std::string& utf8);

}  // namespace scribon::eventlog::forward
