// ecsmm-ovmf: puts FFS files into a shipped OVMF CODE image's DXE volume,
// so that its DXE core (or, for SMM driver files, its SMM core) dispatches
// them. The output depends only on the inputs.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/ecsmm-ovmf/DxeVolumeInsert.h"
#include "tools/ecsmm-ovmf/ImageError.h"

namespace {

const char UsageText[] =
    "usage: ecsmm-ovmf insert --code IN.fd --out OUT.fd FFS-FILE...\n"
    "  insert   the FFS files, in order, into the DXE volume of the OVMF CODE image IN.fd\n"
    "           (its LZMA-compressed volume, recompressed), written to OUT.fd\n";

ovmf::Bytes ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw ovmf::IMAGE_ERROR("cannot read " + Path);
  }
  return ovmf::Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &Path, const ovmf::Bytes &Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Data.data()), static_cast<std::streamsize>(Data.size()));
  if (!Out) {
    throw ovmf::IMAGE_ERROR("cannot write " + Path);
  }
}

int Insert(int Argc, char **Argv) {
  std::string CodePath, OutPath;
  std::vector<std::string> FilePaths;
  for (int I = 2; I < Argc; I++) {
    const std::string A = Argv[I];
    if ((A == "--code" || A == "--out") && I + 1 < Argc) {
      (A == "--code" ? CodePath : OutPath) = Argv[++I];
    } else if (A.rfind("--", 0) == 0) {
      std::fprintf(stderr, "ecsmm-ovmf: unknown option or missing value: '%s'\n%s", A.c_str(), UsageText);
      return 2;
    } else {
      FilePaths.push_back(A);
    }
  }
  if (CodePath.empty() || OutPath.empty() || FilePaths.empty()) {
    std::fprintf(stderr, "ecsmm-ovmf: insert needs --code, --out and at least one FFS file\n%s", UsageText);
    return 2;
  }
  std::vector<ovmf::Bytes> Files;
  for (const std::string &Path : FilePaths) {
    Files.push_back(ReadFile(Path));
  }
  ovmf::INSERT_SUMMARY Summary;
  const ovmf::Bytes Out = ovmf::InsertIntoDxeVolume(ReadFile(CodePath), Files, Summary);
  WriteFile(OutPath, Out);
  std::printf("ecsmm-ovmf: DXE volume of %zu bytes in the volume at %s: %zu bytes free before, %zu after\n",
              Summary.DxeVolumeLength, ovmf::Hex(Summary.OuterVolumeOffset).c_str(), Summary.DxeFreeBefore,
              Summary.DxeFreeAfter);
  for (std::size_t I = 0; I < FilePaths.size(); I++) {
    std::printf("ecsmm-ovmf: %s at %s of the DXE volume\n", FilePaths[I].c_str(),
                ovmf::Hex(Summary.FileOffsets[I]).c_str());
  }
  std::printf("ecsmm-ovmf: compressed section %zu -> %zu bytes; %zu bytes left in its volume; wrote %s\n",
              Summary.SectionSizeBefore, Summary.SectionSizeAfter, Summary.OuterFreeAfter, OutPath.c_str());
  return 0;
}

} // namespace

int main(int Argc, char **Argv) {
  const std::string Command = Argc > 1 ? Argv[1] : "";
  try {
    if (Command == "insert") {
      return Insert(Argc, Argv);
    }
  } catch (const ovmf::IMAGE_ERROR &Error) {
    std::fprintf(stderr, "ecsmm-ovmf: %s\n", Error.what());
    return 1;
  }
  if (Command == "-h" || Command == "--help") {
    std::fputs(UsageText, stdout);
    return 0;
  }
  std::fputs(UsageText, stderr);
  return 2;
}
