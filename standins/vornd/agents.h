#pragma once
// The coding agents vornd knows: the name it reports and the program that starts the agent.

#include <optional>
#include <string_view>

namespace vornd {

struct Agent {
  std::string_view name;
  std::string_view program;
};

inline constexpr Agent kAgents[] = {
    {"claude", "claude"}, {"codex", "codex"}, {"opencode", "opencode"}, {"antigravity-cli", "agy"}};

/// The agent a command line starts: the file name of its first word is an agent's program.
inline std::optional<std::string_view> agent_started_by(std::string_view command) {
  std::string_view word = command.substr(0, command.find_first_of(" \t"));
  word = word.substr(word.find_last_of('/') + 1);
  for (const Agent& agent : kAgents)
    if (word == agent.program) return agent.name;
  return std::nullopt;
}

}  // namespace vornd
