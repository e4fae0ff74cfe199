/*
 * Turns the exception being handled into a Win32 error number by rethrowing it and matching its
 * type.
 */
#include "platform/error.h"

#include <exception>
#include <new>

namespace scribon::platform {

uint32_t CodeOfCurrentException() noexcept {
    try {
        // With no exception being handled, this ends in std::terminate.
        throw;
    } catch (const EventLogError& e) {
        // Zero would read as success.
        return e.Code() != 0 ? e.Code() : kErrorInternalError;
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    } catch (const std::length_error&) {
        return kErrorNotEnoughMemory;
    } catch (...) {
        return kErrorInternalError;
    }
}

}  // namespace scribon::platform
