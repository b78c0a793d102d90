// The PE32+ checks of an image handed to SMM, its copy into SMRAM and its
// base relocations. Every offset and size read from the file is checked
// against the file's size, and every place written against SizeOfImage,
// in 64-bit arithmetic so no sum wraps.

#include "SmmBridge.h"

static constexpr UINT16 DosMagic = 0x5A4D;        // "MZ"
static constexpr UINT32 PeSignature = 0x00004550; // "PE\0\0"
static constexpr UINT16 MachineX64 = 0x8664;
static constexpr UINT16 MagicPe32Plus = 0x20B;
static constexpr UINT16 RelocationsStripped = 0x0001;
static constexpr UINT64 DosHeaderSize = 0x40;
static constexpr UINT64 NewHeaderOffsetField = 0x3C;
static constexpr UINT64 FileHeaderSize = 20;
static constexpr UINT64 SectionHeaderSize = 40;
// Offsets in the PE32+ optional header.
static constexpr UINT64 OptEntryPoint = 16;
static constexpr UINT64 OptImageBase = 24;
static constexpr UINT64 OptSizeOfImage = 56;
static constexpr UINT64 OptSizeOfHeaders = 60;
static constexpr UINT64 OptNumberOfRvaAndSizes = 108;
static constexpr UINT64 OptDataDirectory = 112;
static constexpr UINT64 RelocationDirectory = 5;
static constexpr UINT16 RelocationAbsolute = 0;
static constexpr UINT16 RelocationDir64 = 10;
static constexpr UINT32 SectionContainsCode = 0x00000020;
static constexpr UINT32 SectionExecutable = 0x20000000;

static UINT16 Read16(const UINT8 *P) { return static_cast<UINT16>(P[0] | (P[1] << 8)); }
static UINT32 Read32(const UINT8 *P) { return Read16(P) | (static_cast<UINT32>(Read16(P + 2)) << 16); }
static UINT64 Read64(const UINT8 *P) { return Read32(P) | (static_cast<UINT64>(Read32(P + 4)) << 32); }
static VOID Write64(UINT8 *P, UINT64 Value) {
  for (UINTN I = 0; I < 8; I++) {
    P[I] = static_cast<UINT8>(Value >> (8 * I));
  }
}

// A section's bytes taken from the file: its raw data, no more than its
// virtual size when that is given.
static UINT64 SectionCopySize(UINT32 VirtualSize, UINT32 RawSize) {
  return (VirtualSize != 0 && VirtualSize < RawSize) ? VirtualSize : RawSize;
}

EFI_STATUS SmmPeImageCheck(const UINT8 *File, UINTN FileSize, SMM_PE_IMAGE_INFO *Info) {
  const UINT64 Size = FileSize;
  if (File == nullptr || Size < DosHeaderSize || Read16(File) != DosMagic) {
    return EFI_LOAD_ERROR;
  }
  const UINT64 PeOffset = Read32(File + NewHeaderOffsetField);
  if (PeOffset + 4 + FileHeaderSize > Size || Read32(File + PeOffset) != PeSignature) {
    return EFI_LOAD_ERROR;
  }
  const UINT8 *Coff = File + PeOffset + 4;
  if (Read16(Coff) != MachineX64) {
    return EFI_UNSUPPORTED;
  }
  const UINT64 NumberOfSections = Read16(Coff + 2);
  const UINT64 OptSize = Read16(Coff + 16);
  const UINT64 OptOffset = PeOffset + 4 + FileHeaderSize;
  if (OptSize < 2 || OptOffset + OptSize > Size) {
    return EFI_LOAD_ERROR;
  }
  const UINT8 *Opt = File + OptOffset;
  if (Read16(Opt) != MagicPe32Plus) {
    return EFI_UNSUPPORTED;
  }
  if (OptSize < OptDataDirectory) {
    return EFI_LOAD_ERROR;
  }
  const UINT64 DirectoryCount = Read32(Opt + OptNumberOfRvaAndSizes);
  if (DirectoryCount > 16 || OptDataDirectory + 8 * DirectoryCount > OptSize) {
    return EFI_LOAD_ERROR;
  }
  const UINT64 SectionTable = OptOffset + OptSize;
  if (SectionTable + SectionHeaderSize * NumberOfSections > Size) {
    return EFI_LOAD_ERROR;
  }
  const UINT64 SizeOfImage = Read32(Opt + OptSizeOfImage);
  const UINT64 SizeOfHeaders = Read32(Opt + OptSizeOfHeaders);
  const UINT64 EntryRva = Read32(Opt + OptEntryPoint);
  if (SizeOfImage == 0 || SizeOfHeaders > SizeOfImage || SizeOfHeaders > Size || EntryRva == 0 ||
      EntryRva >= SizeOfImage) {
    return EFI_LOAD_ERROR;
  }
  for (UINT64 I = 0; I < NumberOfSections; I++) {
    const UINT8 *Section = File + SectionTable + SectionHeaderSize * I;
    const UINT64 VirtualSize = Read32(Section + 8);
    const UINT64 VirtualAddress = Read32(Section + 12);
    const UINT64 RawSize = Read32(Section + 16);
    const UINT64 RawOffset = Read32(Section + 20);
    const UINT64 Copy = SectionCopySize(static_cast<UINT32>(VirtualSize), static_cast<UINT32>(RawSize));
    const UINT64 Extent = VirtualSize > Copy ? VirtualSize : Copy;
    if (VirtualAddress + Extent > SizeOfImage) {
      return EFI_LOAD_ERROR;
    }
    if (Copy != 0 && RawOffset + Copy > Size) {
      return EFI_LOAD_ERROR;
    }
  }
  UINT64 RelocationRva = 0;
  UINT64 RelocationSize = 0;
  if (DirectoryCount > RelocationDirectory) {
    RelocationRva = Read32(Opt + OptDataDirectory + 8 * RelocationDirectory);
    RelocationSize = Read32(Opt + OptDataDirectory + 8 * RelocationDirectory + 4);
    if (RelocationSize != 0 && RelocationRva + RelocationSize > SizeOfImage) {
      return EFI_LOAD_ERROR;
    }
  }
  Info->SizeOfImage = static_cast<UINT32>(SizeOfImage);
  Info->SizeOfHeaders = static_cast<UINT32>(SizeOfHeaders);
  Info->EntryRva = static_cast<UINT32>(EntryRva);
  Info->PreferredBase = Read64(Opt + OptImageBase);
  Info->Characteristics = Read16(Coff + 18);
  Info->NumberOfSections = static_cast<UINT16>(NumberOfSections);
  Info->SectionTableOffset = SectionTable;
  Info->RelocationRva = static_cast<UINT32>(RelocationRva);
  Info->RelocationSize = static_cast<UINT32>(RelocationSize);
  return EFI_SUCCESS;
}

