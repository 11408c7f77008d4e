/*
 * Builds a seccomp filter from one table of calls, loads it in a forked child and passes its
 * listener descriptor back over a Unix socket. The table serves twice: add_rules turns it into
 * filter rules, and find_rule maps a notified call's architecture and number back to its entry.
 * GuardFilter's constructor does the libseccomp work and keeps the plain BPF program, so it runs
 * before the fork; the child then calls install and send_report, while the other end waits in
 * receive_report.
 */
#include "holdfile/guard/filter_linux.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace holdfile {
namespace {

// The columns after the call are dirfd, path, dirfd2, path2, follow, flags, empty_path and
// pass_o_path, the numbers being argument indexes. renameat's 0, 1, 2, 3 puts the old name in
// arguments 0 and 1 and the replaced one in 2 and 3. openat2 has no flags index because its flags
// lie behind a pointer, which a seccomp filter cannot read.
constexpr Rule rules[] = {
    {"open", Call::open, -1, 0, -1, -1, Follow::unless_o_nofollow, 1, false, true},
    {"openat", Call::open, 0, 1, -1, -1, Follow::unless_o_nofollow, 2, false, true},
    {"openat2", Call::open, 0, 1, -1, -1, Follow::open_how, -1, false, false},
    {"creat", Call::open, -1, 0, -1, -1, Follow::always, -1, false, false},
    {"open_by_handle_at", Call::open, 0, -1, -1, -1, Follow::by_handle, 2, false, true},
    {"execve", Call::exec, -1, 0, -1, -1, Follow::always, -1, false, false},
    {"execveat", Call::exec, 0, 1, -1, -1, Follow::unless_at_nofollow, 4, true, false},
    {"rename", Call::rename, -1, 0, -1, 1, Follow::never, -1, false, false},
    {"renameat", Call::rename, 0, 1, 2, 3, Follow::never, -1, false, false},
    {"renameat2", Call::rename, 0, 1, 2, 3, Follow::never, -1, false, false},
    {"unlink", Call::unlink, -1, 0, -1, -1, Follow::never, -1, false, false},
    {"unlinkat", Call::unlink, 0, 1, -1, -1, Follow::never, -1, false, false},
    {"link", Call::link, -1, 0, -1, -1, Follow::never, -1, false, false},
    {"linkat", Call::link, 0, 1, -1, -1, Follow::if_at_follow, 4, true, false},
    {"truncate", Call::truncate, -1, 0, -1, -1, Follow::always, -1, false, false},
    {"truncate64", Call::truncate, -1, 0, -1, -1, Follow::always, -1, false, false},
};

// The 64-bit calls and the 32-bit (i386) ones; x32 is refused by the filter.
constexpr uint32_t architectures[] = {SCMP_ARCH_X86_64, SCMP_ARCH_X86};
constexpr int max_call_number = 1024;

// The rules by architecture and call number, resolved by libseccomp once.
struct RuleTable {
  // A name without a real number on an architecture resolves to a negative value and leaves no
  // entry: truncate64 gets one on i386 but not on x86-64.
  RuleTable() {
    for (std::size_t a = 0; a < std::size(architectures); ++a) {
      by_number[a].fill(nullptr);
      for (const Rule& rule : rules) {
        const int number = seccomp_syscall_resolve_name_arch(architectures[a], rule.name);
        if (number >= 0 && number < max_call_number)
          by_number[a][static_cast<std::size_t>(number)] = &rule;
      }
    }
  }
  std::array<std::array<const Rule*, max_call_number>, std::size(architectures)> by_number{};
};

// The rules as libseccomp's filter context; returns 0 or -errno.
int add_rules(scmp_filter_ctx context) {
  // Calls of an architecture the filter does not know (x32) fail as on a
  // kernel built without it.
  int result = seccomp_attr_set(context, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
  // The context starts with the native architecture only, and libseccomp applies a rule just to
  // the architectures present when it is added, so i386 has to come before the loop. EEXIST means
  // it was there already.
  if (result == 0) result = seccomp_arch_add(context, SCMP_ARCH_X86);
  if (result == -EEXIST) result = 0;
  for (const Rule& rule : rules) {
    if (result != 0) break;
    const int number = seccomp_syscall_resolve_name(rule.name);
    if (number == __NR_SCMP_ERROR) continue;
    // With pass_o_path the call is handed over only if its flags argument ANDed with O_PATH gives
    // 0; for openat that is argument 2. With O_PATH set no rule matches and the default, allow,
    // applies.
    if (rule.pass_o_path) {
      // Spelt out: SCMP_CMP is a compound literal, which C++ does not have.
      const scmp_arg_cmp without_o_path{static_cast<unsigned>(rule.flags), SCMP_CMP_MASKED_EQ,
                                        O_PATH, 0};
      result = seccomp_rule_add_array(context, SCMP_ACT_NOTIFY, number, 1, &without_o_path);
    } else {
      result = seccomp_rule_add(context, SCMP_ACT_NOTIFY, number, 0);
    }
  }
  // io_uring's opens would not pass the filter: fail it as container
  // profiles do, so programs fall back to ordinary calls.
  if (result == 0)
    result = seccomp_rule_add(context, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(io_uring_setup), 0);
  return result;
}

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::open: return "open";
    case Call::exec: return "exec";
    case Call::rename: return "rename";
    case Call::unlink: return "unlink";
    case Call::link: return "link";
    case Call::truncate: return "truncate";
  }
  return "?";
}

