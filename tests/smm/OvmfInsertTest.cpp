// ecsmm-ovmf's insertion on CODE images built here in OVMF's layout (an
// outer volume whose one file holds, LZMA-compressed, a PEI volume and a
// DXE volume with a DXE core; a second volume after it), read back with
// liblzma's own decoder and the layouts of uefi/PiFirmware.h; and each
// input it must refuse, with the reason it gives.

#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tools/ecsmm-ovmf/DxeVolumeInsert.h"
#include "tools/ecsmm-ovmf/ImageError.h"
#include "uefi/PiFirmware.h"

namespace {

using ovmf::Bytes;

constexpr EFI_GUID LzmaGuid = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
constexpr UINT8 AsBuilt = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
constexpr std::size_t VolumeHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);

EFI_GUID Guid(UINT32 N) { return {N, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44}}; }

UINT8 Sum8(const UINT8 *P, std::size_t N) {
  UINT8 S = 0;
  for (std::size_t I = 0; I < N; I++) {
    S = static_cast<UINT8>(S + P[I]);
  }
  return S;
}

std::size_t Size24(const UINT8 *P) { return P[0] | P[1] << 8 | P[2] << 16; }

void PutSize24(UINT8 *P, std::size_t V) {
  P[0] = static_cast<UINT8>(V);
  P[1] = static_cast<UINT8>(V >> 8);
  P[2] = static_cast<UINT8>(V >> 16);
}

Bytes Section(UINT8 Type, const Bytes &Body) {
  Bytes Out(4);
  PutSize24(Out.data(), 4 + Body.size());
  Out[3] = Type;
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// An FFS file with its checksums right and State as set (a bare file's).
Bytes FfsFile(const EFI_GUID &Name, UINT8 Type, const Bytes &Data, UINT8 Attributes = FFS_ATTRIB_CHECKSUM) {
  EFI_FFS_FILE_HEADER H{};
  H.Name = Name;
  H.Type = Type;
  H.Attributes = Attributes;
  PutSize24(H.Size, sizeof(H) + Data.size());
  H.HeaderChecksum = static_cast<UINT8>(-Sum8(reinterpret_cast<const UINT8 *>(&H), sizeof(H)));
  H.FileChecksum = (Attributes & FFS_ATTRIB_CHECKSUM) != 0 ? static_cast<UINT8>(-Sum8(Data.data(), Data.size()))
                                                           : FFS_FIXED_CHECKSUM;
  H.State = AsBuilt;
  Bytes Out(sizeof(H));
  std::memcpy(Out.data(), &H, sizeof(H));
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

Bytes Driver(UINT32 N, std::size_t BodySize) {
  return FfsFile(Guid(N), EFI_FV_FILETYPE_DRIVER, Section(EFI_SECTION_PE32, Bytes(BodySize, static_cast<UINT8>(N))));
}

// A volume of Length bytes holding Files, erased to ones or zeros.
Bytes Volume(const std::vector<Bytes> &Files, std::size_t Length, bool PolarityOne) {
  const UINT8 Erased = PolarityOne ? 0xFF : 0x00;
  Bytes Out(Length, Erased);
  EFI_FIRMWARE_VOLUME_HEADER H{};
  H.FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  H.FvLength = Length;
  H.Signature = EFI_FVH_SIGNATURE;
  H.Attributes = PolarityOne ? EFI_FVB2_ERASE_POLARITY : 0;
  H.HeaderLength = VolumeHeaderLength;
  H.Revision = EFI_FVH_REVISION;
  H.BlockMap[0] = {static_cast<UINT32>(Length / 0x1000), 0x1000};
  std::memcpy(Out.data(), &H, sizeof(H));
  std::memset(&Out[sizeof(H)], 0, sizeof(EFI_FV_BLOCK_MAP_ENTRY));
  UINT16 Sum = 0;
  for (std::size_t I = 0; I < VolumeHeaderLength; I += 2) {
    Sum = static_cast<UINT16>(Sum + (Out[I] | Out[I + 1] << 8));
  }
  const UINT16 Checksum = static_cast<UINT16>(-Sum);
  std::memcpy(&Out[EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum)], &Checksum, 2);
  std::size_t At = VolumeHeaderLength;
  for (const Bytes &F : Files) {
    At = (At + 7) / 8 * 8;
    std::memcpy(&Out[At], F.data(), F.size());
    Out[At + 23] = static_cast<UINT8>(F[23] ^ Erased);
    At += F.size();
  }
  return Out;
}

Bytes LzmaCompress(const Bytes &Data) {
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 1);
  lzma_stream S = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&S, &Options), LZMA_OK);
  Bytes Out(Data.size() + Data.size() / 2 + 4096);
  S.next_in = Data.data();
  S.avail_in = Data.size();
  S.next_out = Out.data();
  S.avail_out = Out.size();
  EXPECT_EQ(lzma_code(&S, LZMA_FINISH), LZMA_STREAM_END);
  Out.resize(S.total_out);
  lzma_end(&S);
  return Out;
}

