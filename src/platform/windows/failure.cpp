#include "platform/failure.h"

#include "platform/windows/windows_api.h"
#include "scribon.h"

namespace scribon::platform {

// The failure is raised as a continuable structured exception carrying the
// code. A handler that continues execution makes RaiseException return, and
// the code becomes the result.
int32_t ReportFailure(uint32_t code) {
    const ULONG_PTR arguments[1] = {code};
    SetLastError(code);
    RaiseException(SCRIBON_EXCEPTION_CODE, 0, 1, arguments);
    // The handler may have called something that changed the last error.
    SetLastError(code);
    return static_cast<int32_t>(code);
}

}  // namespace scribon::platform
