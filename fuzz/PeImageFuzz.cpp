// The PE32+ reader of the loader on malformed files: it either describes
// the file within the file's own bounds or rejects it with a message.
//
// Input: the file.

#include <string>
#include <vector>

#include "FuzzInput.h"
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
  return 0;
}
