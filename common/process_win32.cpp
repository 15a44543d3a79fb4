// Child processes on Windows; the design is described in common/process.hpp.
//
// Anonymous pipes have no overlapped I/O, so each pipe from the child is read by a thread of
// its own into a queue, and the thread that waits for the child takes the queue under one
// mutex and condition variable (which the end of the child also signals). Writes to the
// child's stdin run on a short-lived thread that is cancelled (CancelSynchronousIo) when the
// caller's time runs out or the child ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "common/detail/process_shared.hpp"
#include "common/process.hpp"
#include "common/utf16.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <unordered_set>

namespace circuva {
namespace {

using process_detail::ChildRegistry;
using process_detail::deadline_after;
using process_detail::now_seconds;
using process_detail::registry;
using process_detail::remaining_ms;

// The exit code of every process that kill() ends.
constexpr UINT KILLED_EXIT_CODE = 1;
constexpr DWORD PIPE_BUFFER_BYTES = 65536;
// The longest command line CreateProcessW takes, its terminating null included.
constexpr size_t MAX_COMMAND_LINE = 32767;
// After the child has ended, how long its pipes may take to reach their end.
constexpr double SETTLE_SECONDS = 2.0;

void close_handle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

// UTF-8 to UTF-16; false for text that is not valid UTF-8 or holds a null character.
bool widen(const std::string& text, std::wstring* out) {
  if (text.find('\0') != std::string::npos) return false;
  auto wide = utf16_from_utf8(text);
  if (!wide) return false;
  *out = std::move(*wide);
  return true;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) text = utf8_from_utf16(std::wstring_view(buffer, n));
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error";
  return text + " (error " + std::to_string(code) + ")";
}

// ---- command line and program path ----

// One argument after the program name, written so that the C runtime's parser (and
// CommandLineToArgvW) reads it back unchanged: quoted when empty or holding white space or a
// quote; backslashes are doubled only where a quote follows them.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

// The program name is read differently (up to the next quote, backslashes as they are), so
// it is always quoted and may hold no quote, which no Windows file name does either.
bool build_command_line(const std::vector<std::string>& argv, std::wstring* line, std::string* error) {
  line->clear();
  for (size_t i = 0; i < argv.size(); ++i) {
    std::wstring wide;
    if (!widen(argv[i], &wide)) {
      *error = "argument " + std::to_string(i) + " is not valid UTF-8 or holds a null character";
      return false;
    }
    if (i == 0) {
      if (wide.find(L'"') != std::wstring::npos) {
        *error = "the program path holds a double quote";
        return false;
      }
      *line += L'"' + wide + L'"';
    } else {
      *line += L' ';
      append_argument(*line, wide);
    }
  }
  if (line->size() >= MAX_COMMAND_LINE) {
    *error = "the command line is longer than Windows allows (32,766 characters)";
    return false;
  }
  return true;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool has_directory_part(const std::wstring& path) { return path.find_first_of(L"\\/:") != std::wstring::npos; }

bool is_absolute(const std::wstring& path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;  // UNC, \\?\ paths
  return path.size() >= 3 && path[1] == L':' && is_separator(path[2]);
}

bool is_file(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring extension_of(const std::wstring& path) {
  size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos) return {};
  size_t separator = path.find_last_of(L"\\/:");
  if (separator != std::wstring::npos && separator > dot) return {};
  return path.substr(dot);
}

// Batch files run through cmd.exe, whose own parsing of the command line no quoting makes safe.
bool is_batch(const std::wstring& path) {
  std::wstring ext = extension_of(path);
  return ::_wcsicmp(ext.c_str(), L".bat") == 0 || ::_wcsicmp(ext.c_str(), L".cmd") == 0;
}

std::wstring environment_variable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::vector<std::wstring> split_list(const std::wstring& list) {
  std::vector<std::wstring> items;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring item = list.substr(start, end - start);
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

std::wstring joined(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || is_separator(dir.back())) return dir + name;
  return dir + L'\\' + name;
}

// The file CreateProcessW is to start. With search_path a bare name is looked up in the
// directories of PATH, as given or with each extension of PATHEXT (batch files left out);
// otherwise a relative path counts from working_dir (as it does on POSIX, where the child
// changes directory before it runs the program), and a path without an extension that names
// no file gets ".exe".
bool resolve_program(const std::string& program, const std::string& working_dir, bool search_path, std::wstring* out,
                     std::string* error) {
  std::wstring name, dir;
  if (!widen(program, &name)) {
    *error = "the program path is not valid UTF-8";
    return false;
  }
  if (!widen(working_dir, &dir)) {
    *error = "the working directory is not valid UTF-8";
    return false;
  }
  if (search_path && !has_directory_part(name)) {
    std::vector<std::wstring> extensions;
    if (!extension_of(name).empty()) extensions.emplace_back();
    std::wstring pathext = environment_variable(L"PATHEXT");
    if (pathext.empty()) pathext = L".COM;.EXE";
    for (const auto& ext : split_list(pathext)) {
      if (!is_batch(ext)) extensions.push_back(ext);
    }
    for (const auto& directory : split_list(environment_variable(L"PATH"))) {
      for (const auto& ext : extensions) {
        std::wstring candidate = joined(directory, name + ext);
        if (is_file(candidate) && !is_batch(candidate)) {
          *out = candidate;
          return true;
        }
      }
    }
    *error = "not found on PATH";
    return false;
  }
  std::wstring path = (!is_absolute(name) && !dir.empty()) ? joined(dir, name) : name;
  if (!is_file(path) && extension_of(path).empty() && is_file(path + L".exe")) path += L".exe";
  if (is_batch(path)) {
    *error = "batch files are not started (they would run through cmd.exe)";
    return false;
  }
  *out = path;
  return true;
}

// ---- handles for the child ----

// Handles for the child are opened not inheritable; start_process makes them so for the moment
// of the start alone.
HANDLE open_null(bool for_writing) {
  HANDLE h = ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

bool make_pipe(bool child_reads, HANDLE* ours, HANDLE* childs) {
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, PIPE_BUFFER_BYTES)) return false;
  *ours = child_reads ? write : read;
  *childs = child_reads ? read : write;
  return true;
}

struct StartRequest {
  std::wstring program, command_line, working_dir;
  HANDLE std_in = nullptr, std_out = nullptr, std_err = nullptr;  // all three or none
  DWORD flags = 0;
};

// CreateProcessW with exactly the three standard handles inherited (when given). They are
// inheritable only during the call (a program that starts a child inheriting every
// inheritable handle at that moment, not through this layer, could still catch them), and
// the explicit list keeps them from children that other threads start through this layer.
bool start_process(StartRequest& req, PROCESS_INFORMATION* info, DWORD* error) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<char> attribute_buffer;
  std::vector<HANDLE> inherited;
  const bool with_handles = req.std_in != nullptr;
  if (with_handles) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = req.std_in;
    startup.StartupInfo.hStdOutput = req.std_out;
    startup.StartupInfo.hStdError = req.std_err;
    for (HANDLE h : {req.std_in, req.std_out, req.std_err}) {
      if (std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
      if (!::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        *error = ::GetLastError();
        for (HANDLE made : inherited) ::SetHandleInformation(made, HANDLE_FLAG_INHERIT, 0);
        return false;
      }
      inherited.push_back(h);
    }
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_buffer.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      *error = ::GetLastError();
      for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
      return false;
    }
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      *error = ::GetLastError();
      ::DeleteProcThreadAttributeList(list);
      for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
      return false;
    }
    startup.lpAttributeList = list;
  }
  std::vector<wchar_t> command_line(req.command_line.begin(), req.command_line.end());
  command_line.push_back(L'\0');
  BOOL ok = ::CreateProcessW(req.program.c_str(), command_line.data(), nullptr, nullptr, with_handles ? TRUE : FALSE,
                             req.flags | CREATE_UNICODE_ENVIRONMENT | (with_handles ? EXTENDED_STARTUPINFO_PRESENT : 0),
                             nullptr, req.working_dir.empty() ? nullptr : req.working_dir.c_str(), &startup.StartupInfo,
                             info);
  if (!ok) *error = ::GetLastError();
  if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return ok != FALSE;
}

