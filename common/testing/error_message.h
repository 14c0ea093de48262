#pragma once
// Test support: what an operation failed with.

#include <functional>
#include <string>

namespace common::test {

/// The outermost message of the common::Error that `f` throws, or "(no error)".
std::string message_of(const std::function<void()>& f);

}  // namespace common::test
