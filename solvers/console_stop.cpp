#include "solvers/console_stop.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#endif

namespace circuva::solvers {

#ifdef _WIN32
namespace {

constexpr auto CLOSE_WAIT = std::chrono::seconds(4);

std::atomic<bool>* g_stop = nullptr;
const std::atomic<bool>* g_finished = nullptr;

// Runs on a thread of its own.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop->store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT: {
      g_stop->store(true);
      const auto until = std::chrono::steady_clock::now() + CLOSE_WAIT;
      while (!g_finished->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Waits for the stop event for as long as the process runs. Manual reset: a stop set before
// this thread opens the event is still seen.
DWORD WINAPI watch_stop_event(void* event) {
  if (::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE) == WAIT_OBJECT_0) g_stop->store(true);
  return 0;
}

}  // namespace

void stop_on_console_events(std::atomic<bool>& stop, const std::atomic<bool>& finished) {
  g_stop = &stop;
  g_finished = &finished;
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
  const std::wstring name = L"Local\\circuva-stop-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (!event) return;  // no stop event (a name taken by another kind of object): the console's events still stop
  HANDLE thread = ::CreateThread(nullptr, 0, watch_stop_event, event, 0, nullptr);
  if (thread) {
    ::CloseHandle(thread);
  } else {
    ::CloseHandle(event);
  }
}
#else
void stop_on_console_events(std::atomic<bool>&, const std::atomic<bool>&) {}
#endif

}  // namespace circuva::solvers