HANDLE create_kill_on_close_job() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    close_handle(job);
  }
  return job;
}

// Ends a thread blocked in a synchronous ReadFile or WriteFile: cancels its I/O until it has
// returned (a cancel that comes before the call is lost, hence the loop). False if the thread
// is still there after `seconds`.
bool end_io_thread(HANDLE thread, double seconds) {
  const double deadline = deadline_after(seconds);
  while (::WaitForSingleObject(thread, 0) != WAIT_OBJECT_0) {
    ::CancelSynchronousIo(thread);
    if (::WaitForSingleObject(thread, 10) == WAIT_OBJECT_0) break;
    if (remaining_ms(deadline) == 0) return false;
  }
  return true;
}

}  // namespace

// ---- the child's handles and I/O threads ----

struct ChildProcess::Native {
  // One pipe from the child, read by a thread of its own.
  struct Stream {
    Native* owner = nullptr;
    HANDLE read = nullptr;
    HANDLE thread = nullptr;
    std::atomic<bool> quit{false};
    std::string incoming;  // guarded by owner->mutex
    bool ended = false;    // guarded: the reader has seen the end of the stream (or an error)
    bool open = false;     // the waiting thread's view: not everything taken yet
  };

  HANDLE process = nullptr;
  HANDLE job = nullptr;         // nullptr when the child could not be put in a job of its own
  HANDLE stop_event = nullptr;  // created by the first terminate(), kept until the child has ended
  HANDLE stdin_write = nullptr;
  HANDLE exit_wait = nullptr;  // RegisterWaitForSingleObject's, so the child's end wakes the waiter
  Stream out, err;

