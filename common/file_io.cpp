#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace circuva::file_io {

std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
  return std::filesystem::path(text);
#endif
}

#ifdef _WIN32

// Windows has no modes: files are private by the folder they are in (the user's profile).
// Descriptors are opened without inheritance (the close-on-exec of Windows) and in binary
// mode, so the bytes written are the bytes given.
// Shared for deletion too, so that a file being read may be replaced meanwhile, as on POSIX.
// Handles are made not inheritable: no child process holds the file open.
int open_read(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) ::CloseHandle(file);
  return fd;
}

int open_write(const std::filesystem::path& path, bool exclusive) {
  const int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : _O_TRUNC);
  return ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
}

bool sync(int fd) { return ::_commit(fd) == 0; }

// A file that another thread or program is reading cannot be replaced on Windows until it is
// closed: readers hold it for moments only, so the replacement is tried again for a while.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD error = ::GetLastError();
    const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held || attempt == 200) {
      errno = error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
      return false;
    }
    ::Sleep(10);
  }
}

void sync_directory(const std::filesystem::path&) {}

bool make_private_directory(const std::filesystem::path& dir) {
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  errno = error == ERROR_ALREADY_EXISTS ? EEXIST : error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  return false;
}

void make_executable(const std::filesystem::path&) {}

#else

int open_read(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int open_write(const std::filesystem::path& path, bool exclusive) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600);
}

bool sync(int fd) { return ::fsync(fd) == 0; }

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

bool make_private_directory(const std::filesystem::path& dir) { return ::mkdir(dir.c_str(), 0700) == 0; }

void make_executable(const std::filesystem::path& file) {
  if (::access(file.c_str(), X_OK) != 0) ::chmod(file.c_str(), 0755);
}

#endif

}  // namespace circuva::file_io