// What the test's image is made of; each refusal changes one thing.
struct IMAGE_PLAN {
  bool PolarityOne = true;
  std::size_t DxeLength = 0x10000;
  std::size_t OuterLength = 0x10000;
  bool DxeCore = true;
  bool StateSize = true;      // the LZMA header states the uncompressed size
  bool FileAfter = false;     // a second file follows the compressed one in the outer volume
  bool DirtyFreeSpace = false; // a stray byte in the DXE volume's free space
  Bytes Incompressible;       // a file of random bytes in the DXE volume, to fill the outer one
};

struct IMAGE {
  Bytes Code;
  std::size_t DxeOffset; // of the DXE volume in the decompressed data
  Bytes Dxe;             // the DXE volume as built
  Bytes Tail;            // the second volume
};

IMAGE BuildImage(const IMAGE_PLAN &Plan) {
  std::vector<Bytes> DxeFiles = {Driver(1, 0x300)};
  if (Plan.DxeCore) {
    DxeFiles.push_back(FfsFile(Guid(2), EFI_FV_FILETYPE_DXE_CORE, Section(EFI_SECTION_PE32, Bytes(0x500, 0xC3))));
  }
  if (!Plan.Incompressible.empty()) {
    DxeFiles.push_back(FfsFile(Guid(3), EFI_FV_FILETYPE_DRIVER, Section(EFI_SECTION_PE32, Plan.Incompressible)));
  }
  IMAGE Image;
  Image.Dxe = Volume(DxeFiles, Plan.DxeLength, Plan.PolarityOne);
  if (Plan.DirtyFreeSpace) {
    Image.Dxe[Plan.DxeLength - 3] ^= 0x5A;
  }
  // The PEI volume first, as OVMF has it: it holds no DXE core.
  Bytes Data = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Volume({Driver(4, 0x100)}, 0x1000, Plan.PolarityOne));
  Image.DxeOffset = Data.size() + 4;
  const Bytes DxeSection = Section(EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Image.Dxe);
  Data.insert(Data.end(), DxeSection.begin(), DxeSection.end());

  Bytes Compressed = LzmaCompress(Data);
  if (Plan.StateSize) {
    for (int I = 0; I < 8; I++) {
      Compressed[5 + I] = static_cast<UINT8>(static_cast<std::uint64_t>(Data.size()) >> (8 * I));
    }
  }
  EFI_GUID_DEFINED_SECTION G{};
  G.CommonHeader.Type = EFI_SECTION_GUID_DEFINED;
  PutSize24(G.CommonHeader.Size, sizeof(G) + Compressed.size());
  G.SectionDefinitionGuid = LzmaGuid;
  G.DataOffset = sizeof(G);
  G.Attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  Bytes Guided(sizeof(G));
  std::memcpy(Guided.data(), &G, sizeof(G));
  Guided.insert(Guided.end(), Compressed.begin(), Compressed.end());
  std::vector<Bytes> OuterFiles = {FfsFile(Guid(5), EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE, Guided, 0)};
  if (Plan.FileAfter) {
    OuterFiles.push_back(Driver(6, 0x40));
  }
  Image.Code = Volume(OuterFiles, Plan.OuterLength, true);
  Image.Tail = Volume({FfsFile(Guid(7), EFI_FV_FILETYPE_FFS_PAD, Bytes(0x20, 0))}, 0x1000, true);
  Image.Code.insert(Image.Code.end(), Image.Tail.begin(), Image.Tail.end());
  return Image;
}

