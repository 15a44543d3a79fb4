// File primitives that the planner needs on every system it runs on: descriptors that no child
// process inherits, private files and folders, durable replacement. Paths are
// std::filesystem::path, so names with spaces or non-ASCII letters reach Windows through its
// wide-character calls. Failures leave errno set, as the POSIX calls do.
#pragma once

#include <filesystem>
#include <string_view>

namespace circuva::file_io {

// The path named by UTF-8 text. Everything inside the planner is UTF-8; on Windows a path made
// straight from a std::string would read it in the C library's locale instead. The way back is
// path::string(), which gives UTF-8 on every system.
std::filesystem::path utf8_path(std::string_view text);

// An existing file opened for reading; -1 on failure.
int open_read(const std::filesystem::path& path);
// A file opened for writing, created readable by its owner alone where the system has modes;
// `exclusive`: fails when it exists already (EEXIST), else it is emptied. -1 on failure.
int open_write(const std::filesystem::path& path, bool exclusive);
// What was written to the descriptor reaches the disk.
bool sync(int fd);
// Renames `from` to `to`, replacing a file of that name in one step.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes a completed rename in `dir` durable where the system needs that; failures are ignored.
void sync_directory(const std::filesystem::path& dir);
// Creates one folder accessible to its owner alone; false with errno EEXIST when it exists.
bool make_private_directory(const std::filesystem::path& dir);
// Gives a program file execute permission where the system has modes; failures are ignored.
void make_executable(const std::filesystem::path& file);

}  // namespace circuva::file_io
