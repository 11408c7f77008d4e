#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "holdfile/command.h"

namespace holdfile {
namespace {

std::wstring widen(const std::string& text) {
  // Narrow arguments mean the ANSI code page here, as they do to the C runtime.
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
  wide.pop_back();  // the terminating NUL
  return wide;
}

std::string system_message(DWORD error) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message;
}

}  // namespace

int run_command(const std::vector<std::string>& command, const HeldFiles& /*files*/) {
  std::string line;
  for (const auto& arg : command) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(arg);
  }
  std::wstring wide = widen(line);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The command shares our console and standard streams. The held files'
  // handles are not inheritable, so it cannot let go of them for us.
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    const DWORD error = GetLastError();
    (void)std::fprintf(stderr, "holdfile: %s: %s\n", command.front().c_str(),
                       system_message(error).c_str());
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 127 : 126;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

void wait_for_let_go(const HeldFiles& /*files*/) {
  // Ctrl+C ends the process as it is, and the system closes the files.
  char buffer[256];
  for (;;) {
    const int got = _read(0, buffer, sizeof buffer);
    if (got <= 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) return;
  }
}

bool is_writable_descriptor(int fd) {
  return _get_osfhandle(fd) != reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
}

void signal_ready(int fd) {
  static constexpr char line[] = "ready\n";
  (void)_write(fd, line, sizeof line - 1);
  _close(fd);
}

bool error_is_terminal() { return _isatty(2) != 0; }

}  // namespace holdfile