// The fixups are read from the copy in SMRAM, one block at a time, each
// block and each place checked before it is used.
static EFI_STATUS Relocate(const SMM_PE_IMAGE_INFO *Info, UINT8 *Base) {
  const UINT64 Delta = reinterpret_cast<UINTN>(Base) - Info->PreferredBase;
  if (Info->RelocationSize == 0) {
    if (Delta != 0 && (Info->Characteristics & RelocationsStripped) != 0) {
      return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
  }
  const UINT64 End = static_cast<UINT64>(Info->RelocationRva) + Info->RelocationSize;
  UINT64 Block = Info->RelocationRva;
  while (Block + 8 <= End) {
    const UINT64 PageRva = Read32(Base + Block);
    const UINT64 BlockSize = Read32(Base + Block + 4);
    if (BlockSize < 8 || Block + BlockSize > End) {
      return EFI_LOAD_ERROR;
    }
    for (UINT64 Entry = Block + 8; Entry + 2 <= Block + BlockSize; Entry += 2) {
      const UINT16 Fixup = Read16(Base + Entry);
      const UINT16 Type = static_cast<UINT16>(Fixup >> 12);
      const UINT64 Place = PageRva + (Fixup & 0x0FFF);
      if (Type == RelocationAbsolute) {
        continue;
      }
      if (Type != RelocationDir64) {
        return EFI_UNSUPPORTED;
      }
      if (Place + 8 > Info->SizeOfImage) {
        return EFI_LOAD_ERROR;
      }
      Write64(Base + Place, Read64(Base + Place) + Delta);
    }
    Block += BlockSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS SmmPeImageLoad(const UINT8 *File, const SMM_PE_IMAGE_INFO *Info, UINT8 *Base) {
  BridgeZero(Base, Info->SizeOfImage);
  BridgeCopy(Base, File, Info->SizeOfHeaders);
  for (UINT64 I = 0; I < Info->NumberOfSections; I++) {
    const UINT8 *Section = File + Info->SectionTableOffset + SectionHeaderSize * I;
    const UINT32 VirtualSize = Read32(Section + 8);
    const UINT32 VirtualAddress = Read32(Section + 12);
    const UINT32 RawSize = Read32(Section + 16);
    const UINT32 RawOffset = Read32(Section + 20);
    const UINT64 Copy = SectionCopySize(VirtualSize, RawSize);
    if (Copy != 0) {
      BridgeCopy(Base + VirtualAddress, File + RawOffset, Copy);
    }
  }
  return Relocate(Info, Base);
}

BOOLEAN SmmPeImagePageIsCode(const UINT8 *File, const SMM_PE_IMAGE_INFO *Info, UINT64 Page) {
  const UINT64 Start = Page * SmmBridgePageSize;
  const UINT64 End = Start + SmmBridgePageSize;
  for (UINT64 I = 0; I < Info->NumberOfSections; I++) {
    const UINT8 *Section = File + Info->SectionTableOffset + SectionHeaderSize * I;
    const UINT32 VirtualSize = Read32(Section + 8);
    const UINT64 VirtualAddress = Read32(Section + 12);
    const UINT64 Copy = SectionCopySize(VirtualSize, Read32(Section + 16));
    const UINT64 Extent = VirtualSize > Copy ? VirtualSize : Copy;
    const UINT32 Characteristics = Read32(Section + 36);
    if ((Characteristics & (SectionContainsCode | SectionExecutable)) != 0 && VirtualAddress < End &&
        Start < VirtualAddress + Extent) {
      return TRUE;
    }
  }
  return FALSE;
}
