#include "common/testing/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace common::test {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntilTest, AnswersWhetherTheConditionCameTrue) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(wait_until([&] { return flag.load(); }));
  setter.join();

  int asked = 0;
  EXPECT_FALSE(wait_until([&] { return ++asked < 0; }, 30ms));
  EXPECT_GE(asked, 2);  // at least once before and once at the limit
}

}  // namespace
}  // namespace common::test