  // Set by write_stdin's writer thread.
  const char* write_data = nullptr;
  size_t write_size = 0;
  std::atomic<bool> write_quit{false};

  std::mutex mutex;  // guards the queues below, the streams' incoming/ended and exit_seen
  std::condition_variable cv;
  bool exit_seen = false;
  bool write_done = false, write_ok = false;

  static DWORD WINAPI read_thread(void* arg) {
    auto* stream = static_cast<Stream*>(arg);
    Native& native = *stream->owner;
    char buffer[65536];
    while (!stream->quit.load()) {
      DWORD n = 0;
      if (!::ReadFile(stream->read, buffer, sizeof buffer, &n, nullptr)) break;  // every writer gone, or cancelled
      if (n == 0) continue;
      std::lock_guard<std::mutex> lock(native.mutex);
      stream->incoming.append(buffer, n);
      native.cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(native.mutex);
    stream->ended = true;
    native.cv.notify_all();
    return 0;
  }

  static DWORD WINAPI write_thread(void* arg) {
    Native& native = *static_cast<Native*>(arg);
    size_t offset = 0;
    bool ok = true;
    while (offset < native.write_size && !native.write_quit.load()) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(native.write_size - offset, PIPE_BUFFER_BYTES));
      if (!::WriteFile(native.stdin_write, native.write_data + offset, chunk, &n, nullptr)) {
        ok = false;
        break;
      }
      offset += n;
    }
    std::lock_guard<std::mutex> lock(native.mutex);
    native.write_ok = ok && offset == native.write_size;
    native.write_done = true;
    native.cv.notify_all();
    return 0;
  }

  static void CALLBACK on_exit(void* arg, BOOLEAN) {
    Native& native = *static_cast<Native*>(arg);
    std::lock_guard<std::mutex> lock(native.mutex);
    native.exit_seen = true;
    native.cv.notify_all();
  }

  bool start_reader(Stream& stream, HANDLE read) {
    stream.owner = this;
    stream.read = read;
    stream.thread = ::CreateThread(nullptr, 0, read_thread, &stream, 0, nullptr);
    if (!stream.thread) return false;
    stream.open = true;
    return true;
  }

  // The stream has reached its end and everything in it has been taken.
  void finish_stream(Stream& stream) {
    if (stream.thread) ::WaitForSingleObject(stream.thread, INFINITE);
    close_handle(stream.thread);
    close_handle(stream.read);
    stream.open = false;
  }

  // False when a reader could not be stopped: its stream must then stay allocated.
  bool stop_stream(Stream& stream) {
    if (!stream.thread) {
      close_handle(stream.read);
      return true;
    }
    stream.quit.store(true);
    if (!end_io_thread(stream.thread, 5.0)) return false;
    close_handle(stream.thread);
    close_handle(stream.read);
    stream.open = false;
    return true;
  }
};

