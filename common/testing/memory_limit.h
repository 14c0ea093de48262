#pragma once
// Test support: memory that a piece of work may take, for tests that prove a cost is bounded.

#include <cstddef>

namespace common::test {

/// Lets this process's data segment (the heap and every private writable mapping) grow by `bytes` at most
/// from now: an allocation past that fails with std::bad_alloc. Meant for a child process, such as
/// the body of a gtest EXPECT_EXIT, since it cannot be undone.
void limit_data_growth(size_t bytes);

}  // namespace common::test
