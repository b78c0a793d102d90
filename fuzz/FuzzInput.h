// The fuzzer's bytes, taken front to back by the harness and by the EC
// stand-ins that answer the driver's port reads from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

class FuzzInput {
public:
  FuzzInput(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  bool Empty() const { return Next >= Size; }
  uint8_t Byte(uint8_t WhenEmpty = 0) { return Empty() ? WhenEmpty : Data[Next++]; }
  uint16_t Word() {
    const uint8_t Low = Byte();
    return static_cast<uint16_t>(Low | (Byte() << 8));
  }

private:
  const uint8_t *Data;
  size_t Size;
  size_t Next = 0;
};

// Bytes that sit around a buffer handed to the driver; any change to them is
// a write outside the buffer.
constexpr size_t GuardSize = 16;
constexpr uint8_t GuardByte = 0xA5;

template <size_t N> struct Guarded {
  uint8_t Before[GuardSize];
  uint8_t Bytes[N];
  uint8_t After[GuardSize];
  void Fill(uint8_t Value) {
    for (uint8_t &B : Before) {
      B = GuardByte;
    }
    for (uint8_t &B : Bytes) {
      B = Value;
    }
    for (uint8_t &B : After) {
      B = GuardByte;
    }
  }
  bool GuardsIntact() const {
    for (size_t I = 0; I < GuardSize; I++) {
      if (Before[I] != GuardByte || After[I] != GuardByte) {
        return false;
      }
    }
    return true;
  }
};

// A failed check: print why and abort, so libFuzzer keeps the input.
[[noreturn]] void Fail(const char *File, int Line, const char *Check);

} // namespace fuzz

#define FUZZ_CHECK(Condition)                                                                                          \
  do {                                                                                                                 \
    if (!(Condition)) {                                                                                                \
      ::fuzz::Fail(__FILE__, __LINE__, #Condition);                                                                    \
    }                                                                                                                  \
  } while (0)
