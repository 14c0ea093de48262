#pragma once
// Test support: a scratch install of the built quarn-companion and a clean environment to run it in.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/testing/temp_dir.h"

namespace companion::test {

/// A quarn-companion started by Sandbox::start, read while it runs. Destroying it kills the
/// process if it still runs.
class Running {
 public:
  explicit Running(std::unique_ptr<common::PipedChild> child);
  ~Running();
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  /// The next line of standard output without its line feed; none when the output ended or
  /// nothing came within `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// Sends SIGINT, as Ctrl+C in a terminal does.
  void interrupt() const;
  /// Waits for the end; `out` holds what read_line did not take.
  common::ProcessResult finish();

 private:
  std::unique_ptr<common::PipedChild> child_;
  std::string buffered_;
};

/// A temporary folder holding a copy of quarn-companion (bin/) and a home folder (home/), and the
/// environment a test runs it with: HOME set to that home, every variable the program reads
/// removed unless a test sets it.
class Sandbox {
 public:
  Sandbox();
  /// Stops the stations a run started through the stand-in beside the program (stations outlive
  /// the companion by design, not the test); the folder then ends whatever still runs in it.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path program() const { return bin() / "quarn-companion"; }

  /// Environment edits for every run: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;

  common::ProcessResult run(const std::vector<std::string>& args) const;
  /// Starts the program and returns while it runs, its output read through pipes.
  std::unique_ptr<Running> start(const std::vector<std::string>& args) const;
  /// Starts the program for a long run; its output goes to out-N.txt and err-N.txt in the
  /// sandbox, where `output` reads it at any time.
  std::unique_ptr<common::Child> start_logged(const std::vector<std::string>& args, int n = 0) const;
  std::string output(const char* stream, int n = 0) const;
  /// Writes an executable shell script into bin/ (a stand-in for a bundled component).
  void add_program(const std::string& name, const std::string& script) const;
  /// Writes a valid credentials file and returns its path.
  std::filesystem::path write_credentials(const std::string& name, const std::string& server,
                                          const std::string& device_id) const;

 private:
  common::test::TempDir dir_;
};

}  // namespace companion::test
