/*
 * Converts between UTF-8 and UTF-16 on Windows. Each direction calls the API twice: once with no
 * buffer to learn the length, then once to fill a buffer of that size.
 */
#include "common/utf16.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <climits>

namespace circuva {

std::optional<std::wstring> utf16_from_utf8(std::string_view text) {
  // Empty input returns at once, since the API reports 0 for it, which would read as failure.
  if (text.empty()) return std::wstring();
  // The API takes int lengths.
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail with 0, which yields nothing.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), length);
  return out;
}

std::string utf8_from_utf16(std::wstring_view text) {
  // Empty input, oversize input and conversion failure all give an empty string.
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  const int size = static_cast<int>(text.size());
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
  return out;
}

}  // namespace circuva
#endif
