// The resolution of a caller's names in the caller's own context: a forked
// child stands for the calling thread (its working directory, its
// descriptors, its root), and this process resolves for it, as the guard
// does, where the same names would reach other files.
#include "holdfile/guard/resolver_linux.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "forked_child.h"
#include "temp_dir.h"

namespace holdfile {
namespace {

constexpr int caller_dir_fd = 50;     // the caller's descriptor of the folder
constexpr int caller_target_fd = 51;  // the caller's O_PATH descriptor of the target

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("target", "t\n");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("sub/deeper").c_str(), 0755), 0);
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("absolute").c_str()), 0);
    ASSERT_EQ(symlink("nothing", dir.file("dangling").c_str()), 0);
    proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(proc, 0);
    // This process's own numbers lead elsewhere, so that a name resolved
    // here instead of in the caller reaches the wrong file.
    ASSERT_EQ(dup2(open(dir.file("sub").c_str(), O_PATH | O_CLOEXEC), caller_target_fd),
              caller_target_fd);
  }
  void TearDown() override {
    if (proc >= 0) close(proc);
    close(caller_target_fd);
  }

  // The caller: in sub, with the folder at fd 50 and the target at fd 51.
  ForkedChild caller() const {
    const std::string folder = dir.path().string();
    return ForkedChild([folder] {
      const int d = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const int t = open((folder + "/target").c_str(), O_PATH);
      return d >= 0 && t >= 0 && dup2(d, caller_dir_fd) == caller_dir_fd &&
             dup2(t, caller_target_fd) == caller_target_fd && chdir((folder + "/sub").c_str()) == 0;
    });
  }

  struct stat identity(const std::string& name, bool follow = true) const {
    struct stat status {};
    EXPECT_EQ(
        follow ? stat(dir.file(name).c_str(), &status) : lstat(dir.file(name).c_str(), &status), 0)
        << name;
    return status;
  }

  TempDir dir;
  int proc = -1;
};

int resolver_error_here(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? 0 : errno;
}

struct Case {
  int dirfd;
  bool follow;
  std::string path;
  const char* reaches;  // a name in the folder, or nullptr for `error`
  int error;
  bool reaches_link_itself;
};

TEST_F(ResolverTest, ANameReachesWhatItReachesForTheCaller) {
  const Case cases[] = {
      {AT_FDCWD, true, "../target", "target", 0, false},
      {AT_FDCWD, true, "deeper/../../target", "target", 0, false},
      {AT_FDCWD, true, "../link", "target", 0, false},
      {AT_FDCWD, false, "../link", "link", 0, true},
      {AT_FDCWD, true, "../absolute", "target", 0, false},
      {AT_FDCWD, true, "deeper", "sub/deeper", 0, false},
      {caller_dir_fd, true, "target", "target", 0, false},
      {caller_dir_fd, false, "link", "link", 0, true},
      {caller_dir_fd, true, "sub/../link", "target", 0, false},
      {AT_FDCWD, true, "/proc/self/fd/" + std::to_string(caller_target_fd), "target", 0, false},
      {AT_FDCWD, true, "/proc/thread-self/fd/" + std::to_string(caller_target_fd), "target", 0,
       false},
      {AT_FDCWD, true, "/dev/fd/" + std::to_string(caller_target_fd), "target", 0, false},
      {AT_FDCWD, true, dir.file("link"), "target", 0, false},
      {AT_FDCWD, false, dir.file("link"), "link", 0, true},
      {AT_FDCWD, true, dir.file("sub/../target"), "target", 0, false},
      {AT_FDCWD, true, dir.file("nothing"), nullptr, ENOENT, false},
      {AT_FDCWD, true, "nothing", nullptr, ENOENT, false},
      {caller_dir_fd, true, "nothing", nullptr, ENOENT, false},
      {AT_FDCWD, true, "../nothing", nullptr, ENOENT, false},
      {AT_FDCWD, true, "../dangling", nullptr, ENOENT, false},
      {AT_FDCWD, true, "../target/x", nullptr, ENOTDIR, false},
      {AT_FDCWD, true, std::string(300, 'n'), nullptr, ENAMETOOLONG, false},
      {AT_FDCWD, true, "../" + std::string(300, 'n'), nullptr, ENAMETOOLONG, false},
      {77, true, "target", nullptr, EBADF, false},
  };
  ForkedChild child = caller();
  ASSERT_TRUE(child.ready());
  // With the guard's own root known (the quick answers) and without.
  const OwnRoot own = open_own_root();
  ASSERT_GE(own.fd, 0);
  for (const Case& c : cases)
    for (const OwnRoot* root : {&own, static_cast<const OwnRoot*>(nullptr)}) {
      const Resolver resolver(proc, child.pid(), root);
      SCOPED_TRACE(std::to_string(c.dirfd) + " " + c.path + (c.follow ? "" : " (no follow)") +
                   (root != nullptr ? "" : " (the full resolution)"));
      const Reached reached = resolver.resolve(c.dirfd, c.path, c.follow, false);
      if (c.reaches == nullptr) {
        EXPECT_EQ(reached.error, c.error) << std::strerror(reached.error);
        EXPECT_FALSE(reached.ours);
        EXPECT_TRUE(call_would_fail(reached.error));
        continue;
      }
      ASSERT_EQ(reached.error, 0) << std::strerror(reached.error);
      const struct stat expected = identity(c.reaches, !c.reaches_link_itself);
      EXPECT_EQ(reached.device, expected.st_dev);
      EXPECT_EQ(reached.inode, expected.st_ino);
    }
  close(own.fd);
}

