#pragma once
// Test support: what an operation failed with.

#include <functional>
#include <string>

namespace common::testing {

/// The outermost message of the common::Error that `f` throws, or "(no error)".
std::string message_of(const std::function<void()>& f);

}  // namespace common::testing
