#pragma once
// The outcome of offering the command line to one dispatcher.

#include <string>
#include <vector>

namespace companion {

/// A dispatcher either leaves the command line to the next one or handles it to the end.
/// Failures are thrown as common::Error and reach the final error print.
enum class Dispatch { not_mine, done };

using Args = std::vector<std::string>;

}  // namespace companion