// A caller under another root meets its own "/" and "..", and an absolute
// link that leads nowhere there.
TEST_F(ResolverTest, ACallerUnderAnotherRootResolvesFromIt) {
  const std::string folder = dir.path().string();
  ForkedChild child([folder] { return chroot(folder.c_str()) == 0 && chdir("/sub") == 0; });
  if (!child.ready()) GTEST_SKIP() << "needs CAP_SYS_CHROOT";
  const OwnRoot own = open_own_root();  // not the caller's: never taken for it
  const Resolver resolver(proc, child.pid(), &own);
  for (const char* name : {"/target", "/../target", "../../target", "/sub/../link"}) {
    SCOPED_TRACE(name);
    const Reached reached = resolver.resolve(AT_FDCWD, name, true, false);
    ASSERT_EQ(reached.error, 0) << std::strerror(reached.error);
    EXPECT_EQ(reached.inode, identity("target").st_ino);
  }
  EXPECT_EQ(resolver.resolve(AT_FDCWD, "/absolute", true, false).error, ENOENT);
  if (own.fd >= 0) close(own.fd);
  // openat2's RESOLVE_IN_ROOT: a descriptor as the root of the name.
  ForkedChild plain = caller();
  ASSERT_TRUE(plain.ready());
  const Reached in_root =
      Resolver(proc, plain.pid()).resolve(caller_dir_fd, "/../link", true, true);
  ASSERT_EQ(in_root.error, 0);
  EXPECT_EQ(in_root.inode, identity("target").st_ino);
}

// A caller in a mount namespace of its own, with the same root folder:
// its absolute names cross its own mounts, not the guard's.
TEST_F(ResolverTest, ACallerWithMountsOfItsOwnResolvesThroughThem) {
  const std::string sub = dir.file("sub");
  ForkedChild child([sub] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("inner", sub.c_str(), "tmpfs", 0, nullptr) != 0)
      return false;
    const int fd = open((sub + "/inner").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    return fd >= 0 && close(fd) == 0;
  });
  if (!child.ready()) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a mount namespace";
  const OwnRoot own = open_own_root();
  const Reached reached =
      Resolver(proc, child.pid(), &own).resolve(AT_FDCWD, sub + "/inner", true, false);
  EXPECT_EQ(reached.error, 0) << std::strerror(reached.error);
  EXPECT_EQ(resolver_error_here(sub + "/inner"), ENOENT);
  if (own.fd >= 0) close(own.fd);
}

// A caller that is gone cannot be resolved for: the failure is the
// guard's, so the call is refused rather than let through, and no name
// reaches a file.
TEST_F(ResolverTest, AVanishedCallerIsTheGuardsFailure) {
  pid_t gone = 0;
  {
    ForkedChild child = caller();
    ASSERT_TRUE(child.ready());
    gone = child.pid();
  }
  const Reached reached = Resolver(proc, gone).resolve(AT_FDCWD, "../target", true, false);
  EXPECT_NE(reached.error, 0);
  EXPECT_TRUE(reached.ours);
  // One name in its working directory: found nowhere, as the caller has no
  // call left to answer.
  EXPECT_NE(Resolver(proc, gone).resolve(AT_FDCWD, "deeper", true, false).error, 0);
}

TEST_F(ResolverTest, AThreadBelongsToItsProcess) {
  pid_t group = 0;
  std::thread([&] {
    group = Resolver(proc, static_cast<pid_t>(syscall(SYS_gettid))).thread_group();
  }).join();
  EXPECT_EQ(group, getpid());
}

TEST_F(ResolverTest, ANameIsReadUpToItsEndOrTheMemorysEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages =
      static_cast<char*>(mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  ASSERT_EQ(munmap(pages + page, static_cast<std::size_t>(page)), 0);
  // A name that ends just before the unmapped page, and one that runs into it.
  std::memset(pages, 'a', static_cast<std::size_t>(page));
  pages[page - 1] = '\0';
  const auto address = [](const char* at) { return reinterpret_cast<std::uintptr_t>(at); };
  std::string path;
  EXPECT_EQ(read_path(getpid(), address(pages + page - 4), path), 0);
  EXPECT_EQ(path, "aaa");
  pages[page - 1] = 'a';
  EXPECT_EQ(read_path(getpid(), address(pages + page - 4), path), EFAULT);
  EXPECT_EQ(read_path(getpid(), 0, path), EFAULT);
  const std::string endless(PATH_MAX + 10, 'b');
  EXPECT_EQ(read_path(getpid(), address(endless.c_str()), path), ENAMETOOLONG);
  munmap(pages, static_cast<std::size_t>(page));
}

}  // namespace
}  // namespace holdfile
