// How ecsmm-sim writes a number: 0x, upper-case hex, at least Digits digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ecsmmsim {

inline std::string Hex(uint64_t V, int Digits = 2) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "0x%0*llX", Digits, static_cast<unsigned long long>(V));
  return Buffer;
}

} // namespace ecsmmsim
