// How a failure leaves the library: returned on Linux, raised as a
// structured exception on Windows. Called by the export after every lock
// is released.
#pragma once

#include <cstdint>

namespace scribon::platform {

int32_t ReportFailure(uint32_t code);

}  // namespace scribon::platform