std::unique_ptr<ChildProcess> ChildProcess::spawn(const ProcessOptions& options, std::string* error) {
  auto fail = [&](const std::string& message) -> std::unique_ptr<ChildProcess> {
    if (error) *error = message;
    return nullptr;
  };
  if (options.argv.empty() || options.argv[0].empty()) return fail("empty argument vector");
  const std::string& program_name = options.argv[0];
  StartRequest req;
  std::string problem;
  if (!build_command_line(options.argv, &req.command_line, &problem) ||
      !resolve_program(program_name, options.working_dir, options.search_path, &req.program, &problem) ||
      !widen(options.working_dir, &req.working_dir)) {
    return fail("cannot start " + program_name + ": " + (problem.empty() ? "bad working directory" : problem));
  }

  HANDLE in_ours = nullptr, out_ours = nullptr, err_ours = nullptr;
  auto close_all = [&] {
    for (HANDLE* h : {&in_ours, &out_ours, &err_ours, &req.std_in, &req.std_out, &req.std_err}) close_handle(*h);
  };
  bool ok = options.pipe_stdin ? make_pipe(true, &in_ours, &req.std_in) : (req.std_in = open_null(false)) != nullptr;
  if (ok && options.capture_output) {
    ok = make_pipe(false, &out_ours, &req.std_out) && make_pipe(false, &err_ours, &req.std_err);
  } else if (ok) {
    ok = (req.std_out = open_null(true)) != nullptr && (req.std_err = open_null(true)) != nullptr;
  }
  if (!ok) {
    DWORD e = ::GetLastError();
    close_all();
    return fail("cannot create pipes: " + error_text(e));
  }
  HANDLE job = create_kill_on_close_job();
  if (!job) {
    DWORD e = ::GetLastError();
    close_all();
    return fail("cannot start " + program_name + ": no job object: " + error_text(e));
  }
  req.flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (options.new_session ? CREATE_NEW_PROCESS_GROUP : 0);

  ChildRegistry& reg = registry();
  // Spawning under the registry lock closes the gap in which a child started during the
  // stop could miss the sweep, and keeps two spawns from sharing the inheritable moment.
  std::unique_lock<std::mutex> registry_lock(reg.mutex);
  if (reg.closed) {
    close_all();
    close_handle(job);
    return fail("cannot start " + program_name + ": the planner is stopping");
  }
  PROCESS_INFORMATION info{};
  DWORD start_error = 0;
  if (!start_process(req, &info, &start_error)) {
    close_all();
    close_handle(job);
    return fail("cannot start " + program_name + ": " + error_text(start_error));
  }
  // In its job before it runs a single instruction, so whatever it starts is in there too. A
  // planner that is itself in a job that forbids nesting cannot do that (Windows 7): the child
  // then runs alone and kill() ends the child only.
  if (!::AssignProcessToJobObject(job, info.hProcess)) close_handle(job);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->native_ = std::make_unique<Native>();
  Native& native = *child->native_;
  native.process = info.hProcess;
  native.job = job;
  child->pid_ = static_cast<pid_t>(info.dwProcessId);
  child->new_session_ = options.new_session;
  child->kill_group_on_exit_ = options.kill_group_on_exit;
  child->out_lines_.observer = options.on_stdout_line;
  child->err_lines_.observer = options.on_stderr_line;
  for (HANDLE* h : {&req.std_in, &req.std_out, &req.std_err}) close_handle(*h);
  native.stdin_write = in_ours;
  in_ours = nullptr;
  bool threads_ok = true;
  if (out_ours) threads_ok = native.start_reader(native.out, out_ours) && native.start_reader(native.err, err_ours);
  if (!threads_ok) {
    ::TerminateProcess(info.hProcess, KILLED_EXIT_CODE);
    ::CloseHandle(info.hThread);
    if (!native.out.read) close_handle(out_ours);
    if (!native.err.read) close_handle(err_ours);
    child->reaped_ = true;   // ended before it ran; the destructor closes the rest
    registry_lock.unlock();  // which it does under the registry's lock
    child.reset();
    return fail("cannot start " + program_name + ": no thread for its output");
  }
  if (!::RegisterWaitForSingleObject(&native.exit_wait, native.process, Native::on_exit, &native, INFINITE,
                                     WT_EXECUTEONLYONCE)) {
    native.exit_wait = nullptr;  // the waits fall back to short slices
  }
  child->started_at_ = now_seconds();
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  reg.children.insert(child.get());
  return child;
}

