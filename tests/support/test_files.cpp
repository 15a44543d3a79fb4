/*
 * Gives tests scratch space on disk and ways to shape the files in it. TempDir picks a random name
 * under the system temporary directory, creates that directory in its constructor and removes the
 * whole tree in its destructor. write_file, read_file and set_age each act on a single path,
 * typically one inside such a directory. set_age moves a last-write time back by whole hours,
 * using the native call on Windows and std::filesystem elsewhere.
 */
#include "tests/support/test_files.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace circuva::test {

TempDir::TempDir(const std::string& prefix) {
  // The system's random source, the clock and this object's address: distinct names for
  // parallel test processes even where the random source would repeat itself.
  std::random_device rd;
  std::mt19937_64 rng(rd() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
  fs::path base = fs::temp_directory_path();
  // Up to 100 random names are tried. A failed create_directory only moves on to the next number,
  // since the error goes into ec instead of being thrown. After the last attempt the constructor
  // throws, so no TempDir ever exists without a directory.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (prefix + "-" + std::to_string(rng() % 1000000000ULL));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Errors are kept in ec so that the destructor never throws.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, const std::string& text, bool executable) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  {
    // The inner block closes the stream, writing the text out to disk, before any permissions are
    // changed.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out << text;
  }
  if (executable) {
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void set_age(const fs::path& path, std::chrono::hours age) {
#ifdef _WIN32
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a directory as well as a file.
  HANDLE handle = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + path.string());
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER when;
  when.LowPart = now.dwLowDateTime;
  when.HighPart = now.dwHighDateTime;
  // For example, an age of 2 hours subtracts 2 * 3600 * 10,000,000 = 72,000,000,000 units from the
  // current time.
  when.QuadPart -= static_cast<ULONGLONG>(age.count()) * 3600ULL * 10000000ULL;  // 100 ns units
  const FILETIME written{when.LowPart, when.HighPart};
  // Only the last-write time is set; the null pointers leave the creation and access times
  // unchanged. The handle is closed before any throw.
  const bool done = ::SetFileTime(handle, nullptr, nullptr, &written);
  ::CloseHandle(handle);
  if (!done) throw std::runtime_error("cannot date " + path.string());
#else
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
#endif
}

}  // namespace circuva::test
