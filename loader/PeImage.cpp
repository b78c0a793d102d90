/*
 * Reads a PE32+ file from a byte vector into a PeInfo, then judges whether the runner can take it.
 * ParsePe follows the offsets from the MZ header to the COFF and optional headers and the section
 * table, and walks the base relocations last, because finding them in the file needs the sections.
 * CheckRunnable looks only at the fields ParsePe filled, so it has to come second.
 */
#include "PeImage.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace loader {

namespace {
// Returns false so that a check can set its message and leave in one statement; a null Error drops
// the message.
bool Fail(std::string *Error, const std::string &Message) {
  if (Error != nullptr) {
    *Error = Message;
  }
  return false;
}

// Header fields may sit at unaligned offsets, hence memcpy. The bytes are taken in host order,
// which matches PE's little-endian fields on x86. On false, Out keeps its value.
template <typename T> bool Get(const std::vector<uint8_t> &F, uint64_t Offset, T *Out) {
  if (Offset + sizeof(T) > F.size()) {
    return false;
  }
  std::memcpy(Out, F.data() + Offset, sizeof(T));
  return true;
}

// The file offset holding an RVA, through the section table.
bool RvaToOffset(const PeInfo &Info, uint32_t Rva, uint32_t Size, uint64_t *Offset) {
  for (const PeSection &S : Info.Sections) {
    // RawSize rather than VirtualSize is the limit, so the whole range is backed by file bytes.
    // For a section at RVA 0x3000 with raw offset 0x1200, RVA 0x3010 maps to 0x1210.
    if (Rva >= S.VirtualAddress && uint64_t{Rva} + Size <= uint64_t{S.VirtualAddress} + S.RawSize) {
      *Offset = uint64_t{S.RawOffset} + (Rva - S.VirtualAddress);
      return true;
    }
  }
  return false;
}
} // namespace

