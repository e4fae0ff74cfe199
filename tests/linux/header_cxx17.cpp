// The public header compiles as strict C++17 and declares a C symbol.
#include "scribon.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&LogInformation),
                             int32_t (*)(int32_t, int32_t, int32_t, const char16_t*, const char16_t*, const char16_t*)>);

int main() {
    auto* volatile entry = &LogInformation;
    return entry == nullptr;
}
