/*
 * Reads an EFI image file and places copies of it in this process. OpenImage hands out the bytes
 * and parsed headers only when its checks pass; the MappedImage constructor then fills a writable
 * mapping, rebases it, and only afterwards narrows the protections and registers the code ranges
 * with the trap layer. Seal switches a living copy between no access and the recorded protections.
 */
#include "MappedImage.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "DebuggerHooks.h"
#include "TrapEmulation.h"

namespace loader {

namespace {

constexpr uint32_t SectionExecute = 0x20000000;
constexpr uint32_t SectionRead = 0x40000000;
constexpr uint32_t SectionWrite = 0x80000000;

size_t PageRound(size_t Size) {
  const auto Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 1 becomes 4096, 4096 stays as it is, and 0 stays 0.
  return (Size + Page - 1) / Page * Page;
}

int ProtectionOf(uint32_t Characteristics) {
  return ((Characteristics & SectionRead) != 0 ? PROT_READ : 0) |
         ((Characteristics & SectionWrite) != 0 ? PROT_WRITE : 0);
}

} // namespace

ImageFile OpenImage(const std::string &Path) {
  std::error_code Code;
  // Opening a directory for reading can succeed on Linux, so it is ruled out first. The error_code
  // form does not throw for a missing path, which the open below reports.
  if (std::filesystem::is_directory(Path, Code)) {
    throw std::runtime_error(Path + ": is a directory, not an image file");
  }
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw std::runtime_error(Path + ": cannot open the image: " + std::strerror(errno));
  }
  ImageFile Image;
  Image.Bytes.assign(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  if (Image.Bytes.empty()) {
    throw std::runtime_error(Path + ": an empty file, not an image");
  }
  std::string Error;
  if (!ParsePe(Image.Bytes, &Image.Info, &Error) || !CheckRunnable(Image.Info, &Error)) {
    throw std::runtime_error(Path + ": " + Error);
  }
  // mprotect works on whole pages: two sections sharing one would both get whichever protection
  // was set last.
  if (Image.Info.SectionAlignment % static_cast<uint32_t>(sysconf(_SC_PAGESIZE)) != 0) {
    throw std::runtime_error(Path + ": sections are not page aligned, so they cannot be protected apart");
  }
  return Image;
}

// Name is kept as a pointer and used again in the destructor, so the string must outlive the copy.
MappedImage::MappedImage(const std::vector<uint8_t> &File, const PeInfo &Info, const char *Name)
    : MappingSize(PageRound(Info.SizeOfImage)), EntryRva(Info.EntryRva), CopyName(Name) {
  // The headers are copied and protected from the image's start: more of
  // them than the image holds would land past the mapping.
  if (Info.SizeOfHeaders > Info.SizeOfImage) {
    throw std::runtime_error("the headers are larger than the image");
  }
  // Anonymous pages start as zeros, so the part of a section beyond its file data needs no
  // clearing.
  Mapping = mmap(nullptr, MappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Mapping == MAP_FAILED) {
    throw std::runtime_error(std::string("cannot map the image: ") + std::strerror(errno));
  }
  auto *Image = static_cast<uint8_t *>(Mapping);
  std::memcpy(Image, File.data(), std::min<size_t>(Info.SizeOfHeaders, File.size()));
  for (const PeSection &S : Info.Sections) {
    if (uint64_t{S.VirtualAddress} + S.VirtualSize > Info.SizeOfImage) {
      // The destructor does not run when a constructor throws, so each failure after mmap has to
      // unmap by hand.
      munmap(Mapping, MappingSize);
      throw std::runtime_error("section " + S.Name + " lies outside the image");
    }
    // The source range relies on ParsePe having checked RawOffset and RawSize against the file.
    // Taking the smaller size keeps file padding from spilling past the section.
    std::memcpy(Image + S.VirtualAddress, File.data() + S.RawOffset, std::min(S.RawSize, S.VirtualSize));
  }
  // Unsigned wraparound makes this work for a copy below the preferred base too. With ImageBase
  // 0x180000000 and a copy at 0x7F0000000000, a field of 0x180001000 becomes 0x7F0000001000.
  const uint64_t Delta = Base() - Info.ImageBase;
  for (uint32_t Rva : Info.Dir64Relocations) {
    if (uint64_t{Rva} + 8 > Info.SizeOfImage) {
      munmap(Mapping, MappingSize);
      throw std::runtime_error("a base relocation lies outside the image");
    }
    uint64_t Field;
    // Copied through a local because a relocated field need not be aligned to 8 bytes.
    std::memcpy(&Field, Image + Rva, 8);
    Field += Delta;
    std::memcpy(Image + Rva, &Field, 8);
  }

  // Headers and sections read-only unless the section says otherwise; code
  // gets its execute right from the trap layer's mode.
  DataRanges.push_back({Base(), PageRound(Info.SizeOfHeaders), PROT_READ});
  TrapCodeRange Code[TrapMaxCodeRanges];
  unsigned CodeCount = 0;
  for (const PeSection &S : Info.Sections) {
    const size_t Size = PageRound(S.VirtualSize);
    if ((S.Characteristics & SectionExecute) != 0) {
      if (CodeCount == TrapMaxCodeRanges) {
        munmap(Mapping, MappingSize);
        throw std::runtime_error("the image has more code sections than the runner keeps");
      }
      Code[CodeCount++] = {Base() + S.VirtualAddress, Size, ProtectionOf(S.Characteristics) | PROT_READ};
    } else {
      DataRanges.push_back({Base() + S.VirtualAddress, Size, ProtectionOf(S.Characteristics)});
    }
  }
  // This has to follow the copying and rebasing, which write into sections that end up read-only.
  for (const DataRange &R : DataRanges) {
    mprotect(reinterpret_cast<void *>(R.Start), R.Size, R.Protection);
  }
  CodeRanges.assign(Code, Code + CodeCount);
  try {
    TrapSlot = TrapAddImage(Name, Base(), MappingSize, Code, CodeCount);
  } catch (...) {
    munmap(Mapping, MappingSize);
    throw;
  }
  // Announced only after registration has succeeded, so the debugger never hears of a copy whose
  // constructor failed.
  EcSmmImageMapped(CopyName, Delta);
}

void MappedImage::Seal(bool Sealed) const {
  if (Sealed) {
    mprotect(Mapping, MappingSize, PROT_NONE);
  } else {
    mprotect(Mapping, MappingSize, PROT_READ | PROT_WRITE);
    // DataRanges leaves out the code sections; the trap layer keeps those and is told of the new
    // state below.
    for (const DataRange &R : DataRanges) {
      mprotect(reinterpret_cast<void *>(R.Start), R.Size, R.Protection);
    }
  }
  TrapLockImage(TrapSlot, Sealed);
}

MappedImage::~MappedImage() {
  // Symbols and trap slot go before the memory does, since a later mmap may hand out the same
  // addresses.
  EcSmmImageUnmapped(CopyName, Base() + EntryRva);
  TrapRemoveImage(TrapSlot);
  munmap(Mapping, MappingSize);
}

EFI_STATUS MappedImage::CallEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) const {
  using ENTRY = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
  const auto Entry = reinterpret_cast<ENTRY>(Base() + EntryRva);
  return Entry(ImageHandle, SystemTable);
}

} // namespace loader
