/*
 * Maps a numeric code to its symbolic spelling with one switch. The results are string literals,
 * so callers free nothing.
 */
#include "platform/error.h"

namespace scribon::platform {

const char* ErrorCodeName(uint32_t code) noexcept {
    // The operand is a plain integer, so compilers don't warn about an enumerator without a case:
    // a new ErrorCode needs its line added here by hand.
    switch (code) {
        case kErrorAccessDenied: return "ERROR_ACCESS_DENIED";
        case kErrorNotEnoughMemory: return "ERROR_NOT_ENOUGH_MEMORY";
        case kErrorInvalidParameter: return "ERROR_INVALID_PARAMETER";
        case kErrorDiskFull: return "ERROR_DISK_FULL";
        case kErrorInvalidName: return "ERROR_INVALID_NAME";
        case kErrorAlreadyExists: return "ERROR_ALREADY_EXISTS";
        case kErrorInternalError: return "ERROR_INTERNAL_ERROR";
        case kErrorRevisionMismatch: return "ERROR_REVISION_MISMATCH";
        case kErrorNotEnoughQuota: return "ERROR_NOT_ENOUGH_QUOTA";
        case kErrorEventLogFileCorrupt: return "ERROR_EVENTLOG_FILE_CORRUPT";
        case kErrorEventLogCantStart: return "ERROR_EVENTLOG_CANT_START";
        case kErrorLogFileFull: return "ERROR_LOG_FILE_FULL";
        case kErrorNotFound: return "ERROR_NOT_FOUND";
    }
    // Also the answer for 0; the result is never null.
    return "an unknown code";
}

}  // namespace scribon::platform