// A path that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Sections and relocations are appended, so Info must start out fresh. After a false return it may
// be partly filled.
bool ParsePe(const std::vector<uint8_t> &F, PeInfo *Info, std::string *Error) {
  uint16_t Mz = 0;
  uint32_t PeOffset = 0;
  if (!Get(F, 0, &Mz) || Mz != 0x5A4D || !Get(F, 0x3C, &PeOffset)) {
    return Fail(Error, "not a PE image: no MZ header");
  }
  uint32_t Signature = 0;
  if (!Get(F, PeOffset, &Signature) || Signature != 0x00004550) {
    return Fail(Error, "not a PE image: no PE signature");
  }
  const uint64_t Coff = PeOffset + 4;
  uint16_t Sections = 0;
  uint16_t OptionalSize = 0;
  if (!Get(F, Coff, &Info->Machine) || !Get(F, Coff + 2, &Sections) || !Get(F, Coff + 16, &OptionalSize) ||
      !Get(F, Coff + 18, &Info->Characteristics)) {
    return Fail(Error, "truncated COFF header");
  }
  const uint64_t Opt = Coff + 20;
  if (!Get(F, Opt, &Info->Magic)) {
    return Fail(Error, "truncated optional header");
  }
  // This must precede the reads below: PE32 lays out its optional header differently, with a
  // 4-byte ImageBase at another offset.
  if (Info->Magic != PeMagicPe32Plus) {
    return Fail(Error, "not PE32+ (optional header magic is not 0x20B)");
  }
  uint32_t DirectoryCount = 0;
  bool Ok = Get(F, Opt + 16, &Info->EntryRva) && Get(F, Opt + 24, &Info->ImageBase) &&
            Get(F, Opt + 32, &Info->SectionAlignment) && Get(F, Opt + 36, &Info->FileAlignment) &&
            Get(F, Opt + 56, &Info->SizeOfImage) && Get(F, Opt + 60, &Info->SizeOfHeaders) &&
            Get(F, Opt + 68, &Info->Subsystem) && Get(F, Opt + 70, &Info->DllCharacteristics) &&
            Get(F, Opt + 108, &DirectoryCount);
  if (!Ok) {
    return Fail(Error, "truncated optional header");
  }
  // Directory entries are 8 bytes, RVA then size, from offset 112: imports are entry 1 and base
  // relocations entry 5. A header with fewer entries leaves the sizes at 0, which CheckRunnable
  // reads as no imports or no relocations.
  if (DirectoryCount > 1) {
    Get(F, Opt + 112 + 8, &Info->ImportRva);
    Get(F, Opt + 112 + 12, &Info->ImportSize);
  }
  if (DirectoryCount > 5) {
    Get(F, Opt + 112 + 40, &Info->RelocRva);
    Get(F, Opt + 112 + 44, &Info->RelocSize);
  }
  // The optional header's length varies with its directory count, so the declared size locates the
  // table.
  const uint64_t SectionTable = Opt + OptionalSize;
  for (uint16_t I = 0; I < Sections; I++) {
    const uint64_t S = SectionTable + 40ull * I;
    if (S + 40 > F.size()) {
      return Fail(Error, "truncated section table");
    }
    PeSection Section;
    // A name of exactly 8 characters has no terminator, so the length is capped.
    Section.Name.assign(reinterpret_cast<const char *>(F.data() + S), strnlen(reinterpret_cast<const char *>(F.data() + S), 8));
    Get(F, S + 8, &Section.VirtualSize);
    Get(F, S + 12, &Section.VirtualAddress);
    Get(F, S + 16, &Section.RawSize);
    Get(F, S + 20, &Section.RawOffset);
    Get(F, S + 36, &Section.Characteristics);
    // MappedImage copies section data without checking the file's size again, so it depends on
    // this test.
    if (uint64_t{Section.RawOffset} + Section.RawSize > F.size()) {
      return Fail(Error, "section " + Section.Name + " lies outside the file");
    }
    Info->Sections.push_back(Section);
  }
  if (Info->RelocSize != 0) {
    uint64_t Offset = 0;
    if (!RvaToOffset(*Info, Info->RelocRva, Info->RelocSize, &Offset)) {
      return Fail(Error, "base relocation directory outside every section");
    }
    uint64_t Pos = 0;
    while (Pos + 8 <= Info->RelocSize) {
      uint32_t Page = 0;
      uint32_t BlockSize = 0;
      Get(F, Offset + Pos, &Page);
      Get(F, Offset + Pos + 4, &BlockSize);
      // BlockSize includes the 8-byte block header. A smaller value is refused, as 0 would keep
      // Pos from ever advancing.
      if (BlockSize < 8 || Pos + BlockSize > Info->RelocSize) {
        return Fail(Error, "malformed base relocation block");
      }
      for (uint64_t E = 8; E + 2 <= BlockSize; E += 2) {
        uint16_t Entry = 0;
        Get(F, Offset + Pos + E, &Entry);
        // The top four bits are the type, the low twelve the offset in the page: 0xA010 in page
        // 0x2000 is type 10 at RVA 0x2010. Absolute entries only pad a block and are skipped.
        const uint16_t Type = Entry >> 12;
        if (Type == PeRelocationDir64) {
          Info->Dir64Relocations.push_back(Page + (Entry & 0xFFF));
        } else if (Type != PeRelocationAbsolute) {
          return Fail(Error, "unsupported base relocation type " + std::to_string(Type));
        }
      }
      Pos += BlockSize;
    }
  }
  return true;
}

bool CheckRunnable(const PeInfo &Info, std::string *Error) {
  if (Info.Machine != PeMachineX64) {
    return Fail(Error, "not an x86-64 image (machine is not 0x8664)");
  }
  if (Info.Subsystem < PeSubsystemEfiApplication || Info.Subsystem > PeSubsystemEfiRuntimeDriver) {
    return Fail(Error, "not an EFI image (subsystem " + std::to_string(Info.Subsystem) + ")");
  }
  // mmap chooses where a copy lands, so an image that cannot be rebased is of no use here.
  if ((Info.Characteristics & PeRelocationsStripped) != 0 || Info.RelocSize == 0) {
    return Fail(Error, "not relocatable (no base relocations)");
  }
  if (Info.ImportSize != 0) {
    return Fail(Error, "the image imports symbols; an EFI image must not");
  }
  // RVA 0 holds the MZ header, not code; in a PE file it means there is no entry point.
  if (Info.EntryRva == 0 || Info.EntryRva >= Info.SizeOfImage) {
    return Fail(Error, "entry point outside the image");
  }
  return true;
}

} // namespace loader