const char* call_article(Call call) {
  switch (call) {
    case Call::open:
    case Call::exec:
    case Call::unlink: return "an";
    default: return "a";
  }
}

const Rule* find_rule(uint32_t arch, int number) {
  // Built on the first call and shared afterwards; its entries point into the static rules, so a
  // returned pointer stays valid.
  static const RuleTable table;
  if (number < 0 || number >= max_call_number) return nullptr;
  for (std::size_t a = 0; a < std::size(architectures); ++a) {
    if (architectures[a] == arch) return table.by_number[a][static_cast<std::size_t>(number)];
  }
  return nullptr;
}

GuardFilter::GuardFilter() {
  (void)find_rule(0, 0);        // the table is built here, not in the answering
  if (seccomp_api_get() < 5) {  // no SCMP_ACT_NOTIFY
    error_ = ENOSYS;
    return;
  }
  scmp_filter_ctx context = seccomp_init(SCMP_ACT_ALLOW);
  if (context == nullptr) {
    error_ = ENOMEM;
    return;
  }
  // The program is taken out of libseccomp and loaded by the child itself,
  // which then gets the kernel's own reason when the load fails.
  int result = add_rules(context);
  const int memory = result == 0 ? memfd_create("guard-filter", MFD_CLOEXEC) : -1;
  // errno is taken at once, before seccomp_release can change it.
  if (result == 0 && memory < 0) result = -errno;
  if (result == 0) result = seccomp_export_bpf(context, memory);
  seccomp_release(context);
  if (result == 0) {
    // Seeking to the end gives the length in bytes, and 80 bytes make 10 instructions of 8. pread
    // names its own offset, so the position need not be put back.
    const off_t size = lseek(memory, 0, SEEK_END);
    program_.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    const auto bytes = static_cast<ssize_t>(program_.size() * sizeof(sock_filter));
    if (size <= 0 || pread(memory, program_.data(), static_cast<std::size_t>(bytes), 0) != bytes)
      result = -EIO;
  }
  if (memory >= 0) close(memory);
  error_ = -result;
}

int GuardFilter::install() const {
  if (error_ != 0) {
    errno = error_;
    return -1;
  }
  // The kernel lets a process without CAP_SYS_ADMIN load a filter only with this bit set; it
  // cannot be cleared and lasts through execve.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog program{};
  program.len = static_cast<unsigned short>(program_.size());
  program.filter = const_cast<sock_filter*>(program_.data());
  // On success this returns the new listener instead of 0. The filter binds the child from here
  // on, so an open before the listener is handed over would wait with nobody to answer;
  // send_report needs only sendmsg, which no rule names.
  return static_cast<int>(
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

bool send_report(int socket, int error, int listener) {
  iovec data{&error, sizeof error};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (listener >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // cmsg_len covers header and descriptor without the tail padding that msg_controllen includes:
    // 20 against 24 bytes on x86-64.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
  }
  return sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof error);
}

int receive_report(int socket, int& error) {
  error = 0;
  iovec data{&error, sizeof error};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got == -1 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof error)) {
    error = got == -1 ? errno : 0;
    return -1;
  }
  int listener = -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
    std::memcpy(&listener, CMSG_DATA(header), sizeof listener);
  return error == 0 ? listener : -1;
}

}  // namespace holdfile
