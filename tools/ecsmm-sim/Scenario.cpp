#include "Scenario.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ecsmmsim {

bool ParseNumber(const std::string &Text, uint64_t Max, uint64_t *Value) {
  if (Text.empty() || Text[0] == '-' || Text[0] == '+') {
    return false;
  }
  const bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const std::string Digits = Hex ? Text.substr(2) : Text;
  if (Digits.empty() || Digits.find_first_not_of(Hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    return false;
  }
  errno = 0;
  const unsigned long long V = std::strtoull(Digits.c_str(), nullptr, Hex ? 16 : 10);
  if (errno == ERANGE || V > Max) {
    return false;
  }
  *Value = V;
  return true;
}

bool ParseDuration(const std::string &Text, uint64_t *Ns) {
  static const std::pair<const char *, uint64_t> Units[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
  for (const auto &[Suffix, Scale] : Units) {
    const std::string S(Suffix);
    if (Text.size() > S.size() && Text.compare(Text.size() - S.size(), S.size(), S) == 0) {
      uint64_t N = 0;
      // A duration that does not fit in 64 bits of nanoseconds is refused.
      if (!ParseNumber(Text.substr(0, Text.size() - S.size()), ~0ULL / Scale, &N)) {
        return false;
      }
      *Ns = N * Scale;
      return true;
    }
  }
  return false;
}

// Edits that turn A into B (Levenshtein), for "did you mean".
size_t EditDistance(const std::string &A, const std::string &B) {
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); J++) {
    Row[J] = J;
  }
  for (size_t I = 1; I <= A.size(); I++) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); J++) {
      const size_t Above = Row[J];
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (A[I - 1] == B[J - 1] ? 0 : 1)});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

bool LoadScenario(const std::string &Path, Scenario *Out, std::string *Error) {
  std::error_code Ignored;
  if (std::filesystem::is_directory(Path, Ignored)) {
    *Error = Path + ": is a directory, not a scenario file";
    return false;
  }
  std::ifstream In(Path);
  if (!In) {
    *Error = Path + ": cannot open the scenario file";
    return false;
  }
  Out->File = Path;
  std::string Text;
  int LineNumber = 0;
  bool Booted = false;
  while (std::getline(In, Text)) {
    LineNumber++;
    const size_t Hash = Text.find('#');
    if (Hash != std::string::npos) {
      Text.resize(Hash);
    }
    std::istringstream Words(Text);
    Step S{Path, LineNumber, {}};
    for (std::string W; Words >> W;) {
      S.Words.push_back(W);
    }
    if (S.Words.empty()) {
      continue;
    }
    if (S.Words[0] == "boot") {
      if (Booted) {
        *Error = Path + ":" + std::to_string(LineNumber) + ": the platform boots once; a second 'boot' is not allowed";
        return false;
      }
      Booted = true;
    }
    (Booted ? Out->Timeline : Out->Setup).push_back(S);
  }
  if (!Booted) {
    // Most often the 'boot' line is there, misspelt.
    for (const Step &S : Out->Setup) {
      if (EditDistance(S.Words[0], "boot") <= 2) {
        *Error = Path + ":" + std::to_string(S.Line) + ": unknown command '" + S.Words[0] +
                 "' (did you mean 'boot'?); the scenario has no 'boot' line";
        return false;
      }
    }
    *Error = Path + ":" + std::to_string(LineNumber) + ": expected a 'boot' line before the end of the file";
    return false;
  }
  return true;
}

} // namespace ecsmmsim
