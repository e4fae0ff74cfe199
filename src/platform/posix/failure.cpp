#include "platform/failure.h"

namespace scribon::platform {

// Linux has no structured exceptions: the code is the result.
int32_t ReportFailure(uint32_t code) { return static_cast<int32_t>(code); }

}  // namespace scribon::platform
