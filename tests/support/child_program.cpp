// A small Windows program for the child-process tests. It carries out its arguments in order:
//   args A B ...    each further argument as one line "arg:<hex of its UTF-8 bytes>" (ends the list)
//   echo            standard input to standard output until its end
//   lines N         "line 1" .. "line N"
//   err TEXT        TEXT and a line end on standard error
//   sleep MS        sleeps
//   exit CODE       ends with that exit code
//   cwd             "cwd:" and the working directory in UTF-8
//   grandchild MS   starts this program again as "sleep MS" (inheriting no handle) and prints
//                   "grandchild <process id>"
//   watch-stop      watches the solvers' stop event (solvers/console_stop.hpp), prints
//                   "watching", and once stopped prints "stopped" and exits 0 (3 after 60 s)
//   touch PATH      creates the file PATH
//   has-handle N    whether handle value N (decimal) is open here as a signalled object, such as
//                   an inherited event of the parent's: "handle N open" and exit 10, else
//                   "handle N closed"
// Output goes straight to the handles, unbuffered, so that every line arrives as it is printed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "common/utf16.hpp"
#include "solvers/console_stop.hpp"

namespace {

std::string utf8(const std::wstring& wide) { return circuva::utf8_from_utf16(wide); }

void write_all(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  size_t offset = 0;
  while (offset < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + offset, static_cast<DWORD>(text.size() - offset), &n, nullptr)) return;
    offset += n;
  }
}

void say(const std::string& line) { write_all(STD_OUTPUT_HANDLE, line + "\n"); }

std::string hex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Quoted for the C runtime's parser, as the child-process layer does it.
std::wstring quoted(const std::wstring& arg) {
  std::wstring line = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++backslashes;
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    line.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line += arg[i];
  }
  return line + L"\"";
}

bool start_grandchild(const std::wstring& sleep_ms) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = quoted(self) + L" sleep " + quoted(sleep_ms);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &info)) {
    say("grandchild failed " + std::to_string(::GetLastError()));
    return false;
  }
  say("grandchild " + std::to_string(info.dwProcessId));
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

std::atomic<bool> g_stop{false}, g_finished{false};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::wstring command = argv[i];
    auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
    if (command == L"args") {
      for (++i; i < argc; ++i) say("arg:" + hex(utf8(argv[i])));
    } else if (command == L"echo") {
      char buffer[65536];
      DWORD n = 0;
      while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) {
        write_all(STD_OUTPUT_HANDLE, std::string(buffer, n));
      }
    } else if (command == L"lines") {
      int count = std::stoi(next());
      for (int k = 1; k <= count; ++k) say("line " + std::to_string(k));
    } else if (command == L"err") {
      write_all(STD_ERROR_HANDLE, utf8(next()) + "\n");
    } else if (command == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::stoul(next())));
    } else if (command == L"exit") {
      return std::stoi(next());
    } else if (command == L"cwd") {
      wchar_t dir[4096];
      DWORD n = ::GetCurrentDirectoryW(4096, dir);
      say("cwd:" + utf8(std::wstring(dir, n)));
    } else if (command == L"grandchild") {
      if (!start_grandchild(next())) return 4;
    } else if (command == L"watch-stop") {
      circuva::solvers::stop_on_console_events(g_stop, g_finished);
      say("watching");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!g_stop.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!g_stop.load()) return 3;
      say("stopped");
      g_finished.store(true);
      return 0;
    } else if (command == L"has-handle") {
      const std::wstring value = next();
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value)));
      DWORD flags = 0;
      bool open = ::GetHandleInformation(h, &flags) && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
      say("handle " + utf8(value) + (open ? " open" : " closed"));
      if (open) return 10;
    } else if (command == L"touch") {
      HANDLE h = ::CreateFileW(next().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 5;
      ::CloseHandle(h);
    } else {
      write_all(STD_ERROR_HANDLE, "unknown command " + utf8(command) + "\n");
      return 2;
    }
  }
  return 0;
}
