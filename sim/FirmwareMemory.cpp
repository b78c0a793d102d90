/*
 * Hands out page-rounded memory and keeps one list of every object, whether mapped here or by
 * someone else. Lookups by address and the destructor both work from that list. Service stubs are
 * packed into code pages that come from the same allocator, so an address inside a stub is found
 * like any other object.
 */
#include "FirmwareMemory.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

namespace sim {

namespace {
// Zero counts as one byte, since mmap refuses an empty length. With 4096-byte pages, 0 and 4096
// both give 4096, and 4097 gives 8192.
size_t PageRound(size_t Size) {
  const auto Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (std::max<size_t>(Size, 1) + Page - 1) / Page * Page;
}

// movabs r11, Target; movabs rax, Gate; jmp rax. r11 and rax are scratch
// registers in the Microsoft x64 convention, and neither carries an argument.
constexpr size_t StubSize = 32;
// Each two-byte opcode is followed by an eight-byte immediate, so the values land at offsets 2 and
// 12. The code fills 22 of a slot's 32 bytes.
void WriteStub(uint8_t *At, uint64_t Target, uint64_t Gate) {
  const uint8_t Code[] = {0x49, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0};
  std::memcpy(At, Code, sizeof(Code));
  std::memcpy(At + 2, &Target, 8);
  std::memcpy(At + 12, &Gate, 8);
}
} // namespace

const char *MemoryKindName(MemoryKind Kind) { return Kind == MemoryKind::Smram ? "SMRAM" : "ordinary"; }

FirmwareMemory::~FirmwareMemory() {
  for (const MemoryObject &O : List) {
    if (O.Owned) {
      munmap(reinterpret_cast<void *>(O.Base), PageRound(O.Size));
    }
  }
}

void *FirmwareMemory::Allocate(const std::string &Name, MemoryKind Kind, size_t Size, bool BootServicesMemory) {
  void *Pages = mmap(nullptr, PageRound(Size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Pages == MAP_FAILED) {
    throw std::bad_alloc();
  }
  List.push_back({Name, Kind, reinterpret_cast<uintptr_t>(Pages), Size, BootServicesMemory, true});
  return Pages;
}

void FirmwareMemory::Add(const std::string &Name, MemoryKind Kind, uintptr_t Base, size_t Size,
                         bool BootServicesMemory) {
  List.push_back({Name, Kind, Base, Size, BootServicesMemory, false});
}

void *FirmwareMemory::Stub(const std::string &Owner, MemoryKind Kind, bool BootServicesMemory, void *Target) {
  if (Gate == 0) {
    return Target;
  }
  const std::string Name = Owner + " code";
  auto It = std::find_if(CodePages.begin(), CodePages.end(), [&](const CodePage &P) { return P.Owner == Name; });
  if (It == CodePages.end() || It->Used + StubSize > PageRound(1)) {
    auto *Base = static_cast<uint8_t *>(Allocate(Name, Kind, PageRound(1), BootServicesMemory));
    CodePages.push_back({Name, Base, 0});
    It = CodePages.end() - 1;
  }
  uint8_t *At = It->Base + It->Used;
  // The page is writable or executable, not both, so no stub on it may run until the second
  // mprotect.
  mprotect(It->Base, PageRound(1), PROT_READ | PROT_WRITE);
  WriteStub(At, reinterpret_cast<uintptr_t>(Target), Gate);
  mprotect(It->Base, PageRound(1), PROT_READ | PROT_EXEC);
  It->Used += StubSize;
  StubList.push_back({reinterpret_cast<uintptr_t>(At), reinterpret_cast<uintptr_t>(Target)});
  return At;
}

// The pointer goes into List, so a later Allocate, Add or Stub may invalidate it.
const MemoryObject *FirmwareMemory::Holding(uintptr_t Address) const {
  for (const MemoryObject &O : List) {
    // The slack after the object counts as part of it: with 4096-byte pages, a 100-byte object at
    // 0x10000 holds 0x10FFF too.
    if (Address >= O.Base && Address - O.Base < PageRound(O.Size)) {
      return &O;
    }
  }
  return nullptr;
}

} // namespace sim
