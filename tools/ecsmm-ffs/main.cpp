// ecsmm-ffs: puts a driver image into the firmware file system. It writes
// a DXE driver's FFS file (DXE dependency section, PE32 section,
// user-interface section, version section), an SMM driver's (the same with
// an SMM dependency section), the dependency expression alone (what an EDK2
// binary module's DXE_DEPEX entry takes), and a firmware volume holding FFS
// files, in the layouts of uefi/PiFirmware.h. The output depends only on
// the inputs: no time, path or random value goes into it.

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "uefi/PiFirmware.h"

namespace {

using Bytes = std::vector<UINT8>;

const char UsageText[] =
    "usage: ecsmm-ffs driver --guid GUID --depex GUID;GUID;... --pe32 IMAGE --name NAME --version TEXT\n"
    "                        --ffs OUT [--depex-out OUT]\n"
    "       ecsmm-ffs smm    (the same options)\n"
    "       ecsmm-ffs volume --out OUT FFS-FILE...\n"
    "  driver   a DXE driver's FFS file; --depex TRUE gives the expression TRUE\n"
    "  smm      an SMM driver's FFS file (type SMM, the expression in an SMM dependency section)\n"
    "  volume   a firmware volume (FFS2, erase polarity 1) holding the files in order\n";

// Ends the process with status 1, so callers go on after a failed check without a return path of
// their own.
[[noreturn]] void Fail(const std::string &Problem) {
  std::fprintf(stderr, "ecsmm-ffs: %s\n", Problem.c_str());
  std::exit(1);
}

Bytes ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Fail("cannot read " + Path);
  }
  // Stream-buffer iterators copy the bytes as they are; formatted reads would skip whitespace
  // bytes. An empty file gives an empty vector.
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &Path, const Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  // A failed open leaves the stream in a failed state and makes the write do nothing, so this one
  // test after the write reports it too.
  if (!Out) {
    Fail("cannot write " + Path);
  }
}

