#pragma once
// Waiting in tests for a condition that nothing signals: a file another process writes, a state
// served over HTTP, a process that ends.

#include <chrono>
#include <functional>

namespace common::test {

/// Asks `done` every few milliseconds until it answers true or `limit` has passed, and answers
/// whether it came true. `done` is asked once more at the limit, so a slow machine that wakes
/// late still sees the condition. Tests assert on the answer. Prefer an event (a condition
/// variable, a future, a pipe) where the code under test can give one.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace common::test
