// A test fixture with one small file in a fresh directory, for the tests of
// fileaccess::sopen on every platform.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fileaccess/exclusive_open.h"
#include "temp_dir.h"

namespace fileaccess {

// The request the viewer makes: read-only, deny read and write.
inline int sopen_held(const std::string& path) {
  return sopen(path.c_str(), open_read_only, share_deny_read_write, permission_read);
}

class ExclusiveOpenTest : public ::testing::Test {
 protected:
  void SetUp() override { dir.write("f.txt", "contents\n"); }
  std::string path() const { return dir.file("f.txt"); }
  TempDir dir;
};

}  // namespace fileaccess
