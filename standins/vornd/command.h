#pragma once
// The shape of a vornd command. Each takes its request and gives the text for standard output
// (empty for an action that succeeded). A failure throws common::Error (exit code 1), or
// UsageError for a command line with the wrong arguments (exit code 2).

#include <string>
#include <vector>

#include "common/error.h"
#include "standins/vornd/session.h"

namespace vornd {

class UsageError : public common::Error {
 public:
  using Error::Error;
};

struct Request {
  /// The session named by --session or VORND_SOCKET_PATH; set for the commands that need one.
  const Session* session = nullptr;
  /// The words after the command's own name.
  std::vector<std::string> args;
};

}  // namespace vornd
