/*
 * Reads environment variables, the account's home folder and the running program's path as UTF-8
 * text or paths, with one implementation per system chosen at compile time. Windows goes through
 * its wide-character calls and converts the result, while POSIX uses getenv, the password database
 * and /proc/self/exe.
 */
#include "common/environment.hpp"

#include "common/utf16.hpp"

#include <cstdlib>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace circuva {

#ifdef _WIN32

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring key = utf16_from_utf8(name).value_or(std::wstring());
  // With no buffer the call returns the size needed, terminating null included.
  const DWORD size = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) {
    // Set to an empty value, or not set at all.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(key.c_str(), value.data(), size);
  // The second call returns the length without the null, so the resize drops it: for "abc" the
  // size is 4 and the length 3.
  value.resize(length);
  return utf8_from_utf16(value);
}

std::optional<std::filesystem::path> account_home_directory() {
  const wchar_t* profile = ::_wgetenv(L"USERPROFILE");
  if (profile == nullptr || *profile == L'\0') return std::nullopt;
  return std::filesystem::path(profile);
}

std::optional<std::filesystem::path> running_executable() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the name may be cut off, so the buffer doubles (260,
    // 520, 1040 ...) until it fits.
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

#else

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> account_home_directory() {
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return std::nullopt;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

#endif

}  // namespace circuva
