// The families' build check in-process. This test binary lies beside a
// libqln-x11.so made as if in another build, and beside no other family, as
// the product binary would beside a stale library.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "line_capture.h"
#include "platform/linux/families.h"

namespace {

using namespace qln::platform::linux_backend;
using qln::testing::LineCapture;

constexpr const char* kStaleBuild = "0.0.0-0+stale";

// Asked for from many threads, many times: never used, said once, and the
// reason kept (run under ThreadSanitizer too).
TEST(ConcurrencyFamilyCheck, AFamilyFromAnotherBuildIsRefusedOnce) {
  ASSERT_NE(std::string(buildId()), kStaleBuild);
  ASSERT_NE(familyPath(kWindowFamilyFile), "") << "the stale family is not beside the test";
  LineCapture capture;
  std::atomic<bool> go{false};
  std::atomic<int> used{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 50; ++i)
        if (windowFamily() != nullptr) ++used;
    });
  go = true;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(used.load(), 0);
  const std::string why =
      std::string("built with another qln-helper (build ") + kStaleBuild + ", this binary " + buildId() + ")";
  EXPECT_EQ(capture.err(), std::vector<std::string>{"qln-helper: libqln-x11.so was " + why + "; not using it"});
  EXPECT_TRUE(capture.out().empty());
  EXPECT_EQ(familyLoadError(kWindowFamilyFile), why);
}

// A family that is not there is missing without a word; only its reason is
// kept.
TEST(FamilyCheck, AMissingFamilyIsSilent) {
  LineCapture capture;
  EXPECT_EQ(audioFamily(), nullptr);
  EXPECT_EQ(familyLoadError(kAudioFamilyFile), "not found");
  EXPECT_TRUE(capture.err().empty());
}

}  // namespace
