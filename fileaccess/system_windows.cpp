// Windows enforces sharing modes itself: a file opened with share mode 0 can
// be opened by no other handle, in any process, until it is closed. The
// handle is wrapped in a C runtime descriptor in binary mode; the text-mode
// translation is done above this layer, the same on every system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fileaccess/system.h"

namespace fileaccess::detail {
namespace {

// The system's error codes for a refused open, as errno values.
int errno_for(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:          // 5
    case ERROR_INVALID_ACCESS:         // 12
    case ERROR_CURRENT_DIRECTORY:      // 16
    case ERROR_SHARING_VIOLATION:      // 32
    case ERROR_LOCK_VIOLATION:         // 33
    case ERROR_NETWORK_ACCESS_DENIED:  // 65
      return EACCES;
    case ERROR_FILE_NOT_FOUND:  // 2
    case ERROR_PATH_NOT_FOUND:  // 3
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:  // 4
      return EMFILE;
    default: return EINVAL;
  }
}

std::wstring widen(const char* path) {
  // Narrow paths mean the ANSI code page here, as they do to the C runtime.
  const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), length);
  wide.pop_back();  // the terminating NUL
  return wide;
}

// The C runtime's read and write take an unsigned count that must fit an int.
unsigned chunk(std::size_t size) {
  return static_cast<unsigned>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size);
}

bool is_directory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

int open_held(const char* path, const OpenRequest& request, Refusal& why) {
  why = Refusal::other;
  const std::wstring wide = widen(path);
  if (wide.empty()) {
    errno = ENOENT;
    return -1;
  }
  DWORD access = 0;
  int runtime_flags = _O_BINARY | _O_NOINHERIT;
  switch (request.access) {
    case Access::read:
      access = GENERIC_READ;
      runtime_flags |= _O_RDONLY;
      break;
    case Access::write:
      access = GENERIC_WRITE;
      runtime_flags |= _O_WRONLY;
      break;
    case Access::read_write:
      access = GENERIC_READ | GENERIC_WRITE;
      runtime_flags |= _O_RDWR;
      break;
  }
  const DWORD share =
      request.exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD attributes =
      request.create && !request.create_writable ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = CreateFileW(wide.c_str(), access, share, nullptr,
                              request.create ? OPEN_ALWAYS : OPEN_EXISTING, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A directory is refused as "access denied"; it is not a file in use.
    errno = error == ERROR_ACCESS_DENIED && is_directory(wide) ? EISDIR : errno_for(error);
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) why = Refusal::in_use;
    return -1;
  }
  // Devices, consoles and pipes have no contents to hold.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    errno = EINVAL;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), runtime_flags);
  if (fd == -1) {
    CloseHandle(handle);
    errno = EMFILE;
    return -1;
  }
  why = Refusal::none;
  return fd;
}

ssize_t read_some(int fd, char* buffer, std::size_t size) { return _read(fd, buffer, chunk(size)); }

ssize_t write_some(int fd, const char* data, std::size_t size) {
  return _write(fd, data, chunk(size));
}

int close_descriptor(int fd) { return _close(fd); }

void seek_back(int fd, std::size_t bytes) {
  _lseeki64(fd, -static_cast<long long>(bytes), SEEK_CUR);
}

}  // namespace fileaccess::detail
