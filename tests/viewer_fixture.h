// A fixture for black-box tests of the viewer: a fresh directory to run it
// in, its expected texts, and ways to start it and check the hold.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "program_copy.h"
#include "temp_dir.h"

// Standard output and standard error are text-mode streams on Windows.
#if defined(_WIN32)
inline const std::string newline = "\r\n";
#else
inline const std::string newline = "\n";
#endif

inline std::string lines(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) joined += text + newline;
  return joined;
}

inline const std::string in_use =
    lines({"", "File is being accessed by another application.", "Press enter."});
inline const std::string open_failed = lines({"", "sopen failed!!!", "Press enter."});

// What the viewer shows for these pieces: each on a line, then the prompt.
inline std::string shown(const std::vector<std::string>& pieces) {
  return lines(pieces) + lines({"", "", "Press enter to exit program."});
}

// The programs are built beside the tests. On Windows a path from the build
// system would be a host path, so the tests' own folder is used.
inline std::string program_path(const char* name) {
#if defined(_WIN32)
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(self).parent_path() / (std::string(name) + ".exe")).string();
#else
  return reachable_program(std::filesystem::path(PROGRAM_DIR) / name);
#endif
}

inline std::string viewer_path() { return program_path("holdview"); }

inline std::vector<std::string> viewer(std::vector<std::string> args = {}) {
  args.insert(args.begin(), viewer_path());
  return args;
}

class ViewerTest : public ::testing::Test {
 protected:
  void put(std::string_view bytes) const { dir.write("test01.cpp", bytes); }
  Process::Result run_viewer(std::string_view input = "") const {
    return run(viewer(), dir.path(), input);
  }

  // Starts a viewer and waits until it holds the file at its prompt.
  std::unique_ptr<Process> start_holding() const {
    auto holder = std::make_unique<Process>(viewer(), dir.path());
    EXPECT_TRUE(holder->wait_for_output("Press enter to exit program." + newline));
    return holder;
  }

  void expect_refused_as_in_use() const {
    const auto second = run_viewer();
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, in_use);
    EXPECT_EQ(second.exit_code, 1);
  }

  void expect_free() const {
    const auto next = run_viewer();
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.exit_code, 0);
  }

  TempDir dir;
};
