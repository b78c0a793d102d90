#include "Scenario.h"

#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ecsmmsim {

namespace {

bool HexPrefix(const std::string &Text) {
  return Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
}

} // namespace

bool IsNumber(const std::string &Text) {
  const bool Hex = HexPrefix(Text);
  const std::string Digits = Hex ? Text.substr(2) : Text;
  return !Digits.empty() && Digits.find_first_not_of(Hex ? "0123456789abcdefABCDEF" : "0123456789") == std::string::npos;
}

bool ParseNumber(const std::string &Text, uint64_t Max, uint64_t *Value) {
  if (!IsNumber(Text)) {
    return false;
  }
  const bool Hex = HexPrefix(Text);
  const std::string Digits = Hex ? Text.substr(2) : Text;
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

namespace {

std::string ByteCode(unsigned char B) {
  char Code[5];
  std::snprintf(Code, sizeof(Code), "\\x%02X", B);
  return Code;
}

// The text with its control bytes written as \xNN, for messages.
std::string Escaped(const std::string &Text) {
  std::string Out;
  for (const char C : Text) {
    const auto B = static_cast<unsigned char>(C);
    Out += B < 0x20 || B == 0x7F ? ByteCode(B) : std::string(1, C);
  }
  return Out;
}

// A scenario is UTF-8 text. The first NUL or byte that does not belong to a
// UTF-8 character marks a file of another kind (random data, an executable):
// it is reported at its line and column, and reading stops there, so that a
// device such as /dev/zero ends at once.
bool ReadText(std::istream &In, const std::string &Path, std::string *Text, std::string *Error) {
  int Line = 1;
  int Column = 0;
  int LeadLine = 0; // where the character being read started
  int LeadColumn = 0;
  unsigned char Lead = 0;
  int Need = 0; // continuation bytes still to come, each within Low..High
  unsigned char Low = 0x80;
  unsigned char High = 0xBF;
  auto NotText = [&](int L, const std::string &Why) {
    *Error = Path + ":" + std::to_string(L) + ": not a text file: " + Why;
    return false;
  };
  auto NotUtf8 = [&](unsigned char B, int L, int C) {
    return NotText(L, "byte " + ByteCode(B) + " at column " + std::to_string(C) + " is not UTF-8");
  };
  for (int Next; (Next = In.get()) != std::char_traits<char>::eof();) {
    const auto B = static_cast<unsigned char>(Next);
    Column++;
    if (Need > 0) {
      if (B < Low || B > High) {
        return NotUtf8(Lead, LeadLine, LeadColumn);
      }
      Need--;
      Low = 0x80;
      High = 0xBF;
    } else if (B == 0) {
      return NotText(Line, "a NUL byte at column " + std::to_string(Column));
    } else if (B >= 0x80) {
      // The lead byte says how many follow and which second bytes avoid
      // overlong forms, surrogates and code points beyond U+10FFFF.
      Lead = B;
      LeadLine = Line;
      LeadColumn = Column;
      if (B >= 0xC2 && B <= 0xDF) {
        Need = 1;
      } else if (B >= 0xE0 && B <= 0xEF) {
        Need = 2;
        Low = B == 0xE0 ? 0xA0 : 0x80;
        High = B == 0xED ? 0x9F : 0xBF;
      } else if (B >= 0xF0 && B <= 0xF4) {
        Need = 3;
        Low = B == 0xF0 ? 0x90 : 0x80;
        High = B == 0xF4 ? 0x8F : 0xBF;
      } else {
        return NotUtf8(B, Line, Column);
      }
    }
    Text->push_back(static_cast<char>(B));
    if (B == '\n') {
      Line++;
      Column = 0;
    }
  }
  if (Need > 0) {
    return NotUtf8(Lead, LeadLine, LeadColumn);
  }
  return true;
}

} // namespace

bool LoadScenario(const std::string &Path, Scenario *Out, std::string *Error,
                  const std::function<bool(const std::string &)> &IsCommand) {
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
  std::string Contents;
  if (!ReadText(In, Path, &Contents, Error)) {
    return false;
  }
  Out->File = Path;
  std::istringstream Lines(Contents);
  std::string Text;
  int LineNumber = 0;
  bool Booted = false;
  while (std::getline(Lines, Text)) {
    LineNumber++;
    const size_t Hash = Text.find('#');
    if (Hash != std::string::npos) {
      Text.resize(Hash);
    }
    // A control byte outside a comment would reach the messages that quote
    // the line's words, and no command takes one.
    for (size_t I = 0; I < Text.size(); I++) {
      const auto B = static_cast<unsigned char>(Text[I]);
      if ((B < 0x20 && !std::isspace(B)) || B == 0x7F) {
        size_t First = I;
        while (First > 0 && !std::isspace(static_cast<unsigned char>(Text[First - 1]))) {
          First--;
        }
        size_t End = I;
        while (End < Text.size() && !std::isspace(static_cast<unsigned char>(Text[End]))) {
          End++;
        }
        *Error = Path + ":" + std::to_string(LineNumber) + ": non-printable byte " + Escaped(Text.substr(I, 1)) +
                 " at column " + std::to_string(I + 1) + " in '" + Escaped(Text.substr(First, End - First)) + "'";
        return false;
      }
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
    // Then the first line that is no command at all, as text of another
    // kind ("hello world") has it.
    for (const Step &S : Out->Setup) {
      if (IsCommand && !IsCommand(S.Words[0])) {
        *Error = Path + ":" + std::to_string(S.Line) + ": unknown command '" + S.Words[0] +
                 "'; the scenario has no 'boot' line";
        return false;
      }
    }
    *Error = Path + ":" + std::to_string(LineNumber) + ": expected a 'boot' line before the end of the file";
    return false;
  }
  return true;
}

} // namespace ecsmmsim