ChildProcess::~ChildProcess() {
  {
    ChildRegistry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.children.erase(this);
  }
  if (!native_) return;
  Native& native = *native_;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!reaped_) {
      end_locked(new_session_);
      poll_exit_locked(true);
    }
  }
  close_handle(native.stdin_write);
  if (native.exit_wait) ::UnregisterWaitEx(native.exit_wait, INVALID_HANDLE_VALUE);  // waits for a running callback
  bool readers_stopped = native.stop_stream(native.out);
  readers_stopped = native.stop_stream(native.err) && readers_stopped;
  if (native.job) {
    if (!kill_group_on_exit_) {
      // What the leader left behind may go on living: closing the job must not end it.
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      ::SetInformationJobObject(native.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    close_handle(native.job);
  }
  close_handle(native.stop_event);
  close_handle(native.process);
  // A reader stuck in a pipe that a stranger holds open keeps its stream; leak it rather than
  // free memory a live thread writes to.
  if (!readers_stopped) (void)native_.release();
}

bool ChildProcess::stdout_closed() const { return !native_->out.open; }

bool ChildProcess::poll_exit_locked(bool block) {
  if (reaped_) return true;
  Native& native = *native_;
  DWORD rc = ::WaitForSingleObject(native.process, block ? INFINITE : 0);
  if (rc == WAIT_TIMEOUT) return false;
  DWORD code = 0;
  if (rc == WAIT_OBJECT_0 && ::GetExitCodeProcess(native.process, &code)) exit_code_ = static_cast<int>(code);
  if (new_session_ && kill_group_on_exit_ && native.job) ::TerminateJobObject(native.job, KILLED_EXIT_CODE);
  close_handle(native.stop_event);
  reaped_ = true;
  ended_at_ = now_seconds();
  return true;
}

void ChildProcess::end_locked(bool whole_tree) {
  if (reaped_) return;
  Native& native = *native_;
  if (whole_tree && native.job) {
    ::TerminateJobObject(native.job, KILLED_EXIT_CODE);
  } else {
    ::TerminateProcess(native.process, KILLED_EXIT_CODE);
  }
}

void ChildProcess::terminate() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (reaped_) return;
  Native& native = *native_;
  if (!native.stop_event) {
    std::wstring name = L"Local\\circuva-stop-" + std::to_wstring(static_cast<unsigned long>(pid_));
    native.stop_event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  }
  if (native.stop_event) ::SetEvent(native.stop_event);
}

void ChildProcess::kill() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  end_locked(new_session_);
}

bool ChildProcess::exited() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return const_cast<ChildProcess*>(this)->poll_exit_locked(false);
}

std::optional<int> ChildProcess::exit_code() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return exit_code_;
}

std::optional<int> ChildProcess::term_signal() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return term_signal_;
}

double ChildProcess::elapsed_seconds() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return (reaped_ ? ended_at_ : now_seconds()) - started_at_;
}

void ChildProcess::drain_available() { pump(0, false); }

void ChildProcess::pump(int timeout_ms, bool want_stdin_write) {
  Native& native = *native_;
  bool watching_exit = false;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    watching_exit = !reaped_;
  }
  // Without an exit wait (it could not be registered) the child's end is seen in short slices.
  if (watching_exit && !native.exit_wait && (timeout_ms < 0 || timeout_ms > 10)) timeout_ms = 10;
  std::string out_chunk, err_chunk;
  bool out_ended = false, err_ended = false;
  {
    std::unique_lock<std::mutex> lock(native.mutex);
    auto ready = [&] {
      return (native.out.open && (!native.out.incoming.empty() || native.out.ended)) ||
             (native.err.open && (!native.err.incoming.empty() || native.err.ended)) ||
             (watching_exit && native.exit_seen) || (want_stdin_write && native.write_done);
    };
    if (timeout_ms < 0) {
      native.cv.wait(lock, ready);
    } else if (timeout_ms > 0) {
      native.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
    if (native.out.open) {
      out_chunk.swap(native.out.incoming);
      out_ended = native.out.ended;
    }
    if (native.err.open) {
      err_chunk.swap(native.err.incoming);
      err_ended = native.err.ended;
    }
  }
  if (!out_chunk.empty()) {
    out_.append(out_chunk);
    out_lines_.feed(out_chunk.data(), out_chunk.size());
  }
  if (!err_chunk.empty()) {
    err_.append(err_chunk);
    err_lines_.feed(err_chunk.data(), err_chunk.size());
  }
  if (out_ended) native.finish_stream(native.out);
  if (err_ended) native.finish_stream(native.err);
}