// The outer file's data, decompressed by liblzma, which also holds the
// data to the size the header states.
Bytes Decompress(const Bytes &Code, std::size_t &CompressedFileSize) {
  const std::size_t File = VolumeHeaderLength;
  CompressedFileSize = Size24(&Code[File + 20]);
  const std::size_t SectionAt = File + sizeof(EFI_FFS_FILE_HEADER);
  const std::size_t SectionSize = Size24(&Code[SectionAt]);
  EXPECT_EQ(sizeof(EFI_FFS_FILE_HEADER) + SectionSize, CompressedFileSize);
  const UINT8 *Lzma = &Code[SectionAt + sizeof(EFI_GUID_DEFINED_SECTION)];
  std::uint64_t Stated = 0;
  for (int I = 7; I >= 0; I--) {
    Stated = Stated << 8 | Lzma[5 + I];
  }
  if (Stated == ~0ull || Stated > (64u << 20)) {
    ADD_FAILURE() << "the LZMA header states no usable uncompressed size: " << Stated;
    return {};
  }
  Bytes Out(Stated);
  lzma_stream S = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_decoder(&S, UINT64_MAX), LZMA_OK);
  S.next_in = Lzma;
  S.avail_in = SectionSize - sizeof(EFI_GUID_DEFINED_SECTION);
  S.next_out = Out.data();
  S.avail_out = Out.size();
  EXPECT_EQ(lzma_code(&S, LZMA_FINISH), LZMA_STREAM_END);
  EXPECT_EQ(S.total_out, Stated);
  lzma_end(&S);
  return Out;
}

struct INSERT_CASE {
  const char *Name;
  bool PolarityOne;
  UINT8 StoredState; // a complete file's State as the volume stores it
};

void PrintTo(const INSERT_CASE &Case, std::ostream *Out) { *Out << Case.Name; }

class Insertion : public testing::TestWithParam<INSERT_CASE> {};

TEST_P(Insertion, FilesFollowTheLastOneWithTheirStateForThePolarity) {
  IMAGE_PLAN Plan;
  Plan.PolarityOne = GetParam().PolarityOne;
  const IMAGE Image = BuildImage(Plan);
  const std::vector<Bytes> Files = {Driver(10, 0x123), Driver(11, 0x2F1),
                                    FfsFile(Guid(12), EFI_FV_FILETYPE_SMM, Section(EFI_SECTION_PE32, Bytes(0x77, 1)))};
  ovmf::INSERT_SUMMARY Summary;
  const Bytes Out = ovmf::InsertIntoDxeVolume(Image.Code, Files, Summary);

  ASSERT_EQ(Out.size(), Image.Code.size());
  // The outer file: sizes and both checksums; erased flash behind it; the
  // outer volume's header and the second volume untouched.
  std::size_t FileSize = 0;
  const Bytes Data = Decompress(Out, FileSize);
  const std::size_t File = VolumeHeaderLength;
  EFI_FFS_FILE_HEADER H;
  std::memcpy(&H, &Out[File], sizeof(H));
  EXPECT_EQ(H.FileChecksum, FFS_FIXED_CHECKSUM);
  H.State = 0;
  H.FileChecksum = 0;
  EXPECT_EQ(Sum8(reinterpret_cast<const UINT8 *>(&H), sizeof(H)), 0) << "the outer file's header checksum";
  EXPECT_EQ(Out[File + 23], Image.Code[File + 23]);
  for (std::size_t I = File + FileSize; I < Plan.OuterLength; I++) {
    ASSERT_EQ(Out[I], 0xFF) << "outer volume byte " << I;
  }
  EXPECT_TRUE(std::equal(Out.begin(), Out.begin() + VolumeHeaderLength, Image.Code.begin()));
  EXPECT_TRUE(std::equal(Out.end() - static_cast<std::ptrdiff_t>(Image.Tail.size()), Out.end(), Image.Tail.begin()));

  // The DXE volume: its files as built, then each inserted file whole at
  // the next 8-byte boundary with its State stored, then erased flash.
  ASSERT_GE(Data.size(), Image.DxeOffset + Plan.DxeLength);
  const UINT8 *Dxe = &Data[Image.DxeOffset];
  std::size_t At = VolumeHeaderLength + Size24(&Image.Dxe[VolumeHeaderLength + 20]);
  At = (At + 7) / 8 * 8;
  At += Size24(&Image.Dxe[At + 20]);
  EXPECT_TRUE(std::equal(Dxe, Dxe + At, Image.Dxe.begin()));
  ASSERT_EQ(Summary.FileOffsets.size(), Files.size());
  for (std::size_t F = 0; F < Files.size(); F++) {
    At = (At + 7) / 8 * 8;
    EXPECT_EQ(Summary.FileOffsets[F], At);
    EXPECT_TRUE(std::equal(Files[F].begin(), Files[F].begin() + 23, Dxe + At)) << "file " << F;
    EXPECT_EQ(Dxe[At + 23], GetParam().StoredState) << "file " << F;
    EXPECT_TRUE(std::equal(Files[F].begin() + 24, Files[F].end(), Dxe + At + 24)) << "file " << F;
    for (std::size_t Gap = At + Files[F].size(); F + 1 < Files.size() && Gap % 8 != 0; Gap++) {
      EXPECT_EQ(Dxe[Gap], Plan.PolarityOne ? 0xFF : 0x00);
    }
    At += Files[F].size();
  }
  for (std::size_t I = At; I < Plan.DxeLength; I++) {
    ASSERT_EQ(Dxe[I], Plan.PolarityOne ? 0xFF : 0x00) << "DXE volume byte " << I;
  }
  EXPECT_EQ(Summary.DxeFreeAfter, Plan.DxeLength - At);
  // The whole decompressed data but the inserted files are as before.
  EXPECT_EQ(Data.size(), Image.DxeOffset + Plan.DxeLength);
}

