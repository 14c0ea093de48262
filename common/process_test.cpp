#include "common/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/testing/error_message.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace common {
namespace {

using test::ScopedEnv;

TEST(ProcessTest, CapturesBothStreamsAndTheExitCode) {
  auto r = run_process(ProcessCommand("sh", {"-c", "printf out; printf err >&2; exit 3"}));
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(ProcessTest, ChattyChildOnBothStreamsNeverBlocks) {
  // Several megabytes on each stream: far more than a pipe buffer holds.
  auto r = run_process(ProcessCommand(
      "sh", {"-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; head -c 100 /dev/zero"}));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), 3000100u);
  EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(ProcessTest, EnvironmentEditsAndStdinFromNull) {
  ScopedEnv keep("QUARN_TEST_KEEP", "kept");
  ScopedEnv drop("QUARN_TEST_DROP", "dropped");
  ProcessCommand cmd("sh", {"-c", "echo \"$QUARN_TEST_KEEP|${QUARN_TEST_DROP-unset}|$QUARN_TEST_NEW\"; cat"});
  cmd.remove_env("QUARN_TEST_DROP").set_env("QUARN_TEST_NEW", "new");
  auto r = run_process(cmd);
  EXPECT_EQ(r.out, "kept|unset|new\n");  // cat read the null device and ended at once
}

TEST(ProcessTest, ChildInheritsNoDescriptorOfOurs) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC, like a lock file
  ASSERT_GE(fd, 0);
  auto fd_path = "/proc/self/fd/" + std::to_string(fd);
  auto r = run_process(ProcessCommand("sh", {"-c", "test -e " + fd_path + " && echo leaked || echo clean"}));
  ::close(fd);
  EXPECT_EQ(r.out, "clean\n");
}

TEST(ProcessTest, OnlyTheKeptDescriptorsReachTheChild) {
  test::TempDir dir;
  { std::ofstream(dir / "kept") << "kept content"; }
  // The kept one is close-on-exec, as our descriptors are; the others are not, like a lock file.
  UniqueFd low(::open("/dev/null", O_RDONLY));
  UniqueFd kept(::open((dir / "kept").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd high(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(low && kept && high);
  ProcessCommand cmd("sh",
                     {"-c", fmt::format("cat /proc/self/fd/{}; for n in {} {}; do test -e /proc/self/fd/$n "
                                        "&& echo \" leaked $n\"; done; true",
                                        kept.get(), low.get(), high.get())});
  cmd.keep_fds = {kept.get()};
  EXPECT_EQ(run_process(cmd).out, "kept content");
}

TEST(ProcessTest, SignalsAndTimeoutsAndMissingPrograms) {
  EXPECT_EQ(run_process(ProcessCommand("sh", {"-c", "kill -TERM $$"})).code, 128 + 15);
  auto slow = run_process(ProcessCommand("sleep", {"5"}), std::chrono::milliseconds(100));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_THROW(run_process(ProcessCommand("quarn-no-such-program")), Error);
  EXPECT_THROW(run_process(ProcessCommand("/nonexistent/prog")), Error);
}

TEST(ProcessTest, WorkingFolderAndDetachedChildren) {
  test::TempDir dir;
  ProcessCommand cmd("sh", {"-c", "pwd > where; echo $$ > pid"});
  cmd.cwd = dir.path();
  pid_t pid = spawn_detached(cmd);
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / "pid"); }));
  // Reaped by the background waiter: no zombie stays behind.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(run_process(ProcessCommand("cat", {(dir / "where").string()})).out, dir.path().string() + "\n");
}

TEST(ProcessTest, AParentDeathSignalArrivesWhenTheStartingThreadEnds) {
  test::TempDir dir;
  // Started the same way as any other child: streams, environment, folder, no stray descriptors.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ProcessCommand probe("sh", {"-c", "printf \"$QUARN_TEST_NEW|$(pwd)|\"; test -e /proc/self/fd/" +
                                        std::to_string(fd) + " && echo leaked || echo clean; exit 3"});
  probe.set_env("QUARN_TEST_NEW", "new");
  probe.cwd = dir.path();
  probe.parent_death_signal = SIGTERM;
  const auto r = run_process(probe);
  ::close(fd);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "new|" + dir.path().string() + "|clean\n");
  ProcessCommand missing("quarn-no-such-program");
  missing.parent_death_signal = SIGTERM;
  EXPECT_EQ(test::message_of([&] { run_process(missing); }),
            "No such file or directory: quarn-no-such-program");

  // The signal comes when the thread that started the child ends, with the process or alone.
  ProcessCommand waits(
      "sh", {"-c", "trap 'echo got TERM > " + (dir / "signalled").string() + "; exit' TERM; echo ready > " +
                       (dir / "ready").string() + "; while :; do sleep 1; done"});
  waits.parent_death_signal = SIGTERM;
  pid_t pid = 0;
  std::thread([&] {
    pid = spawn_detached(waits);
    // Ends once the child is ready for the signal.
    test::wait_until([&] { return std::filesystem::exists(dir / "ready"); });
  }).join();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(test::wait_until([&] { return std::filesystem::exists(dir / "signalled"); }));
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }));
}

TEST(ProcessTest, GroupChildPipesAndEndsItsWholeGroup) {
  test::TempDir dir;
  ProcessCommand cmd("sh", {"-c", "sleep 300 & echo $! > " + (dir / "grandchild").string() +
                                      "; read line; echo \"got $line\"; wait"});
  cmd.in = cmd.out = Stdio::capture;
  GroupChild child(cmd);
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  UniqueFd in = child.take_stdin(), out = child.take_stdout();
  ASSERT_TRUE(write_all(in.get(), "hello\n"));
  char buf[64];
  std::string got;
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "got hello\n");
  EXPECT_FALSE(child.exited());  // it waits for its own child
  pid_t grandchild = 0;
  std::ifstream(dir / "grandchild") >> grandchild;
  ASSERT_GT(grandchild, 0);
  child.terminate();
  EXPECT_TRUE(child.exited());
  // The grandchild was in the group; once killed it is gone or a zombie awaiting its reaper.
  std::string state;
  EXPECT_TRUE(test::wait_until([&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, name;
    state.clear();
    stat >> pid >> name >> state;
    return state.empty() || state == "Z";
  })) << state;
}

TEST(ProcessTest, ProcessCpuTimeGrowsWhileAProcessIsBusy) {
  const std::chrono::nanoseconds tick = std::chrono::seconds(1) / ::sysconf(_SC_CLK_TCK);
  // A busy child whose command name holds ") " and numbers: fields count from the last ')'.
  test::TempDir dir;
  const auto shell = dir / "x) 7 7 7 7 7 7";
  std::filesystem::create_symlink("/bin/sh", shell);
  GroupChild child(ProcessCommand(shell.string(), {"-c", "while :; do :; done"}));
  const auto start = process_cpu_time(child.pid());
  ASSERT_TRUE(start);
  EXPECT_TRUE(test::wait_until([&] {
    const auto now = process_cpu_time(child.pid());
    return now && *now >= *start + 5 * tick;
  }));
  // No such process (above the kernel's highest pid).
  EXPECT_FALSE(process_cpu_time(std::numeric_limits<pid_t>::max()));
}

TEST(ProcessTest, GroupChildThatEndedIsNotSignalled) {
  ProcessCommand cmd("true");
  GroupChild child(cmd);
  ASSERT_TRUE(test::wait_until([&] { return child.exited(); }));
  child.terminate();  // nothing to do: the pid may be someone else's by now
  EXPECT_TRUE(child.exited());
}

}  // namespace
}  // namespace common
