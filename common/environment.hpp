// This process's environment and the user's home folder, as UTF-8 text and paths on every
// system (Windows keeps both in UTF-16; its narrow getenv would answer in the ANSI code page).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace circuva {

// The value of one environment variable; nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);

// The user's home folder from the system's account data (the password database; on Windows
// the profile folder), for when HOME says nothing. Nothing when the system knows none.
std::optional<std::filesystem::path> account_home_directory();

// The running program's own file, links resolved where the system has them. Nothing when the
// system cannot tell.
std::optional<std::filesystem::path> running_executable();

}  // namespace circuva
