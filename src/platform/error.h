// Failures inside the library: a C++ exception carrying a Win32 error number.
// Only the export turns it into what the caller sees.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "scribon.h"

namespace scribon::platform {

// Win32 error numbers used on every platform. The header is their one
// source and says what each means.
enum ErrorCode : uint32_t {
    kErrorAccessDenied = SCRIBON_ERROR_ACCESS_DENIED,
    kErrorNotEnoughMemory = SCRIBON_ERROR_NOT_ENOUGH_MEMORY,
    kErrorInvalidParameter = SCRIBON_ERROR_INVALID_PARAMETER,
    kErrorDiskFull = SCRIBON_ERROR_DISK_FULL,
    kErrorInvalidName = SCRIBON_ERROR_INVALID_NAME,
    kErrorAlreadyExists = SCRIBON_ERROR_ALREADY_EXISTS,
    kErrorInternalError = SCRIBON_ERROR_INTERNAL_ERROR,
    kErrorRevisionMismatch = SCRIBON_ERROR_REVISION_MISMATCH,
    kErrorNotEnoughQuota = SCRIBON_ERROR_NOT_ENOUGH_QUOTA,
    kErrorEventLogFileCorrupt = SCRIBON_ERROR_EVENTLOG_FILE_CORRUPT,
    kErrorEventLogCantStart = SCRIBON_ERROR_EVENTLOG_CANT_START,
    kErrorLogFileFull = SCRIBON_ERROR_LOG_FILE_FULL,
    // ERROR_NOT_FOUND: management of the store only (the tool, the
    // service); LogInformation never returns it, so the header has none.
    kErrorNotFound = 1168,
};

class EventLogError : public std::runtime_error {
public:
    EventLogError(uint32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
    // A store's SQL statement failed: what() reads "statement: detail (path)".
    EventLogError(uint32_t code, const std::string& statement, const std::string& detail, const std::string& path)
        : std::runtime_error(statement + ": " + detail + " (" + path + ")"),
          code_(code),
          statement_(statement),
          detail_(detail),
          path_(path) {}
    uint32_t Code() const noexcept { return code_; }
    // Set only when a statement failed: its SQL, SQLite's message and the
    // store file, for programs that word the failure for their users.
    const std::string& Statement() const noexcept { return statement_; }
    const std::string& Detail() const noexcept { return detail_; }
    const std::string& Path() const noexcept { return path_; }

private:
    uint32_t code_;
    std::string statement_;
    std::string detail_;
    std::string path_;
};

[[noreturn]] inline void Fail(uint32_t code, const std::string& what) { throw EventLogError(code, what); }

// The Win32 name of a code ("ERROR_DISK_FULL"), for programs' messages.
const char* ErrorCodeName(uint32_t code) noexcept;

// The code for whatever is being handled in a catch block; never 0.
uint32_t CodeOfCurrentException() noexcept;

}  // namespace scribon::platform