INSTANTIATE_TEST_SUITE_P(OvmfInsert, Insertion,
                         testing::Values(INSERT_CASE{"ErasePolarityOne", true, static_cast<UINT8>(~AsBuilt)},
                                         INSERT_CASE{"ErasePolarityZero", false, AsBuilt}),
                         [](const testing::TestParamInfo<INSERT_CASE> &Info) { return Info.param.Name; });

TEST(OvmfInsert, OutputDependsOnlyOnTheInputs) {
  const IMAGE Image = BuildImage({});
  ovmf::INSERT_SUMMARY Summary;
  const Bytes A = ovmf::InsertIntoDxeVolume(Image.Code, {Driver(10, 0x100)}, Summary);
  const Bytes B = ovmf::InsertIntoDxeVolume(Image.Code, {Driver(10, 0x100)}, Summary);
  EXPECT_EQ(A, B);
}

// Random bytes that LZMA cannot shrink, from glibc's random() with a fixed seed.
Bytes Incompressible(std::size_t Size, unsigned Seed) {
  srandom(Seed);
  Bytes Out(Size);
  for (UINT8 &B : Out) {
    B = static_cast<UINT8>(random());
  }
  return Out;
}

struct REFUSAL {
  const char *Name;
  std::function<void(IMAGE_PLAN &)> Plan;
  std::function<void(Bytes &Code, std::vector<Bytes> &Files)> Change;
  const char *Message;
};

void PrintTo(const REFUSAL &Case, std::ostream *Out) { *Out << Case.Name; }

class Refusal : public testing::TestWithParam<REFUSAL> {};

TEST_P(Refusal, NamesTheReason) {
  IMAGE_PLAN Plan;
  GetParam().Plan(Plan);
  IMAGE Image = BuildImage(Plan);
  std::vector<Bytes> Files = {Driver(10, 0x100)};
  GetParam().Change(Image.Code, Files);
  ovmf::INSERT_SUMMARY Summary;
  try {
    ovmf::InsertIntoDxeVolume(Image.Code, Files, Summary);
    FAIL() << "accepted";
  } catch (const ovmf::IMAGE_ERROR &Error) {
    EXPECT_NE(std::string(Error.what()).find(GetParam().Message), std::string::npos) << Error.what();
  }
}

void Same(IMAGE_PLAN &) {}
void Keep(Bytes &, std::vector<Bytes> &) {}
// Recomputes an FFS file's header checksum after a change to its header.
void Reseal(Bytes &File) {
  File[16] = 0;
  const UINT8 State = File[23];
  const UINT8 FileChecksum = File[17];
  File[23] = 0;
  File[17] = 0;
  File[16] = static_cast<UINT8>(-Sum8(File.data(), 24));
  File[23] = State;
  File[17] = FileChecksum;
}

