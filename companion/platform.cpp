#include "companion/platform.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>
#include <algorithm>

extern char** environ;

namespace companion::platform {

std::filesystem::path plain_path(std::filesystem::path path) {
  const std::string text = path.string();
  if (text.size() > 3 && text.compare(0, 4, R"(\\?\)") == 0) {
    std::string rest = text.substr(4);
    if (rest.size() <= 3 || (rest.size() < 260 && rest.compare(0, 4, R"(UNC\)") != 0)) return rest;
  }
  return path;
}

common::ProcessCommand url_opener(const std::string& url) { return common::ProcessCommand("xdg-open", {url}); }

bool vornd_env_key(std::string_view name) {
  static constexpr std::string_view kPrefix = "VORND_";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

common::ProcessCommand vornd_command(const std::filesystem::path& program) {
  common::ProcessCommand cmd(program.string());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (vornd_env_key(name)) cmd.remove_env(std::string(name));
  }
  return cmd;
}

common::ProcessCommand vornd_command_pty(const std::filesystem::path& program) {
  common::ProcessCommand cmd = vornd_command(program);
  cmd.in = cmd.out = cmd.err = common::Stdio::inherit;  // the terminal is all three
  return cmd;
}

std::optional<std::filesystem::path> user_runtime_dir() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr) return std::nullopt;
  return std::filesystem::path(local) / "QUARN" / "run";
}

namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : p) {
    std::string s = part.string();
    // A leading "." of a relative path is kept; others, and the empty name a trailing separator
    // leaves, carry no meaning.
    if (s.empty() || (s == "." && !first)) continue;
    first = false;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = components(inner);
  auto out = components(outer);
  return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

std::string exe_name(std::string_view name) { return std::string(name); }

void exec_or_wait(const common::ProcessCommand& command) {
  std::cout.flush();
  std::fflush(nullptr);
  int code = common::run_foreground(command);
  std::_Exit(code);
}

}  // namespace companion::platform