// Registry format (8-4-4-4-12) to the in-memory layout of EFI_GUID.
EFI_GUID ParseGuid(const std::string &Text) {
  static const char Shape[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  // The length, 36 characters, is tested first; the loop stops as soon as Ok is false, so it never
  // indexes past the end of Text or Shape.
  bool Ok = Text.size() == sizeof(Shape) - 1;
  for (size_t I = 0; Ok && I < Text.size(); I++) {
    // The cast matters because isxdigit is undefined for negative char values other than EOF.
    Ok = Shape[I] == '-' ? Text[I] == '-' : std::isxdigit(static_cast<unsigned char>(Text[I])) != 0;
  }
  if (!Ok) {
    Fail("'" + Text + "' is not a GUID (8-4-4-4-12 hex digits)");
  }
  // The shape check has left only hex digits at the positions read here, so stoull has no bad
  // input to throw on, and at most 8 digits fit every target field.
  auto Hex = [&](size_t Pos, size_t Len) { return std::stoull(Text.substr(Pos, Len), nullptr, 16); };
  EFI_GUID G{};
  G.Data1 = static_cast<UINT32>(Hex(0, 8));
  G.Data2 = static_cast<UINT16>(Hex(9, 4));
  G.Data3 = static_cast<UINT16>(Hex(14, 4));
  // Offsets of the digit pairs of the last two groups; the step from 21 to 24 passes the dash at
  // 23. Data4 keeps the text's byte order, while Data1 to Data3 are numbers: on a little-endian
  // host 6D5053B3 is stored as B3 53 50 6D.
  const size_t Pos[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int I = 0; I < 8; I++) {
    G.Data4[I] = static_cast<UINT8>(Hex(Pos[I], 2));
  }
  return G;
}

// Copies the object's bytes in host order, padding included, so T has to be a plain structure
// whose memory layout is already the file layout.
template <typename T> void Append(Bytes &Out, const T &Value) {
  const auto *P = reinterpret_cast<const UINT8 *>(&Value);
  Out.insert(Out.end(), P, P + sizeof(T));
}

// Stores the low byte first: 0x012345 becomes 45 23 01. The largest size accepted is 0xFFFFFF;
// beyond it the top bits would be lost silently.
void PutSize24(UINT8 (&Size)[3], size_t Value, const char *What) {
  if (Value >= 0x1000000) {
    Fail(std::string(What) + " does not fit the 24-bit size field");
  }
  Size[0] = static_cast<UINT8>(Value);
  Size[1] = static_cast<UINT8>(Value >> 8);
  Size[2] = static_cast<UINT8>(Value >> 16);
}

// The sum wraps modulo 256. Storing its negation in a field that was zero while summing brings the
// total to 0.
UINT8 Sum8(const UINT8 *Data, size_t Size) {
  UINT8 Sum = 0;
  for (size_t I = 0; I < Size; I++) {
    Sum = static_cast<UINT8>(Sum + Data[I]);
  }
  return Sum;
}

// Two bytes a character, low byte first, then a two-byte terminator: "AB" gives 41 00 42 00 00 00.
Bytes Ucs2(const std::string &Text) {
  Bytes Out;
  for (char C : Text) {
    // The cast catches bytes from 0x80 up, which are negative where char is signed; the second
    // test catches control characters.
    if (static_cast<unsigned char>(C) > 0x7E || C < 0x20) {
      Fail("'" + Text + "': only printable ASCII goes into a name or version string");
    }
    Out.push_back(static_cast<UINT8>(C));
    Out.push_back(0);
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

// PUSH each protocol, AND each after the first, END; no protocol is TRUE.
Bytes DependencyExpression(const std::vector<EFI_GUID> &Protocols) {
  // The expression is postfix, and each AND follows its second operand at once, so no more than
  // two results wait on the evaluator's stack. Protocols A, B, C give PUSH A, PUSH B, AND, PUSH C,
  // AND, END.
  Bytes Out;
  if (Protocols.empty()) {
    Out.push_back(EFI_DEP_TRUE);
  }
  for (size_t I = 0; I < Protocols.size(); I++) {
    Out.push_back(EFI_DEP_PUSH);
    Append(Out, Protocols[I]);
    if (I > 0) {
      Out.push_back(EFI_DEP_AND);
    }
  }
  Out.push_back(EFI_DEP_END);
  return Out;
}

// Appends one section at the file's next 4-byte boundary. Offsets count
// from the file's start, whose header is 24 bytes (a multiple of 4), so
// the data's own offsets keep the alignment.
void AppendSection(Bytes &Data, UINT8 Type, const Bytes &Body) {
  // The padding goes in front of the new section and belongs to no section's size; a reader rounds
  // up to find the next header. The last section therefore gets no padding after it.
  while (Data.size() % EFI_SECTION_ALIGNMENT != 0) {
    Data.push_back(0);
  }
  EFI_COMMON_SECTION_HEADER Header{};
  PutSize24(Header.Size, sizeof(Header) + Body.size(), "a section");
  Header.Type = Type;
  Append(Data, Header);
  Data.insert(Data.end(), Body.begin(), Body.end());
}

// What tells a DXE driver's file from an SMM driver's: the file type, and
// the section the dependency expression goes into (the DXE core evaluates
// one, the SMM core the other).
struct DRIVER_KIND {
  const char *Command;
  UINT8 FileType;
  UINT8 DepexSection;
};
constexpr DRIVER_KIND DxeDriver = {"driver", EFI_FV_FILETYPE_DRIVER, EFI_SECTION_DXE_DEPEX};
constexpr DRIVER_KIND SmmDriver = {"smm", EFI_FV_FILETYPE_SMM, EFI_SECTION_SMM_DEPEX};

Bytes DriverFile(const DRIVER_KIND &Kind, const EFI_GUID &Name, const Bytes &Depex, const Bytes &Image,
                 const std::string &UiName, const std::string &Version) {
  Bytes Data;
  AppendSection(Data, Kind.DepexSection, Depex);
  AppendSection(Data, EFI_SECTION_PE32, Image);
  AppendSection(Data, EFI_SECTION_USER_INTERFACE, Ucs2(UiName));
  Bytes VersionBody = {0, 0}; // BuildNumber: the project numbers releases by the string alone
  const Bytes VersionText = Ucs2(Version);
  VersionBody.insert(VersionBody.end(), VersionText.begin(), VersionText.end());
  AppendSection(Data, EFI_SECTION_VERSION, VersionBody);

  EFI_FFS_FILE_HEADER Header{};
  Header.Name = Name;
  Header.Type = Kind.FileType;
  Header.Attributes = FFS_ATTRIB_CHECKSUM;
  PutSize24(Header.Size, sizeof(Header) + Data.size(), "the file");
  Header.HeaderChecksum = static_cast<UINT8>(-Sum8(reinterpret_cast<const UINT8 *>(&Header), sizeof(Header)));
  Header.FileChecksum = static_cast<UINT8>(-Sum8(Data.data(), Data.size()));
  // As a file on its own the state bits are as set; a volume with erase
  // polarity 1 stores them inverted (Volume below, UEFITool on insertion).
  Header.State = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  Bytes File;
  Append(File, Header);
  File.insert(File.end(), Data.begin(), Data.end());
  return File;
}

Bytes Volume(const std::vector<Bytes> &Files) {
  constexpr UINT32 BlockSize = 0x1000;
  constexpr UINT32 HeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  static_assert(HeaderLength % EFI_FFS_FILE_ALIGNMENT == 0, "the first file follows the header directly");
  Bytes Body;
  for (const Bytes &F : Files) {
    // Also guarantees that the State byte flipped below lies inside the file just appended.
    if (F.size() < sizeof(EFI_FFS_FILE_HEADER)) {
      Fail("an FFS file shorter than its header");
    }
    // Alignment counts from the volume's start, hence HeaderLength in the sum. The gap is filled
    // with 0xFF so that it reads as erased space.
    while ((HeaderLength + Body.size()) % EFI_FFS_FILE_ALIGNMENT != 0) {
      Body.push_back(0xFF);
    }
    const size_t At = Body.size();
    Body.insert(Body.end(), F.begin(), F.end());
    Body[At + EFI_OFFSET_OF(EFI_FFS_FILE_HEADER, State)] ^= 0xFF;
  }
  // Free space to the end of the last block, erased (0xFF); at least one
  // empty file header's worth, so the volume ends in free space.
  size_t Length = HeaderLength + Body.size() + sizeof(EFI_FFS_FILE_HEADER);
  // Rounds up to whole blocks: 0x1001 becomes 0x2000, while 0x1000 stays. This keeps FvLength
  // equal to NumBlocks times BlockSize.
  Length = (Length + BlockSize - 1) / BlockSize * BlockSize;
  Body.resize(Length - HeaderLength, 0xFF);

  EFI_FIRMWARE_VOLUME_HEADER Header{};
  const EFI_GUID FileSystem = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  Header.FileSystemGuid = FileSystem;
  Header.FvLength = Length;
  Header.Signature = EFI_FVH_SIGNATURE;
  // Readable, memory-mapped, erased to ones, and aligned to 16 bytes: the
  // volume's files need 8.
  Header.Attributes = EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS |
                      EFI_FVB2_WRITE_DISABLED_CAP | EFI_FVB2_WRITE_ENABLED_CAP | EFI_FVB2_WRITE_STATUS |
                      EFI_FVB2_LOCK_CAP | EFI_FVB2_LOCK_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_MEMORY_MAPPED |
                      EFI_FVB2_ERASE_POLARITY | EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_READ_LOCK_STATUS |
                      EFI_FVB2_WRITE_LOCK_CAP | EFI_FVB2_WRITE_LOCK_STATUS | (4u << EFI_FVB2_ALIGNMENT_SHIFT);
  Header.HeaderLength = HeaderLength;
  Header.Revision = EFI_FVH_REVISION;
  Header.BlockMap[0].NumBlocks = static_cast<UINT32>(Length / BlockSize);
  Header.BlockMap[0].Length = BlockSize;
  Bytes Out;
  Append(Out, Header);
  // The zero entry ends the block map; its one real entry is inside the header structure.
  Append(Out, EFI_FV_BLOCK_MAP_ENTRY{0, 0});
  // A 16-bit sum over the header and block map, taken while the Checksum field is zero, so that
  // the finished header sums to 0 modulo 65536.
  UINT16 Sum = 0;
  for (size_t I = 0; I < HeaderLength; I += 2) {
    Sum = static_cast<UINT16>(Sum + (Out[I] | (Out[I + 1] << 8)));
  }
  const UINT16 Checksum = static_cast<UINT16>(-Sum);
  std::memcpy(&Out[EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum)], &Checksum, sizeof(Checksum));
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// Empty items, as from a doubled or trailing separator, are skipped, and so is TRUE; a list of
// nothing else comes back empty, which DependencyExpression turns into TRUE. Spaces are not
// trimmed, so a GUID after "; " is refused by ParseGuid.
std::vector<EFI_GUID> ParseGuidList(const std::string &List) {
  std::vector<EFI_GUID> Out;
  size_t Start = 0;
  while (Start < List.size()) {
    const size_t End = List.find_first_of(";,", Start);
    const std::string Item = List.substr(Start, End == std::string::npos ? std::string::npos : End - Start);
    if (!Item.empty() && Item != "TRUE") {
      Out.push_back(ParseGuid(Item));
    }
    if (End == std::string::npos) {
      break;
    }
    Start = End + 1;
  }
  return Out;
}

int Driver(const DRIVER_KIND &Kind, int Argc, char **Argv) {
  std::string Guid, Depex, Pe32, Name, Version, Ffs, DepexOut;
  bool HaveDepex = false;
  for (int I = 2; I < Argc; I++) {
    const std::string A = Argv[I];
    if (I + 1 >= Argc) {
      Fail(A + " needs a value");
    }
    const std::string V = Argv[++I];
    if (A == "--guid") {
      Guid = V;
    } else if (A == "--depex") {
      Depex = V;
      HaveDepex = true;
    } else if (A == "--pe32") {
      Pe32 = V;
    } else if (A == "--name") {
      Name = V;
    } else if (A == "--version") {
      Version = V;
    } else if (A == "--ffs") {
      Ffs = V;
    } else if (A == "--depex-out") {
      DepexOut = V;
    } else {
      Fail("unknown option '" + A + "'\n" + UsageText);
    }
  }
  if (Guid.empty() || !HaveDepex || Pe32.empty() || Name.empty() || Version.empty() || Ffs.empty()) {
    Fail(std::string(Kind.Command) + " needs --guid, --depex, --pe32, --name, --version and --ffs\n" + UsageText);
  }
  const Bytes Expression = DependencyExpression(ParseGuidList(Depex));
  WriteFile(Ffs, DriverFile(Kind, ParseGuid(Guid), Expression, ReadFile(Pe32), Name, Version));
  if (!DepexOut.empty()) {
    WriteFile(DepexOut, Expression);
  }
  return 0;
}

int MakeVolume(int Argc, char **Argv) {
  // Five arguments are the program, the command, --out, its value and one file; the count is
  // tested first so that Argv[2] exists.
  if (Argc < 5 || std::string(Argv[2]) != "--out") {
    Fail(std::string("volume needs --out OUT and at least one FFS file\n") + UsageText);
  }
  std::vector<Bytes> Files;
  for (int I = 4; I < Argc; I++) {
    Files.push_back(ReadFile(Argv[I]));
  }
  WriteFile(Argv[3], Volume(Files));
  return 0;
}

} // namespace

int main(int Argc, char **Argv) {
  const std::string Command = Argc > 1 ? Argv[1] : "";
  if (Command == DxeDriver.Command) {
    return Driver(DxeDriver, Argc, Argv);
  }
  if (Command == SmmDriver.Command) {
    return Driver(SmmDriver, Argc, Argv);
  }
  if (Command == "volume") {
    return MakeVolume(Argc, Argv);
  }
  if (Command == "-h" || Command == "--help") {
    std::fputs(UsageText, stdout);
    return 0;
  }
  std::fputs(UsageText, stderr);
  return 2;
}
