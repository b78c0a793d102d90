// One copy of a PE32+ image mapped into the host process the way an EFI
// loader places it: sections at their RVAs, base relocations applied, each
// section with its own protection, code reached only through the trap
// layer's modes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PeImage.h"
#include "TrapEmulation.h"
#include "uefi/UefiTables.h"

namespace loader {

class MappedImage {
public:
  // Throws std::runtime_error with the reason when the image cannot be run.
  MappedImage(const std::vector<uint8_t> &File, const PeInfo &Info, const char *Name);
  ~MappedImage();
  MappedImage(const MappedImage &) = delete;
  MappedImage &operator=(const MappedImage &) = delete;

  // _ModuleEntryPoint, through the Microsoft x64 convention.
  EFI_STATUS CallEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) const;

  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(Mapping); }
  size_t Size() const { return MappingSize; }
  // Sealed, no byte of the copy can be reached (the boot-services copy
  // while the driver runs in SMM, or after ExitBootServices); unsealed, each
  // part has its own protection again.
  void Seal(bool Sealed) const;
  // The code sections, as the trap layer protects them.
  const std::vector<TrapCodeRange> &Code() const { return CodeRanges; }

private:
  struct DataRange {
    uintptr_t Start;
    size_t Size;
    int Protection;
  };
  std::vector<DataRange> DataRanges;
  std::vector<TrapCodeRange> CodeRanges;
  void *Mapping = nullptr;
  size_t MappingSize = 0;
  uint32_t EntryRva = 0;
  unsigned TrapSlot = 0;
  const char *CopyName;
};

// Reads and checks an image file; the message names the file and the reason.
struct ImageFile {
  std::vector<uint8_t> Bytes;
  PeInfo Info;
};
ImageFile OpenImage(const std::string &Path);

} // namespace loader
