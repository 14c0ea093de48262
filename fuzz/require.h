#pragma once
// The fuzz targets' promise check: a broken promise aborts the run, which libFuzzer reports like
// a crash and keeps the input for.

#include <string_view>

namespace fuzz {

/// Aborts with `what` (and the text it was about, when given) when `ok` is false.
void require(bool ok, const char* what, std::string_view about = {});

}  // namespace fuzz
