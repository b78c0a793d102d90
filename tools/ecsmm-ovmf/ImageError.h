// What ecsmm-ovmf refuses: an input that is not as expected, or files that
// do not fit. The message says which and where.
#pragma once

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace ovmf {

struct IMAGE_ERROR : std::runtime_error {
  explicit IMAGE_ERROR(const std::string &Message) : std::runtime_error(Message) {}
};

// 0x-prefixed hex, for offsets and byte values in the messages.
inline std::string Hex(std::uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

} // namespace ovmf
