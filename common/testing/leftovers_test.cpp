#include "common/testing/leftovers.h"

#include <signal.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "common/durable_file.h"
#include "common/process.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wait.h"

namespace common::test {
namespace {

namespace fs = std::filesystem;

bool names(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// A shell that leaves a sleep running after it exits, the way a daemon or a forgotten background
// job outlives the command that started it; the sleep's pid comes back through a file.
pid_t leave_sleep_running(ProcessCommand command, const fs::path& pid_file) {
  command.program = "sh";
  command.args = {"-c", "sleep 600 >/dev/null 2>&1 & echo $! > \"$1\"", "sh", pid_file.string()};
  EXPECT_EQ(run_process(command).code, 0);
  return static_cast<pid_t>(std::stol(read_file(pid_file)));
}

TEST(Leftovers, FindsWhatPointsIntoTheFolderAndEndsItWithTheFolder) {
  TempDir outside;
  std::optional<TempDir> dir(std::in_place);
  const fs::path folder = dir->path();
  fs::create_directories(folder / "work");
  // A sibling whose name merely starts with the folder's name is not inside it.
  const std::string sibling = folder.string() + "-other";

  struct Case {
    const char* what;
    ProcessCommand command;
    bool inside;
  };
  ProcessCommand by_cwd;
  by_cwd.cwd = folder / "work";
  ProcessCommand by_env;
  by_env.set_env("HOME", (folder / "home").string());
  ProcessCommand by_folder_itself;
  by_folder_itself.set_env("TMPDIR", folder.string());
  ProcessCommand by_sibling;
  by_sibling.set_env("HOME", sibling);
  std::vector<Case> cases = {{"working folder", by_cwd, true},
                             {"environment value", by_env, true},
                             {"the folder itself", by_folder_itself, true},
                             {"a sibling's name", by_sibling, false}};

  std::vector<pid_t> pids;
  for (size_t i = 0; i < cases.size(); ++i)
    pids.push_back(leave_sleep_running(cases[i].command, outside / ("pid" + std::to_string(i))));
  const std::vector<pid_t> found = processes_under(folder);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(names(found, pids[i]), cases[i].inside) << cases[i].what;

  dir.reset();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(has_ended(pids[i]), cases[i].inside) << cases[i].what;
  ::kill(pids.back(), SIGKILL);
}

}  // namespace
}  // namespace common::test
