#include "solvers/console_stop.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX  // std::min and std::max, not the macros
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <chrono>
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

}  // namespace

void stop_on_console_events(std::atomic<bool>& stop, const std::atomic<bool>& finished) {
  g_stop = &stop;
  g_finished = &finished;
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}
#else
void stop_on_console_events(std::atomic<bool>&, const std::atomic<bool>&) {}
#endif

}  // namespace circuva::solvers
