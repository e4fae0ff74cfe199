// Text conversion between the library's UTF-16 and UTF-8, for diagnostics,
// display and the tools. Invalid input is never refused: it becomes U+FFFD.
#pragma once

#include <string>

namespace scribon::platform {

// Appends one code point as UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);
// UTF-8 for diagnostics and display; units that are not valid UTF-16
// become U+FFFD.
std::string ToUtf8(const std::u16string& text);
// UTF-16 from UTF-8; invalid bytes become U+FFFD.
std::u16string FromUtf8(const std::string& text);

}  // namespace scribon::platform
