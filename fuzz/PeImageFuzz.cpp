// The PE32+ reader of the loader on malformed files: it either describes
// the file within the file's own bounds or rejects it with a message; what
// it takes as runnable is then mapped as the runner maps it (not run), and
// the mapping either refuses it or holds every section and relocation
// inside the image.
//
// Input: the file.

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "loader/MappedImage.h"
#include "loader/PeImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> File(Data, Data + Size);
  loader::PeInfo Info;
  std::string Error;
  if (!loader::ParsePe(File, &Info, &Error)) {
    FUZZ_CHECK(!Error.empty());
    return 0;
  }
  FUZZ_CHECK(Error.empty());
  FUZZ_CHECK(Info.Magic == loader::PeMagicPe32Plus);
  for (const loader::PeSection &S : Info.Sections) {
    // Raw data the loader will copy lies inside the file.
    FUZZ_CHECK(static_cast<uint64_t>(S.RawOffset) + S.RawSize <= Size);
  }
  if (!loader::CheckRunnable(Info, &Error)) {
    FUZZ_CHECK(!Error.empty());
    return 0;
  }
  FUZZ_CHECK(Error.empty());
  FUZZ_CHECK(Info.Machine == loader::PeMachineX64 && Info.EntryRva < Info.SizeOfImage);
  FUZZ_CHECK(Info.RelocSize != 0 && Info.ImportSize == 0);
  if (Info.SectionAlignment % static_cast<uint32_t>(sysconf(_SC_PAGESIZE)) != 0) {
    return 0; // refused by the runner before it maps anything
  }
  try {
    const loader::MappedImage Image(File, Info, "fuzzed");
    FUZZ_CHECK(Image.Size() >= Info.SizeOfImage);
    FUZZ_CHECK(Info.SizeOfHeaders <= Info.SizeOfImage);
    for (const loader::PeSection &S : Info.Sections) {
      FUZZ_CHECK(static_cast<uint64_t>(S.VirtualAddress) + S.VirtualSize <= Info.SizeOfImage);
    }
    for (uint32_t Rva : Info.Dir64Relocations) {
      FUZZ_CHECK(static_cast<uint64_t>(Rva) + 8 <= Info.SizeOfImage);
    }
  } catch (const std::runtime_error &E) {
    FUZZ_CHECK(E.what()[0] != '\0');
  }
  return 0;
}
