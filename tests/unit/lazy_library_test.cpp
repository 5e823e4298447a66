// The library loader: opened late and once, a failure kept with its reason,
// functions found by name, on copies of a library made for these tests
// (each test has copies of its own, so each starts with them unloaded).
#include "platform/lazy_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"

namespace {

namespace fs = std::filesystem;
using qln::platform::LazyLibrary;
using qln::platform::loadedSymbol;
using qln::testing::tempPath;

using Answer = int();
constexpr const char* kAnswer = "qln_loadable_answer";

class LazyLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path missing(const std::string& name) const { return dir_ / name; }
  fs::path library(const std::string& name) const {
    fs::copy_file(QLN_LOADABLE_LIBRARY, dir_ / name);
    return dir_ / name;
  }
  fs::path notALibrary(const std::string& name) const {
    std::ofstream(dir_ / name) << "not a library\n";
    return dir_ / name;
  }

  fs::path dir_;
};

TEST_F(LazyLibraryTest, OpensFromItsSource) {
  struct Case {
    const char* name;
    std::function<LazyLibrary*()> make;
    bool opens;
    std::string errorHas;  // when it does not open
    const char* symbol;    // found when it opens
  };
  const Case cases[] = {
      {"a soname the system lacks", [] { return new LazyLibrary("libqln-no-such-library.so.0"); }, false,
       "libqln-no-such-library.so.0", kAnswer},
      {"a system library by soname", [] { return new LazyLibrary("libm.so.6"); }, true, "", "cos"},
      {"no file among the candidates",
       [&] { return new LazyLibrary(std::vector{missing("a.so"), missing("b.so")}); }, false, "not found", kAnswer},
      {"the first file that exists",
       [&] { return new LazyLibrary(std::vector{missing("a.so"), library("first.so"), notALibrary("c.so")}); }, true,
       "", kAnswer},
      {"a file that is no library is the failure, the next one is not tried",
       [&] { return new LazyLibrary(std::vector{notALibrary("broken.so"), library("second.so")}); }, false,
       (dir_ / "broken.so").string(), kAnswer},
      {"already loaded: a library nothing has opened",
       [&] { return new LazyLibrary(LazyLibrary::ifLoaded(library("unloaded.so").string())); }, false, "not loaded",
       kAnswer},
      {"already loaded: the C library", [] { return new LazyLibrary(LazyLibrary::ifLoaded("libc.so.6")); }, true, "",
       "getpid"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<LazyLibrary> lib(c.make());
    EXPECT_EQ(lib->open(), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(lib->error(), "") << c.name;
      EXPECT_NE(lib->address(c.symbol), nullptr) << c.name;
    } else {
      EXPECT_NE(lib->error().find(c.errorHas), std::string::npos) << c.name << ": " << lib->error();
      EXPECT_EQ(lib->address(c.symbol), nullptr) << c.name;
    }
  }
}

TEST_F(LazyLibraryTest, AMissingFunctionLeavesTheLibraryOpen) {
  LazyLibrary lib(std::vector{library("lib.so")});
  EXPECT_EQ(lib.address("qln_no_such_function"), nullptr);
  EXPECT_TRUE(lib.open());
  EXPECT_EQ(lib.error(), "");
  auto* answer = lib.function<Answer>(kAnswer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
}

// A library that was not there stays missing for that loader once it comes;
// another loader finds it, so it was the answer that was kept.
TEST_F(LazyLibraryTest, AFailureIsKept) {
  const fs::path late = missing("late.so");
  LazyLibrary lib(std::vector{late});
  EXPECT_FALSE(lib.open());
  library("late.so");
  EXPECT_FALSE(lib.open());
  EXPECT_EQ(lib.error(), "not found");
  EXPECT_EQ(lib.address(kAnswer), nullptr);

  LazyLibrary again(std::vector{late});
  EXPECT_TRUE(again.open());
}

// Opened on the first call only: later calls need the file no more.
TEST_F(LazyLibraryTest, OpensOnce) {
  const fs::path file = library("once.so");
  LazyLibrary lib(std::vector{file});
  ASSERT_TRUE(lib.open());
  fs::remove(file);
  auto* answer = lib.function<Answer>(kAnswer);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
}

// A library already loaded is found once something has loaded it, and never
// loaded by the asking.
TEST_F(LazyLibraryTest, AlreadyLoadedOnlyOnceLoaded) {
  const std::string file = library("shared.so").string();
  LazyLibrary before = LazyLibrary::ifLoaded(file);
  EXPECT_FALSE(before.open());
  LazyLibrary stillNot = LazyLibrary::ifLoaded(file);
  EXPECT_FALSE(stillNot.open()) << "asking loaded it";

  LazyLibrary opener(std::vector<fs::path>{file});
  ASSERT_TRUE(opener.open());
  LazyLibrary after = LazyLibrary::ifLoaded(file);
  ASSERT_TRUE(after.open());
  EXPECT_EQ(after.address(kAnswer), opener.address(kAnswer));
  EXPECT_FALSE(before.open());
}

// Many threads at the first use all get the one outcome (run under
// ThreadSanitizer too).
using ConcurrencyLazyLibraryTest = LazyLibraryTest;
TEST_F(ConcurrencyLazyLibraryTest, FirstUseFromManyThreads) {
  struct Case {
    const char* name;
    fs::path file;
    bool opens;
  };
  const Case cases[] = {
      {"a library that opens", library("racing.so"), true},
      {"a library that is missing", missing("absent.so"), false},
  };
  for (const auto& c : cases) {
    LazyLibrary lib(std::vector{c.file});
    constexpr int kThreads = 16;
    std::vector<void*> seen(kThreads);
    std::vector<std::string> errors(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        seen[t] = lib.address(kAnswer);
        errors[t] = lib.error();
      });
    go = true;
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(seen[t] != nullptr, c.opens) << c.name << ", thread " << t;
      EXPECT_EQ(seen[t], seen[0]) << c.name << ", thread " << t;
      EXPECT_EQ(errors[t], c.opens ? "" : "not found") << c.name << ", thread " << t;
    }
  }
}

// Optional functions come from the images already loaded; what a loader
// opened is private to it.
TEST_F(LazyLibraryTest, LoadedSymbols) {
  LazyLibrary opened(std::vector{library("private.so")});
  ASSERT_TRUE(opened.open());

  auto* pid = reinterpret_cast<pid_t (*)()>(loadedSymbol("getpid"));
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid(), ::getpid());
  EXPECT_EQ(loadedSymbol("qln_no_such_function"), nullptr);
  EXPECT_EQ(loadedSymbol(kAnswer), nullptr);
}

}  // namespace
