#pragma once
// The error value of both programs: an outermost message and an ordered chain of causes.

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace common {

/// A failure with a human-readable message and the messages of its causes, outermost first.
/// Thrown by operations that fail; caught at the boundary of one command or one request, where
/// the relay replies with `message()` and the command line prints `report()`.
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  /// An error whose causes are `cause` and everything `cause` carries.
  Error(std::string message, const Error& cause);

  /// The operating system's text for `errnum`, optionally naming the path involved.
  static Error system(int errnum);
  static Error system(int errnum, const std::filesystem::path& path);
  /// `message` caused by the system error `errnum`.
  static Error system(std::string message, int errnum);

  const std::string& message() const { return chain_.front(); }
  /// Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  /// The final print of a command: "Error: ", the message and, when there are causes, a
  /// "Caused by:" block. Ends with a line feed.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

}  // namespace common
