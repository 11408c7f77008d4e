/*
 * Starts and watches the child with CreateProcessA and three anonymous pipes. spawn lets the child
 * inherit one end of each pipe and keeps the other; collect peeks at the two output pipes in turn
 * and closes each when its far end is gone. A null handle marks a closed stream, and ended lets
 * reap answer again without asking the system.
 */
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "child_process_platform.h"
#include "holdfile/command.h"

struct Process::Child {
  HANDLE process = nullptr;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  bool ended = false;
};

namespace {

void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(GetLastError()));
}

// Setting null makes a second close harmless and lets collect skip the stream.
void close_handle(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

// A pipe whose `child_end` the child inherits; the other end stays ours.
void make_pipe(HANDLE& ours, HANDLE& child_end, bool child_reads) {
  // TRUE makes both ends inheritable at first; our own end loses that again below.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  check(CreatePipe(&read_end, &write_end, &inherit, 0) != 0, "CreatePipe");
  ours = child_reads ? write_end : read_end;
  child_end = child_reads ? read_end : write_end;
  // A child that inherited the write end of its own input would hold it open itself and never see
  // end of file after close_input.
  check(SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != 0, "SetHandleInformation");
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    // Windows takes one string instead of an argument array, so each argument is quoted before the
    // spaces join them.
    line += holdfile::quote_windows_argument(arg);
  }
  return line;
}

}  // namespace

void Process::ChildDeleter::operator()(Child* child) const { delete child; }

namespace child {

Process::ChildPtr spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                        Process::Input input, const std::filesystem::path& stdout_file,
                        bool stdout_writable) {
  Process::ChildPtr child(new Process::Child);
  HANDLE child_in = nullptr;
  HANDLE child_out = nullptr;
  HANDLE child_err = nullptr;
  make_pipe(child->in, child_in, true);
  make_pipe(child->out, child_out, false);
  make_pipe(child->err, child_err, false);
  if (!stdout_file.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Closing the pipe's only write end makes collect find the output pipe broken and close it, so
    // only standard error is left to gather.
    CloseHandle(child_out);
    // The handle must be inheritable to serve as the child's standard output, and OPEN_EXISTING
    // means the file has to be there already.
    child_out =
        CreateFileW(stdout_file.c_str(), stdout_writable ? GENERIC_WRITE : GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    check(child_out != INVALID_HANDLE_VALUE, "CreateFileW");
  }

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input == Process::Input::pipe ? child_in : nullptr;
  startup.hStdOutput = child_out;
  startup.hStdError = child_err;
  PROCESS_INFORMATION info{};
  std::string line = command_line(argv);
  const std::string where = dir.string();
  // Inheritance is switched on by the TRUE argument; without it the handles in startup would mean
  // nothing to the child. The command line must be a writable buffer, hence the named string.
  const BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      where.c_str(), &startup, &info);
  // Closed whether or not the start worked. A write end left open here would keep the pipe from
  // ever looking broken to collect.
  CloseHandle(child_in);
  CloseHandle(child_out);
  CloseHandle(child_err);
  check(started != 0, "CreateProcessA");
  // Only the process handle is kept, for waiting, the exit code and terminate; release closes it.
  CloseHandle(info.hThread);
  child->process = info.hProcess;
  return child;
}

void release(Process::Child& child) {
  close_handle(child.in);
  close_handle(child.out);
  close_handle(child.err);
  close_handle(child.process);
}

void send(Process::Child& child, std::string_view text) {
  DWORD written = 0;
  check(WriteFile(child.in, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
            written == text.size(),
        "WriteFile");
}

void close_input(Process::Child& child) { close_handle(child.in); }

// The exit code then reads 137, and signal stays 0, since reap sets only exit_code on this
// platform.
void terminate(Process::Child& child) { TerminateProcess(child.process, 137); }

// Anonymous pipes cannot be waited on together, so this polls them.
bool collect(Process::Child& child, std::chrono::milliseconds timeout, Process::Result& result) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  HANDLE* pipes[2] = {&child.out, &child.err};
  std::string* sinks[2] = {&result.out, &result.err};
  for (;;) {
    bool open = false;
    bool got_any = false;
    for (int i = 0; i < 2; ++i) {
      if (*pipes[i] == nullptr) continue;
      DWORD ready = 0;
      // Peeking does not block, whereas ReadFile on an empty pipe would wait for the child and
      // overrun the timeout.
      if (PeekNamedPipe(*pipes[i], nullptr, 0, nullptr, &ready, nullptr) == 0) {
        close_handle(*pipes[i]);  // the child's end is closed
        continue;
      }
      open = true;
      if (ready == 0) continue;
      char buffer[4096];
      DWORD got = 0;
      // Asks for no more than is ready, so the read returns at once. With 5000 bytes ready, 4096
      // come now and 904 are left for the next call.
      if (ReadFile(*pipes[i], buffer, std::min<DWORD>(ready, sizeof buffer), &got, nullptr) != 0) {
        sinks[i]->append(buffer, got);
        got_any = true;
      }
    }
    if (!open) return false;
    // Returns as soon as a pass has read something; the full timeout is spent only when both
    // streams stay silent.
    if (got_any || std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(5ms);
  }
}

bool reap(Process::Child& child, bool wait, Process::Result& result) {
  if (child.ended) return true;
  if (WaitForSingleObject(child.process, wait ? INFINITE : 0) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  // Asked only after the wait has succeeded, because a running process would report STILL_ACTIVE
  // as its code.
  GetExitCodeProcess(child.process, &code);
  child.ended = true;
  result.exit_code = static_cast<int>(code);
  return true;
}

}  // namespace child
