// A C++17 program using Scribon as a downstream project does. Writes one
// entry; prints the header's version.
#include <scribon.h>

#include <cstdio>
#include <string>
#include <string_view>

// Ties the packed number to its three parts at compile time, with two decimal digits each for
// minor and patch: 1.2.3 has to be 10203. At run time the string form is compared with the same
// parts, then one entry is logged.
static_assert(SCRIBON_VERSION_NUMBER ==
              SCRIBON_VERSION_MAJOR * 10000 + SCRIBON_VERSION_MINOR * 100 + SCRIBON_VERSION_PATCH);

int main() {
    const std::string numbers = std::to_string(SCRIBON_VERSION_MAJOR) + "." + std::to_string(SCRIBON_VERSION_MINOR) +
                                "." + std::to_string(SCRIBON_VERSION_PATCH);
    if (numbers != std::string_view(SCRIBON_VERSION_STRING)) {
        std::fprintf(stderr, "SCRIBON_VERSION_STRING %s differs from the numbers %s\n", SCRIBON_VERSION_STRING,
                     numbers.c_str());
        return 3;
    }
    // U+1F600 lies outside the BMP, so it takes two UTF-16 code units here.
    const std::u16string message = u"<cxx>\u00fcber \U0001F600</cxx>";
    const int32_t rc = LogInformation(0, 0, 0, SCRIBON_TEXT("Consumer C++"), message.c_str(), u"Scribon Consumers");
    if (rc != SCRIBON_OK) {
        std::fprintf(stderr, "LogInformation failed with %d\n", static_cast<int>(rc));
        return 1;
    }
    std::printf("%s\n", SCRIBON_VERSION_STRING);
    return 0;
}
