/*
 * Reports a failed FUZZ_CHECK on stderr and ends the process through abort.
 */
#include <cstdio>
#include <cstdlib>

#include "FuzzInput.h"

namespace fuzz {

[[noreturn]] void Fail(const char *File, int Line, const char *Check) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", File, Line, Check);
  std::abort();
}

} // namespace fuzz
