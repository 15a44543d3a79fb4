// Text at the edge of Windows' wide-character API: the planner keeps UTF-8 inside and converts
// only where it calls Windows. Windows builds only.
#pragma once

#ifdef _WIN32
#include <optional>
#include <string>
#include <string_view>

namespace circuva {

// UTF-16 of UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::wstring> utf16_from_utf8(std::string_view text);
// UTF-8 of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string utf8_from_utf16(std::wstring_view text);

}  // namespace circuva
#endif
