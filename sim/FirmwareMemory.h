// Where the firmware model keeps what it hands the driver: each object on
// pages of its own, in SMRAM or in ordinary memory (which the operating
// system owns at run time), so that the image runner can take ordinary
// memory away while the driver runs in SMM and see every access to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class MemoryKind : uint8_t { Smram, Ordinary };
const char *MemoryKindName(MemoryKind Kind);

struct MemoryObject {
  std::string Name;
  MemoryKind Kind;
  uintptr_t Base;
  size_t Size;             // the object's own bytes; its pages may hold more
  bool BootServicesMemory; // gone after ExitBootServices
  bool Owned;              // mapped here (an image copy is the runner's)
};

// A firmware service as the driver reaches it: a few bytes of code in the
// memory of the driver that publishes the service, jumping to the model's
// function through a gate (see ServiceGate).
struct ServiceStub {
  uintptr_t Address;
  uintptr_t Target;
};

class FirmwareMemory {
public:
  FirmwareMemory() = default;
  ~FirmwareMemory();
  FirmwareMemory(const FirmwareMemory &) = delete;
  FirmwareMemory &operator=(const FirmwareMemory &) = delete;

  // Zeroed, page-aligned storage for one object.
  void *Allocate(const std::string &Name, MemoryKind Kind, size_t Size, bool BootServicesMemory);
  template <typename T> T &Place(const std::string &Name, MemoryKind Kind, bool BootServicesMemory) {
    return *new (Allocate(Name, Kind, sizeof(T), BootServicesMemory)) T{};
  }
  // Memory mapped by someone else (the image's copies).
  void Add(const std::string &Name, MemoryKind Kind, uintptr_t Base, size_t Size, bool BootServicesMemory);

  // A stub in the code pages of the driver Owner (placed in Kind) that runs
  // Target through the gate. With no gate, Target itself.
  void *Stub(const std::string &Owner, MemoryKind Kind, bool BootServicesMemory, void *Target);
  uintptr_t Gate = 0;

  const std::vector<MemoryObject> &Objects() const { return List; }
  const std::vector<ServiceStub> &Stubs() const { return StubList; }
  const MemoryObject *Holding(uintptr_t Address) const;

private:
  struct CodePage {
    std::string Owner;
    uint8_t *Base;
    size_t Used;
  };
  std::vector<MemoryObject> List;
  std::vector<ServiceStub> StubList;
  std::vector<CodePage> CodePages;
};

} // namespace sim
