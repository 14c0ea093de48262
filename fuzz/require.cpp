/*
 * Prints a failed fuzz check and its related text to stderr, then aborts.
 */
#include "fuzz/require.h"

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void require(bool ok, const char* what, std::string_view about) {
  if (ok) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  if (!about.empty()) std::fprintf(stderr, "about: %.*s\n", static_cast<int>(about.size()), about.data());
  std::abort();
}

}  // namespace fuzz
