/*
 * Builds error values whose messages run outermost first, turns errno codes into the operating
 * system's text, and renders the whole chain as the final report of a command.
 */
#include "common/error.h"

#include <cstring>

#include <fmt/format.h>

namespace common {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::string message, const Error& cause) {
  chain_.reserve(cause.chain_.size() + 1);
  chain_.push_back(std::move(message));
  // The cause's whole chain follows the new message, so nesting outer, middle and inner yields
  // those three messages in that order.
  chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
}

Error Error::system(int errnum) { return Error(std::strerror(errnum)); }

Error Error::system(int errnum, const std::filesystem::path& path) {
  return Error(fmt::format("{}: {}", std::strerror(errnum), path.string()));
}

Error Error::system(std::string message, int errnum) { return Error(std::move(message), system(errnum)); }

std::string Error::report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() == 2) {
    out += "\n\nCaused by:\n    " + chain_[1];
  } else if (chain_.size() > 2) {
    out += "\n\nCaused by:";
    // From two causes on, each cause is numbered from zero and its index is right-aligned in five
    // columns, so outer, middle and inner print as "    0: middle" and "    1: inner".
    for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
  }
  out += '\n';
  return out;
}

}  // namespace common
