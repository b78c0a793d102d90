// The scenario reader of ecsmm-sim on arbitrary files: it either returns a
// well-formed scenario or rejects the file with "file:line: message", and
// its number and duration parsers take exactly the numbers that fit.
//
// Input: a byte choosing the numbers' limit, then the file's contents.

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "FuzzInput.h"
#include "tools/ecsmm-sim/Scenario.h"

namespace {

std::string Lower(std::string S) {
  for (char &C : S) {
    C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  }
  return S;
}

// The digits of a number as written, without its leading zeros.
std::string Canonical(const std::string &Digits) {
  const size_t First = Digits.find_first_not_of('0');
  return First == std::string::npos ? "0" : Lower(Digits.substr(First));
}

void CheckNumber(const std::string &Word, uint64_t Max) {
  uint64_t Value = 0;
  if (!ecsmmsim::ParseNumber(Word, Max, &Value)) {
    return;
  }
  FUZZ_CHECK(Value <= Max);
  const bool Hex = Word.size() > 2 && Word[0] == '0' && (Word[1] == 'x' || Word[1] == 'X');
  char Printed[32];
  std::snprintf(Printed, sizeof(Printed), Hex ? "%" PRIx64 : "%" PRIu64, Value);
  FUZZ_CHECK(Canonical(Hex ? Word.substr(2) : Word) == Printed);
}

void CheckDuration(const std::string &Word) {
  uint64_t Ns = 0;
  if (!ecsmmsim::ParseDuration(Word, &Ns)) {
    return;
  }
  // The longest matching unit: "ns", "us" and "ms" before "s".
  static const std::pair<const char *, uint64_t> Units[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
  for (const auto &[Suffix, Scale] : Units) {
    const std::string S(Suffix);
    if (Word.size() > S.size() && Word.compare(Word.size() - S.size(), S.size(), S) == 0) {
      uint64_t Count = 0;
      FUZZ_CHECK(ecsmmsim::ParseNumber(Word.substr(0, Word.size() - S.size()), UINT64_MAX, &Count));
      // The duration is the count in that unit, not a product that wrapped.
      FUZZ_CHECK(Ns % Scale == 0 && Ns / Scale == Count);
      return;
    }
  }
  FUZZ_CHECK(!"a duration without a unit");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // The reader takes a path: a memory file of this process, which leaves
  // nothing behind however the process ends.
  static const int Fd = memfd_create("scenario", 0);
  static const std::string Path = "/proc/self/fd/" + std::to_string(Fd);
  FUZZ_CHECK(Fd >= 0);
  static const uint64_t Limits[] = {0xFF, 0xFFFF, 0xFFFFFFFF, UINT64_MAX};
  fuzz::FuzzInput In(Data, Size);
  const uint64_t Max = Limits[In.Byte() % 4];
  const size_t Skip = Size > 0 ? 1 : 0;
  FUZZ_CHECK(ftruncate(Fd, 0) == 0);
  FUZZ_CHECK(pwrite(Fd, Data + Skip, Size - Skip, 0) == static_cast<ssize_t>(Size - Skip));

  ecsmmsim::Scenario S;
  std::string Error;
  const bool Loaded = ecsmmsim::LoadScenario(Path, &S, &Error);
  if (!Loaded) {
    // "file:line: message", with a line of the file.
    const std::string Prefix = Path + ":";
    FUZZ_CHECK(Error.compare(0, Prefix.size(), Prefix) == 0);
    const size_t Colon = Error.find(": ", Prefix.size());
    FUZZ_CHECK(Colon != std::string::npos && Colon + 2 < Error.size());
    const std::string Line = Error.substr(Prefix.size(), Colon - Prefix.size());
    FUZZ_CHECK(!Line.empty() && Line.find_first_not_of("0123456789") == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(Error.empty());
  FUZZ_CHECK(!S.Timeline.empty() && S.Timeline[0].Words.at(0) == "boot");
  int LastLine = 0;
  for (const auto *Part : {&S.Setup, &S.Timeline}) {
    for (const ecsmmsim::Step &Step : *Part) {
      FUZZ_CHECK(!Step.Words.empty() && Step.Line > LastLine && Step.File == Path);
      FUZZ_CHECK(Step.Words[0] != "boot" || &Step == &S.Timeline[0]);
      LastLine = Step.Line;
      for (const std::string &Word : Step.Words) {
        FUZZ_CHECK(!Word.empty() && Word.find('#') == std::string::npos);
        for (char C : Word) {
          FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(C)));
        }
        CheckNumber(Word, Max);
        CheckDuration(Word);
      }
    }
  }
  return 0;
}
