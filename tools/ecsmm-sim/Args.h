// The one reader of a scenario line's arguments, for the commands, the
// faults and the protocol calls: each check gives the message a person can
// act on, prefixed with the line and the word the line is read as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Scenario.h"

namespace ecsmmsim {

class Args {
public:
  Args(const Step &S, std::string *Error);
  // Words[0] is what the messages name ("fault", "ec-dead", ...), the
  // arguments follow it.
  Args(std::string Where, std::vector<std::string> Words, std::string *Error)
      : Where(std::move(Where)), Words(std::move(Words)), Error(Error) {}

  // Between Min and Max arguments after Words[0].
  bool Count(size_t Min, size_t Max, const char *Usage) const;
  bool Number(size_t I, uint64_t Max, uint64_t *V, const char *What) const;
  bool Duration(size_t I, uint64_t *Ns) const;
  // True, with the message, when words I and I+1 are a number and a word
  // written apart as a duration would be ("5 s", "5 parsecs").
  bool DurationApart(size_t I) const;
  // "N" (up to 100000) or "always", as a count of failures.
  bool Times(size_t I, unsigned *Count) const;
  bool Fail(const std::string &Message) const;
  std::string Word(size_t I) const { return I < Words.size() ? Words[I] : std::string("end of line"); }
  // The words from From on, read as a line of their own: its messages name
  // Words[From] after this line's Words[0].
  Args From(size_t First) const;

  std::string Where;
  std::vector<std::string> Words;
  std::string *Error;
};

} // namespace ecsmmsim
