#pragma once
// Folders for files that other users must not read.

#include <filesystem>

namespace common {

/// Creates `dir` and its missing parents, each 0700 (owner only). A folder that already exists is
/// left as it is. Throws common::Error (the system error).
void create_private_directories(const std::filesystem::path& dir);

}  // namespace common
