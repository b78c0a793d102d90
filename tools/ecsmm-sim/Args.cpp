#include "Args.h"

#include "Hex.h"
#include "sim/EcModel.h"

namespace ecsmmsim {

namespace {
const char DurationUnits[] = "the units are ns, us, ms and s, written on the number (30us, 5ms, 2s)";
} // namespace

Args::Args(const Step &S, std::string *Error)
    : Where(S.File + ":" + std::to_string(S.Line) + ": "), Words(S.Words), Error(Error) {}

bool Args::Count(size_t Min, size_t Max, const char *Usage) const {
  const size_t N = Words.size() - 1;
  if (N < Min || N > Max) {
    return Fail(std::string("expected '") + Usage + "'");
  }
  return true;
}

bool Args::Number(size_t I, uint64_t Max, uint64_t *V, const char *What) const {
  if (I >= Words.size() || !ParseNumber(Words[I], Max, V)) {
    return Fail(std::string("expected ") + What + " (0 to " + Hex(Max, 0) + "), got '" + Word(I) + "'");
  }
  return true;
}

bool Args::Duration(size_t I, uint64_t *Ns) const {
  if (I >= Words.size() || !ParseDuration(Words[I], Ns)) {
    const std::string W = Word(I);
    uint64_t Ignored = 0;
    const size_t Digits = W.find_first_not_of("0123456789");
    if (Digits != 0 && Digits != std::string::npos && ParseDuration("1" + W.substr(Digits), &Ignored)) {
      return Fail("the duration '" + W + "' is too long (at most 2^64-1 ns, about 584 years)");
    }
    if (Digits != 0 && Digits != std::string::npos) {
      return Fail("'" + W.substr(Digits) + "' in '" + W + "' is not a unit of time: " + DurationUnits);
    }
    return Fail("expected a duration such as 30us or 5ms, got '" + W + "'");
  }
  return true;
}

bool Args::DurationApart(size_t I) const {
  if (I + 1 >= Words.size() || Words[I].empty() || Words[I].find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::string &Number = Words[I];
  const std::string &Unit = Words[I + 1];
  uint64_t Ignored = 0;
  if (ParseDuration("1" + Unit, &Ignored)) {
    Fail("the unit goes on the number, '" + Number + Unit + "', not '" + Number + " " + Unit + "'");
  } else {
    Fail("'" + Unit + "' is not a unit of time: " + DurationUnits);
  }
  return true;
}

bool Args::Times(size_t I, unsigned *Count) const {
  if (Word(I) == "always") {
    *Count = sim::EcRamFault::Always;
    return true;
  }
  uint64_t V = 0;
  if (!Number(I, 100000, &V, "a count or 'always'")) {
    return false;
  }
  *Count = static_cast<unsigned>(V);
  return true;
}

bool Args::Fail(const std::string &Message) const {
  *Error = Where + Words[0] + ": " + Message;
  return false;
}

// For "fault ec-dead acpi", From(1) keeps "ec-dead acpi" and adds "fault: " to the prefix. First
// must not exceed Words.size().
Args Args::From(size_t First) const {
  return Args(Where + Words[0] + ": ", std::vector<std::string>(Words.begin() + First, Words.end()), Error);
}

} // namespace ecsmmsim
