// Whether this process may take fanotify permission marks, for tests that
// skip where the kernel, a container or missing privilege does not allow it.
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

inline bool have_fanotify_permission_events() {
  const int group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (group < 0) return false;
  ::close(group);
  return true;
}

inline const char* const no_fanotify =
    "fanotify permission events are unavailable here (needs CAP_SYS_ADMIN and a kernel "
    "with CONFIG_FANOTIFY_ACCESS_PERMISSIONS)";
