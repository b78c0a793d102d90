#include "tools/ecsmm-ovmf/DxeVolumeInsert.h"

#include <cstring>
#include <optional>
#include <string>

#include "tools/ecsmm-ovmf/ImageError.h"
#include "uefi/PiFirmware.h"

namespace ovmf {

namespace {

// The GUID-defined section encoding that OVMF's build compresses its
// volumes with: LZMA, alone format.
constexpr EFI_GUID LzmaSectionGuid = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
constexpr EFI_GUID FileSystem2Guid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;

// What a decompressed section may hold at most: far beyond any volume of
// a 4 MiB flash image, and a bound on what a corrupt header can ask for.
constexpr std::size_t DecompressedLimit = 256u << 20;

// The State of a complete file, as set (a bare FFS file's).
constexpr UINT8 CompleteFileState = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

std::size_t AlignUp(std::size_t Value, std::size_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

template <typename T> T Load(const Bytes &Buffer, std::size_t At, const std::string &What) {
  if (At > Buffer.size() || Buffer.size() - At < sizeof(T)) {
    throw IMAGE_ERROR(What + " at " + Hex(At) + " runs past the end of its buffer");
  }
  T Value;
  std::memcpy(&Value, &Buffer[At], sizeof(T));
  return Value;
}

template <typename T> void Store(Bytes &Buffer, std::size_t At, const T &Value) {
  std::memcpy(&Buffer[At], &Value, sizeof(T));
}

std::size_t Size24(const UINT8 (&Size)[3]) { return Size[0] | Size[1] << 8 | Size[2] << 16; }

void PutSize24(UINT8 (&Size)[3], std::size_t Value) {
  Size[0] = static_cast<UINT8>(Value);
  Size[1] = static_cast<UINT8>(Value >> 8);
  Size[2] = static_cast<UINT8>(Value >> 16);
}

UINT8 Sum8(const UINT8 *Data, std::size_t Size) {
  UINT8 Sum = 0;
  for (std::size_t I = 0; I < Size; I++) {
    Sum = static_cast<UINT8>(Sum + Data[I]);
  }
  return Sum;
}

// The header's sum with State and FileChecksum taken as zero: zero when
// HeaderChecksum is right.
UINT8 HeaderSum(EFI_FFS_FILE_HEADER Header) {
  Header.State = 0;
  Header.FileChecksum = 0;
  return Sum8(reinterpret_cast<const UINT8 *>(&Header), sizeof(Header));
}

UINT8 FileChecksumFor(const EFI_FFS_FILE_HEADER &Header, const UINT8 *Data, std::size_t Size) {
  return (Header.Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? static_cast<UINT8>(-Sum8(Data, Size)) : FFS_FIXED_CHECKSUM;
}

std::string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

// A firmware volume within a buffer; offsets are the buffer's.
struct VOLUME {
  std::size_t Base;
  std::size_t Length;
  std::size_t HeaderLength;
  UINT8 Erased; // the byte of erased flash: 0xFF with erase polarity 1
  bool Ffs2;
  std::string Where; // for messages
};

// The volume whose header starts at Base (room: Avail bytes), or nothing
// when no volume signature is there. A header that has the signature but
// is inconsistent is refused.
std::optional<VOLUME> ParseVolume(const Bytes &Buffer, std::size_t Base, std::size_t Avail, const std::string &Where) {
  constexpr std::size_t MinHeader = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  if (Avail < MinHeader) {
    return std::nullopt;
  }
  const auto Header = Load<EFI_FIRMWARE_VOLUME_HEADER>(Buffer, Base, Where);
  if (Header.Signature != EFI_FVH_SIGNATURE) {
    return std::nullopt;
  }
  const std::string Name = "the volume at " + Hex(Base) + " of " + Where;
  if (Header.FvLength > Avail || Header.FvLength < MinHeader) {
    throw IMAGE_ERROR(Name + " claims " + Hex(Header.FvLength) + " bytes; " + Hex(Avail) + " are there");
  }
  if (Header.HeaderLength < MinHeader || Header.HeaderLength > Header.FvLength || Header.HeaderLength % 2 != 0) {
    throw IMAGE_ERROR(Name + " has a header length of " + Hex(Header.HeaderLength));
  }
  UINT16 Sum = 0;
  for (std::size_t I = 0; I < Header.HeaderLength; I += 2) {
    Sum = static_cast<UINT16>(Sum + (Buffer[Base + I] | Buffer[Base + I + 1] << 8));
  }
  if (Sum != 0) {
    throw IMAGE_ERROR(Name + " has a bad header checksum");
  }
  return VOLUME{Base,
                static_cast<std::size_t>(Header.FvLength),
                Header.HeaderLength,
                static_cast<UINT8>((Header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 0xFF : 0x00),
                EfiGuidEqual(&Header.FileSystemGuid, &FileSystem2Guid),
                Name};
}

struct FILE_AT {
  std::size_t Offset; // of the header, in the buffer
  std::size_t Size;   // header included
  EFI_FFS_FILE_HEADER Header;
};

struct VOLUME_FILES {
  std::vector<FILE_AT> Files;
  std::size_t FreeStart; // in the buffer: where the free space begins
};

bool IsErased(const Bytes &Buffer, std::size_t From, std::size_t To, UINT8 Erased) {
  for (std::size_t I = From; I < To; I++) {
    if (Buffer[I] != Erased) {
      return false;
    }
  }
  return true;
}

// The files of an FFS2 volume, up to its free space, which must be erased
// to the volume's end.
VOLUME_FILES WalkFiles(const Bytes &Buffer, const VOLUME &Volume) {
  VOLUME_FILES Out;
  const std::size_t End = Volume.Base + Volume.Length;
  std::size_t At = Volume.Base + AlignUp(Volume.HeaderLength, EFI_FFS_FILE_ALIGNMENT);
  while (At + sizeof(EFI_FFS_FILE_HEADER) <= End && !IsErased(Buffer, At, At + sizeof(EFI_FFS_FILE_HEADER), Volume.Erased)) {
    const auto Header = Load<EFI_FFS_FILE_HEADER>(Buffer, At, "a file header");
    const std::string Name = "the file at " + Hex(At - Volume.Base) + " of " + Volume.Where;
    if ((Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
      throw IMAGE_ERROR(Name + " is a large file (32-bit size), which this tool does not handle");
    }
    const std::size_t Size = Size24(Header.Size);
    if (Size < sizeof(Header) || Size > End - At) {
      throw IMAGE_ERROR(Name + " claims " + Hex(Size) + " bytes, past the volume's end");
    }
    if (HeaderSum(Header) != 0) {
      throw IMAGE_ERROR(Name + " has a bad header checksum");
    }
    Out.Files.push_back({At, Size, Header});
    At = Volume.Base + AlignUp(At + Size - Volume.Base, EFI_FFS_FILE_ALIGNMENT);
  }
  Out.FreeStart = At < End ? At : End;
  if (!IsErased(Buffer, Out.FreeStart, End, Volume.Erased)) {
    throw IMAGE_ERROR("the free space of " + Volume.Where + " (from " + Hex(Out.FreeStart - Volume.Base) +
                      ") is not erased");
  }
  return Out;
}

struct SECTION_AT {
  std::size_t Offset; // in the buffer
  std::size_t Size;   // header included
  UINT8 Type;
};

// The sections between Start and End, each at a 4-byte boundary counted
// from Origin (the file's start, or the start of a decompressed buffer).
std::vector<SECTION_AT> WalkSections(const Bytes &Buffer, std::size_t Origin, std::size_t Start, std::size_t End,
                                     const std::string &Where) {
  std::vector<SECTION_AT> Out;
  std::size_t At = Start;
  while (At + sizeof(EFI_COMMON_SECTION_HEADER) <= End) {
    const auto Header = Load<EFI_COMMON_SECTION_HEADER>(Buffer, At, "a section header");
    const std::size_t Size = Size24(Header.Size);
    const std::string Name = "the section at " + Hex(At - Origin) + " of " + Where;
    if (Size == EFI_SECTION_SIZE_EXTENDED) {
      throw IMAGE_ERROR(Name + " has an extended (32-bit) size, which this tool does not handle");
    }
    if (Size < sizeof(Header) || Size > End - At) {
      throw IMAGE_ERROR(Name + " claims " + Hex(Size) + " bytes, past its end");
    }
    Out.push_back({At, Size, Header.Type});
    At = Origin + AlignUp(At + Size - Origin, EFI_SECTION_ALIGNMENT);
  }
  return Out;
}

// Where the DXE volume was found: the outer volume, its file, the file's
// compressed section, the decompressed data and the volume within them.
struct DXE_VOLUME_AT {
  VOLUME Outer;
  VOLUME_FILES OuterFiles;
  std::size_t FileIndex;
  std::vector<SECTION_AT> FileSections;
  std::size_t SectionIndex;
  EFI_GUID_DEFINED_SECTION SectionHeader;
  Bytes Decompressed;
  VOLUME Dxe;
};

bool HoldsDxeCore(const Bytes &Buffer, const VOLUME &Volume) {
  for (const FILE_AT &F : WalkFiles(Buffer, Volume).Files) {
    if (F.Header.Type == EFI_FV_FILETYPE_DXE_CORE) {
      return true;
    }
  }
  return false;
}

// Every FFS2 volume of the image, in order from its start; in each, every
// firmware-volume-image file; in each, every LZMA section; in its data,
// every volume image that holds the DXE core. Exactly one must be found.
DXE_VOLUME_AT FindDxeVolume(const Bytes &Code) {
  std::vector<DXE_VOLUME_AT> Found;
  std::size_t At = 0;
  while (std::optional<VOLUME> Outer = ParseVolume(Code, At, Code.size() - At, "the image")) {
    At += Outer->Length;
    if (!Outer->Ffs2) {
      continue;
    }
    const VOLUME_FILES Files = WalkFiles(Code, *Outer);
    for (std::size_t F = 0; F < Files.Files.size(); F++) {
      const FILE_AT &File = Files.Files[F];
      if (File.Header.Type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        continue;
      }
      const std::string FileName = "the file " + GuidText(File.Header.Name) + " of " + Outer->Where;
      const auto Sections = WalkSections(Code, File.Offset, File.Offset + sizeof(EFI_FFS_FILE_HEADER),
                                         File.Offset + File.Size, FileName);
      for (std::size_t S = 0; S < Sections.size(); S++) {
        if (Sections[S].Type != EFI_SECTION_GUID_DEFINED) {
          continue;
        }
        const auto Guided = Load<EFI_GUID_DEFINED_SECTION>(Code, Sections[S].Offset, "a GUID-defined section");
        if (!EfiGuidEqual(&Guided.SectionDefinitionGuid, &LzmaSectionGuid)) {
          continue;
        }
        if (Guided.DataOffset < sizeof(Guided) || Guided.DataOffset > Sections[S].Size) {
          throw IMAGE_ERROR("the LZMA section of " + FileName + " has its data at " + Hex(Guided.DataOffset) +
                            ", outside the section");
        }
        Bytes Data = LzmaAloneDecode(&Code[Sections[S].Offset + Guided.DataOffset],
                                     Sections[S].Size - Guided.DataOffset, DecompressedLimit);
        const std::string DataName = "the decompressed section of " + FileName;
        for (const SECTION_AT &Image : WalkSections(Data, 0, 0, Data.size(), DataName)) {
          if (Image.Type != EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
            continue;
          }
          const std::size_t Base = Image.Offset + sizeof(EFI_COMMON_SECTION_HEADER);
          std::optional<VOLUME> Inner = ParseVolume(Data, Base, Image.Size - sizeof(EFI_COMMON_SECTION_HEADER), DataName);
          if (Inner && Inner->Ffs2 && HoldsDxeCore(Data, *Inner)) {
            Found.push_back({*Outer, Files, F, Sections, S, Guided, Data, *Inner});
          }
        }
      }
    }
  }
  if (Found.size() != 1) {
    throw IMAGE_ERROR(std::string(Found.empty() ? "found no" : "found " + std::to_string(Found.size())) +
                      " firmware volume with the DXE core inside an LZMA-compressed section of a volume-image file"
                      " of the image's volumes: not an OVMF CODE image as expected");
  }
  return std::move(Found.front());
}

// Checks one FFS file as given: sizes, both checksums, the State of a
// complete file, and no alignment or size form beyond the tool's.
void CheckFile(const Bytes &File, std::size_t Index) {
  const std::string Name = "FFS file " + std::to_string(Index + 1);
  if (File.size() < sizeof(EFI_FFS_FILE_HEADER)) {
    throw IMAGE_ERROR(Name + " is shorter than a file header (" + std::to_string(File.size()) + " bytes)");
  }
  const auto Header = Load<EFI_FFS_FILE_HEADER>(File, 0, Name);
  const std::string Named = Name + " (" + GuidText(Header.Name) + ")";
  if ((Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
    throw IMAGE_ERROR(Named + " is a large file (32-bit size), which this tool does not insert");
  }
  if ((Header.Attributes & (FFS_ATTRIB_DATA_ALIGNMENT | FFS_ATTRIB_DATA_ALIGNMENT_2)) != 0) {
    throw IMAGE_ERROR(Named + " asks for a data alignment (attributes " + Hex(Header.Attributes) +
                      "); this tool places files at 8-byte boundaries only");
  }
  if (Size24(Header.Size) != File.size()) {
    throw IMAGE_ERROR(Named + " states " + std::to_string(Size24(Header.Size)) + " bytes but has " +
                      std::to_string(File.size()));
  }
  if (HeaderSum(Header) != 0) {
    throw IMAGE_ERROR(Named + " has a bad header checksum");
  }
  const UINT8 *Data = File.data() + sizeof(Header);
  if (FileChecksumFor(Header, Data, File.size() - sizeof(Header)) != Header.FileChecksum) {
    throw IMAGE_ERROR(Named + " has a bad data checksum");
  }
  if (Header.State != CompleteFileState) {
    throw IMAGE_ERROR(Named + " has State " + Hex(Header.State) + ", not that of a complete file as built (" +
                      Hex(CompleteFileState) + ")");
  }
}

} // namespace

Bytes InsertIntoDxeVolume(const Bytes &Code, const std::vector<Bytes> &Files, INSERT_SUMMARY &Summary) {
  for (std::size_t I = 0; I < Files.size(); I++) {
    CheckFile(Files[I], I);
  }
  DXE_VOLUME_AT Found = FindDxeVolume(Code);
  Bytes &Data = Found.Decompressed;
  const VOLUME &Dxe = Found.Dxe;
  const VOLUME_FILES DxeFiles = WalkFiles(Data, Dxe);
  const std::size_t DxeEnd = Dxe.Base + Dxe.Length;
  Summary = {};
  Summary.OuterVolumeOffset = Found.Outer.Base;
  Summary.DxeVolumeLength = Dxe.Length;
  Summary.DxeFreeBefore = DxeEnd - DxeFiles.FreeStart;

  // Each file at the next 8-byte boundary of the free space; the bytes in
  // between stay erased.
  std::vector<EFI_GUID> Names;
  for (const FILE_AT &F : DxeFiles.Files) {
    if (F.Header.Type != EFI_FV_FILETYPE_FFS_PAD) {
      Names.push_back(F.Header.Name);
    }
  }
  std::size_t At = DxeFiles.FreeStart;
  for (std::size_t I = 0; I < Files.size(); I++) {
    const Bytes &File = Files[I];
    const auto Header = Load<EFI_FFS_FILE_HEADER>(File, 0, "an FFS file");
    for (const EFI_GUID &Name : Names) {
      if (EfiGuidEqual(&Name, &Header.Name)) {
        throw IMAGE_ERROR("FFS file " + std::to_string(I + 1) + ": the DXE volume already holds a file " +
                          GuidText(Header.Name));
      }
    }
    Names.push_back(Header.Name);
    At = Dxe.Base + AlignUp(At - Dxe.Base, EFI_FFS_FILE_ALIGNMENT);
    if (At > DxeEnd || File.size() > DxeEnd - At) {
      throw IMAGE_ERROR("FFS file " + std::to_string(I + 1) + " (" + GuidText(Header.Name) + ", " +
                        std::to_string(File.size()) + " bytes) does not fit the DXE volume's free space: " +
                        std::to_string(At > DxeEnd ? 0 : DxeEnd - At) + " bytes are left");
    }
    std::memcpy(&Data[At], File.data(), File.size());
    // A volume that erases to ones stores the State bits inverted.
    Data[At + EFI_OFFSET_OF(EFI_FFS_FILE_HEADER, State)] = static_cast<UINT8>(Header.State ^ Dxe.Erased);
    Summary.FileOffsets.push_back(At - Dxe.Base);
    At += File.size();
  }
  Summary.DxeFreeAfter = DxeEnd - At;

  // The section again, with the data recompressed; it must stay the last
  // section of its file, and the file the last of its volume, so that
  // nothing behind them moves.
  const SECTION_AT &Section = Found.FileSections[Found.SectionIndex];
  const FILE_AT &File = Found.OuterFiles.Files[Found.FileIndex];
  const std::string FileName = "the file " + GuidText(File.Header.Name) + " of " + Found.Outer.Where;
  if (Found.SectionIndex + 1 != Found.FileSections.size()) {
    throw IMAGE_ERROR("the LZMA section is not the last section of " + FileName);
  }
  if (Found.FileIndex + 1 != Found.OuterFiles.Files.size()) {
    throw IMAGE_ERROR(FileName + " is not the last file of its volume");
  }
  std::uint8_t LzmaHeader[LzmaAloneHeaderSize];
  std::memcpy(LzmaHeader, &Code[Section.Offset + Found.SectionHeader.DataOffset], sizeof(LzmaHeader));
  const Bytes Compressed = LzmaAloneEncode(Data, LzmaHeader);

  Bytes NewSection(Code.begin() + static_cast<std::ptrdiff_t>(Section.Offset),
                   Code.begin() + static_cast<std::ptrdiff_t>(Section.Offset + Found.SectionHeader.DataOffset));
  NewSection.insert(NewSection.end(), Compressed.begin(), Compressed.end());
  if (NewSection.size() >= EFI_SECTION_SIZE_EXTENDED) {
    throw IMAGE_ERROR("the recompressed section (" + std::to_string(NewSection.size()) +
                      " bytes) needs an extended size, which this tool does not write");
  }
  EFI_GUID_DEFINED_SECTION SectionHeader = Found.SectionHeader;
  PutSize24(SectionHeader.CommonHeader.Size, NewSection.size());
  Store(NewSection, 0, SectionHeader);

  Bytes FileData(Code.begin() + static_cast<std::ptrdiff_t>(File.Offset + sizeof(EFI_FFS_FILE_HEADER)),
                 Code.begin() + static_cast<std::ptrdiff_t>(Section.Offset));
  FileData.insert(FileData.end(), NewSection.begin(), NewSection.end());
  const std::size_t NewFileSize = sizeof(EFI_FFS_FILE_HEADER) + FileData.size();
  const std::size_t OuterEnd = Found.Outer.Base + Found.Outer.Length;
  if (NewFileSize >= 0x1000000 || NewFileSize > OuterEnd - File.Offset) {
    throw IMAGE_ERROR("the recompressed DXE volume does not fit " + Found.Outer.Where + ": " + FileName + " needs " +
                      std::to_string(NewFileSize) + " bytes, " + std::to_string(OuterEnd - File.Offset) +
                      " are there");
  }
  EFI_FFS_FILE_HEADER FileHeader = File.Header;
  PutSize24(FileHeader.Size, NewFileSize);
  FileHeader.HeaderChecksum = 0;
  FileHeader.HeaderChecksum = static_cast<UINT8>(-HeaderSum(FileHeader));
  FileHeader.FileChecksum = FileChecksumFor(FileHeader, FileData.data(), FileData.size());

  Bytes Out = Code;
  Store(Out, File.Offset, FileHeader);
  std::memcpy(&Out[File.Offset + sizeof(FileHeader)], FileData.data(), FileData.size());
  // A shorter file leaves erased flash behind it, as the free space is.
  for (std::size_t I = File.Offset + NewFileSize; I < File.Offset + File.Size; I++) {
    Out[I] = Found.Outer.Erased;
  }
  Summary.SectionSizeBefore = Section.Size;
  Summary.SectionSizeAfter = NewSection.size();
  const std::size_t NewFileEnd =
      Found.Outer.Base + AlignUp(File.Offset + NewFileSize - Found.Outer.Base, EFI_FFS_FILE_ALIGNMENT);
  Summary.OuterFreeAfter = NewFileEnd < OuterEnd ? OuterEnd - NewFileEnd : 0;
  return Out;
}

} // namespace ovmf
