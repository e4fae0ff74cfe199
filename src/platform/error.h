// Failures inside the library: a C++ exception carrying a Win32 error number.
// Only the export turns it into what the caller sees.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace scribon::platform {

// Win32 error numbers used on every platform (see include/scribon.h).
enum ErrorCode : uint32_t {
    kErrorAccessDenied = 5,
    kErrorNotEnoughMemory = 8,
    kErrorInvalidParameter = 87,
    kErrorDiskFull = 112,
    kErrorInvalidName = 123,
    kErrorAlreadyExists = 183,
    kErrorInternalError = 1359,
    kErrorRevisionMismatch = 1306,  // the library and the event-log service share no protocol version
    kErrorNotEnoughQuota = 1816,    // the service's cap on logs or sources is reached
    kErrorNotFound = 1168,  // management of the store only; LogInformation never returns it
    kErrorEventLogFileCorrupt = 1500,
    kErrorEventLogCantStart = 1501,
};

class EventLogError : public std::runtime_error {
public:
    EventLogError(uint32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
    uint32_t Code() const noexcept { return code_; }

private:
    uint32_t code_;
};

[[noreturn]] inline void Fail(uint32_t code, const std::string& what) { throw EventLogError(code, what); }

// The code for whatever is being handled in a catch block; never 0.
uint32_t CodeOfCurrentException() noexcept;

}  // namespace scribon::platform