const REFUSAL Refusals[] = {
    {"NotAVolume", Same, [](Bytes &Code, std::vector<Bytes> &) { Code[40] = 'X'; },
     "found no firmware volume with the DXE core"},
    {"OuterHeaderChecksum", Same, [](Bytes &Code, std::vector<Bytes> &) { Code[0] ^= 1; },
     "the volume at 0x0 of the image has a bad header checksum"},
    {"OuterVolumeTooLong", Same,
     [](Bytes &Code, std::vector<Bytes> &) {
       Code[32 + 3] = 0x10; // FvLength beyond the image; the checksum is checked after the length
     },
     "claims"},
    {"NoDxeCore", [](IMAGE_PLAN &P) { P.DxeCore = false; }, Keep, "found no firmware volume with the DXE core"},
    {"LzmaSizeUnknown", [](IMAGE_PLAN &P) { P.StateSize = false; }, Keep, "states no uncompressed size"},
    {"LzmaDataCorrupt", Same,
     [](Bytes &Code, std::vector<Bytes> &) {
       const std::size_t Lzma = VolumeHeaderLength + 24 + 24;
       for (std::size_t I = Lzma + 13 + 8; I < Lzma + 13 + 40; I++) {
         Code[I] ^= 0xA5;
       }
     },
     "does not decode to the"},
    {"DxeFreeSpaceNotErased", [](IMAGE_PLAN &P) { P.DirtyFreeSpace = true; }, Keep, "is not erased"},
    {"CompressedFileNotLast", [](IMAGE_PLAN &P) { P.FileAfter = true; }, Keep, "is not the last file of its volume"},
    {"DoesNotFitTheDxeVolume", Same, [](Bytes &, std::vector<Bytes> &Files) { Files.push_back(Driver(11, 0x10000)); },
     "FFS file 2 (0000000B-1234-5678-9ABC-DEF011223344, 65564 bytes) does not fit the DXE volume's free space"},
    {"RecompressedDoesNotFitTheOuterVolume",
     [](IMAGE_PLAN &P) {
       P.DxeLength = 0x20000;
       P.OuterLength = 0x18000;
       P.Incompressible = Incompressible(0x16000, 26);
     },
     [](Bytes &, std::vector<Bytes> &Files) { Files = {FfsFile(Guid(11), EFI_FV_FILETYPE_DRIVER,
                                                                Section(EFI_SECTION_PE32, Incompressible(0x4000, 27)))}; },
     "the recompressed DXE volume does not fit"},
    {"NameAlreadyInTheVolume", Same, [](Bytes &, std::vector<Bytes> &Files) { Files = {Driver(1, 0x40)}; },
     "the DXE volume already holds a file 00000001-1234-5678-9ABC-DEF011223344"},
    {"NameTwiceAmongTheFiles", Same, [](Bytes &, std::vector<Bytes> &Files) { Files.push_back(Driver(10, 0x40)); },
     "FFS file 2: the DXE volume already holds a file 0000000A"},
    {"ShorterThanAHeader", Same, [](Bytes &, std::vector<Bytes> &Files) { Files[0].resize(20); },
     "FFS file 1 is shorter than a file header"},
    {"Truncated", Same, [](Bytes &, std::vector<Bytes> &Files) { Files[0].resize(Files[0].size() - 8); },
     "states 284 bytes but has 276"},
    {"HeaderChecksum", Same, [](Bytes &, std::vector<Bytes> &Files) { Files[0][18] = EFI_FV_FILETYPE_SMM; },
     "has a bad header checksum"},
    {"DataChecksum", Same, [](Bytes &, std::vector<Bytes> &Files) { Files[0][100] ^= 1; }, "has a bad data checksum"},
    {"FixedChecksumWrong", Same,
     [](Bytes &, std::vector<Bytes> &Files) {
       Files[0][19] = 0;    // no FFS_ATTRIB_CHECKSUM: FileChecksum must be 0xAA
       Reseal(Files[0]);
     },
     "has a bad data checksum"},
    {"StateAsStoredInAVolume", Same, [](Bytes &, std::vector<Bytes> &Files) { Files[0][23] = 0xF8; },
     "has State 0xF8, not that of a complete file as built (0x7)"},
    {"DataAlignment", Same,
     [](Bytes &, std::vector<Bytes> &Files) {
       Files[0][19] |= 0x08;
       Reseal(Files[0]);
     },
     "asks for a data alignment"},
    {"LargeFile", Same,
     [](Bytes &, std::vector<Bytes> &Files) {
       Files[0][19] |= FFS_ATTRIB_LARGE_FILE;
       Reseal(Files[0]);
     },
     "is a large file"},
};

INSTANTIATE_TEST_SUITE_P(OvmfInsert, Refusal, testing::ValuesIn(Refusals),
                         [](const testing::TestParamInfo<REFUSAL> &Info) { return Info.param.Name; });

} // namespace
