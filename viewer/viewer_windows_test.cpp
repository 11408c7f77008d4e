// The viewer's hold against other Windows programs: the system's sharing
// modes shut out every one of them, not only those that take part in a lock.
#include <gtest/gtest.h>

#include <string>

#include "viewer_fixture.h"

namespace {

TEST_F(ViewerTest, OtherProgramsCannotReadTheFileUntilEnter) {
  put("held contents\r\n");
  auto holder = start_holding();
  const auto refused = run({"cmd", "/c", "type", "test01.cpp"}, dir.path());
  EXPECT_EQ(refused.out.find("held contents"), std::string::npos);
  EXPECT_NE(refused.exit_code, 0);

  holder->send("\n");
  EXPECT_EQ(holder->finish().exit_code, 0);
  const auto after = run({"cmd", "/c", "type", "test01.cpp"}, dir.path());
  EXPECT_NE(after.out.find("held contents"), std::string::npos);
  EXPECT_EQ(after.exit_code, 0);
}

}  // namespace