bool ChildProcess::wait_for(double timeout_seconds) {
  Native& native = *native_;
  double deadline = deadline_after(timeout_seconds);
  for (;;) {
    bool done;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      done = poll_exit_locked(false);
    }
    if (done) {
      // The pipes' readers may still be behind the child. Once the child (and with
      // kill_group_on_exit its job) has ended, the pipes reach their end at once; a pipe held
      // open by a process outside the job is left alone as soon as it has gone quiet.
      const double settle_deadline = deadline_after(SETTLE_SECONDS);
      while ((native.out.open || native.err.open) && remaining_ms(settle_deadline) > 0) {
        size_t before = out_.size() + err_.size();
        int open_before = native.out.open + native.err.open;
        pump(20, false);
        if (out_.size() + err_.size() != before || native.out.open + native.err.open != open_before) continue;
        bool pending_bytes = false;
        for (Native::Stream* stream : {&native.out, &native.err}) {
          DWORD available = 0;
          if (stream->open && ::PeekNamedPipe(stream->read, nullptr, 0, nullptr, &available, nullptr) &&
              available > 0) {
            pending_bytes = true;
          }
        }
        if (!pending_bytes) break;
      }
      return true;
    }
    int ms = remaining_ms(deadline);
    if (ms == 0) return false;
    pump(ms, false);
  }
}

bool ChildProcess::write_stdin(std::string_view data, double timeout_seconds) {
  Native& native = *native_;
  if (!native.stdin_write) return false;
  double deadline = deadline_after(timeout_seconds);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (poll_exit_locked(false)) {
      close_handle(native.stdin_write);
      return false;
    }
  }
  if (data.empty()) return true;
  {
    std::lock_guard<std::mutex> lock(native.mutex);
    native.write_data = data.data();
    native.write_size = data.size();
    native.write_done = native.write_ok = false;
  }
  native.write_quit.store(false);
  HANDLE writer = ::CreateThread(nullptr, 0, Native::write_thread, &native, 0, nullptr);
  if (!writer) return false;
  // Output keeps being collected (and its observers fed) while the writer waits for room.
  for (;;) {
    bool finished, ok;
    {
      std::lock_guard<std::mutex> lock(native.mutex);
      finished = native.write_done;
      ok = native.write_ok;
    }
    if (finished) {
      ::WaitForSingleObject(writer, INFINITE);
      ::CloseHandle(writer);
      if (!ok) close_handle(native.stdin_write);
      return ok;
    }
    bool ended;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      ended = poll_exit_locked(false);
    }
    int ms = remaining_ms(deadline);
    if (ended || ms == 0) {
      native.write_quit.store(true);
      if (!end_io_thread(writer, 5.0)) {
        // The write cannot be called back: closing our end makes it fail.
        close_handle(native.stdin_write);
        ::WaitForSingleObject(writer, INFINITE);
      }
      ::CloseHandle(writer);
      if (ended) close_handle(native.stdin_write);
      return false;
    }
    pump(ms, true);
  }
}

void ChildProcess::close_stdin() { close_handle(native_->stdin_write); }

std::optional<std::string> ChildProcess::read_stdout_line(double timeout_seconds) {
  Native& native = *native_;
  double deadline = deadline_after(timeout_seconds);
  size_t scanned = 0;
  for (;;) {
    size_t newline = out_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line = out_.substr(0, newline);
      out_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = out_.size();
    if (!native.out.open) {
      if (out_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(out_);
      return rest;
    }
    {
      // Seeing the end also ends what is left of the job, which closes the pipe; a stray
      // process outside it that holds the pipe gets until the deadline.
      std::lock_guard<std::mutex> lock(state_mutex_);
      poll_exit_locked(false);
    }
    int ms = remaining_ms(deadline);
    if (ms == 0) {
      drain_available();
      if (out_.find('\n', scanned) != std::string::npos || !native.out.open) continue;
      return std::nullopt;
    }
    pump(ms, false);
  }
}

bool spawn_detached(const std::vector<std::string>& argv, bool search_path) {
  if (argv.empty() || argv[0].empty()) return false;
  StartRequest req;
  std::string problem;
  if (!build_command_line(argv, &req.command_line, &problem) ||
      !resolve_program(argv[0], std::string(), search_path, &req.program, &problem)) {
    return false;
  }
  // No console, no inherited handle, and out of any job the planner runs in where that job
  // allows it: the browser it opens must outlive the planner.
  req.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION info{};
  DWORD start_error = 0;
  bool started = start_process(req, &info, &start_error);
  if (!started && start_error == ERROR_ACCESS_DENIED) {
    req.flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    started = start_process(req, &info, &start_error);
  }
  if (!started) return false;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

}  // namespace circuva
