// A hand-written /proc tree for one process, whose resident pages a test
// sets, so that a test can tell which reading an update carries.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/process/process_sampler.h"

namespace lorvik::testing {

// Owns a directory under the system's temporary path from construction to destruction.
class FakeProcessFiles {
 public:
  static constexpr int kPid = 4242;

  FakeProcessFiles() {
    // Process id and test name keep concurrent test processes apart. current_test_info() is null
    // outside a running test, so build this object inside one.
    root_ = std::filesystem::temp_directory_path() /
            ("lorvik-fakeproc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier, interrupted run may have left under the same name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / std::to_string(kPid));
    write("meminfo", "MemTotal:        2048 kB\n");
    write(std::to_string(kPid) + "/stat", std::to_string(kPid) + " (p) S 1 1 1 0 -1 0 0 0 0 0 1 1 0\n");
    set_pages(1);
  }
  ~FakeProcessFiles() { std::filesystem::remove_all(root_); }
  // A copy would delete the same directory a second time, under the other object.
  FakeProcessFiles(const FakeProcessFiles&) = delete;
  FakeProcessFiles& operator=(const FakeProcessFiles&) = delete;

  // The second field of statm is the resident page count.
  void set_pages(uint64_t pages) { write(std::to_string(kPid) + "/statm", "100 " + std::to_string(pages) + " 1\n"); }
  static uint64_t bytes_of(uint64_t pages) { return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)); }

  std::shared_ptr<HandedOffProcessSample> hand_off() const {
    return std::make_shared<HandedOffProcessSample>(ProcessSampler(kPid, root_.string()));
  }

 private:
  // The temporary stream closes at the end of the statement, so the text is on disk when write()
  // returns.
  void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel, std::ios::trunc) << text; }

  std::filesystem::path root_;
};

}  // namespace lorvik::testing
