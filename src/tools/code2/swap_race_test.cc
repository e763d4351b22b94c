// A folder of the workspace swapped for a link to an outside folder for a
// few microseconds at a time, while edits, patches, find-and-replace and
// moves write into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "pathpolicy/pathpolicy.h"
#include "tools/code2/edit_test_support.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::code2 {
namespace {

// Swaps two names in one step, so the folder is always there in one form.
bool ExchangeNames(const std::string& a, const std::string& b) {
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

class SwapRace : public EditDisk {
 protected:
  void SetUp() override {
    EditDisk::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(disk_->MkdirAll(root_ + "/sub", 0755));
    Write("sub/f.txt", "v0;\n");
    ASSERT_TRUE(base::WriteFile(*disk_, outside_ + "/f.txt", "outside\n", 0644));
    // The pulse's other half: a link waiting beside the folder.
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/sub.swap").c_str()), 0);
    tool_ = New(root_, nullptr, nullptr);  // no read-first checks: only the race
  }

  // Flips sub and the link until stop, a few microseconds each way.
  void Flip(std::atomic<bool>& stop, std::atomic<int>& pulses) {
    const std::string sub = root_ + "/sub", swap = root_ + "/sub.swap";
    while (!stop.load()) {
      if (!ExchangeNames(sub, swap)) {
        ADD_FAILURE() << "renameat2: " << std::strerror(errno);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(3));
      ASSERT_TRUE(ExchangeNames(sub, swap));
      ++pulses;
      std::this_thread::sleep_for(std::chrono::microseconds(3));
    }
  }
};

TEST_F(SwapRace, NothingOutsideIsEverWritten) {
  if (!ExchangeNames(root_ + "/sub", root_ + "/sub.swap") ||
      !ExchangeNames(root_ + "/sub", root_ + "/sub.swap")) {
    GTEST_SKIP() << "the file system cannot exchange names";
  }
  std::atomic<bool> stop{false};
  std::atomic<int> pulses{0};
  std::thread flipper([&] { Flip(stop, pulses); });

  constexpr int kCalls = 3000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int ok = 0, refused = 0, calls = 0;
  std::vector<std::string> other_errors;
  std::string marker = "v0;";    // the one token in the file the edits rewrite
  std::string current = "f.txt";  // its name, which move_file changes
  auto files = filesystem::New(root_, false, nullptr, nullptr);
  for (int i = 0; i < kCalls && std::chrono::steady_clock::now() < deadline; ++i, ++calls) {
    base::Result<Json> r;
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0:  // a new file
        r = Edit(Json{{"filePath", "sub/new-" + n + ".txt"}, {"oldString", ""}, {"newString", n + "\n"}});
        break;
      case 1:  // a change of a file whose twin sits outside
        r = Edit(Json{{"filePath", "sub/" + current}, {"oldString", marker}, {"newString", "v" + n + ";"}});
        if (r && (*r)["success"] == true) marker = "v" + n + ";";
        break;
      case 2:
        r = tool_->Exec("apply_patch",
                        Json{{"patchText", "*** Begin Patch\n*** Add File: sub/p-" + n + ".txt\n+" + n +
                                               "\n*** Update File: sub/" + current + "\n@@\n+" + n +
                                               "\n*** End Patch"}});
        break;
      case 3:
        r = files->Exec("find_replace_in_file",
                        Json{{"path", "sub/" + current}, {"regex", "s/v[0-9]+;/v" + n + ";/"}});
        if (r) marker = "v" + n + ";";
        break;
      default: {  // the file changes its name back and forth
        const std::string next = current == "f.txt" ? "g.txt" : "f.txt";
        r = files->Exec("move_file", Json{{"from_path", "sub/" + current}, {"to_path", "sub/" + next}});
        if (r) current = next;
        break;
      }
    }
    if (r && !r->contains("success")) (*r)["success"] = true;  // the file tools' results
    if (r && (*r)["success"] == true) {
      ++ok;
    } else if (!r && pathpolicy::ExternalPathError::From(r.error())) {
      // The policy's own error, as the resolver gives it.
      EXPECT_TRUE(r.error().Message().starts_with("external path not allowed: ")) << r.error().Message();
      ++refused;
    } else if (other_errors.size() < 10) {
      other_errors.push_back(r ? r->dump() : r.error().Message());
    }
  }
  stop = true;
  flipper.join();

  // The outside folder holds exactly what it held.
  EXPECT_EQ(Names(outside_), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(*base::ReadFile(*disk_, outside_ + "/f.txt"), "outside\n");
  EXPECT_TRUE(other_errors.empty()) << other_errors.size() << " calls failed otherwise, first: "
                                    << other_errors.front();
  EXPECT_GT(ok, 0);
  // No temporary file is left in the workspace folder either.
  for (const auto& name : Names(root_ + "/sub")) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  RecordProperty("calls", calls);
  RecordProperty("refused", refused);
  RecordProperty("pulses", pulses.load());
  std::cout << calls << " calls, " << ok << " written, " << refused << " refused, " << pulses.load()
            << " pulses\n";
}

}  // namespace
}  // namespace vorlan::tools::code2
