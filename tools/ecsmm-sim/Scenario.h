// A scenario: how the simulated platform is set up before boot, and a
// timeline of what happens after. Line-based, one command a line, '#' starts
// a comment. See scenarios/README.md for the language.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ecsmmsim {

struct Step {
  std::string File;
  int Line = 0;
  std::vector<std::string> Words; // the command and its arguments, as written
};

struct Scenario {
  std::string File;
  std::vector<Step> Setup;    // before "boot"
  std::vector<Step> Timeline; // "boot" and everything after it
};

// Reads a scenario; on failure returns false with "file:line: message".
// Which commands exist the runner checks; IsCommand, when given, only lets
// a file without a 'boot' line be reported at its first unknown command.
bool LoadScenario(const std::string &Path, Scenario *Out, std::string *Error,
                  const std::function<bool(const std::string &)> &IsCommand = nullptr);

// Number parsing shared by the runner: 0x.. hex or decimal, within Max.
bool ParseNumber(const std::string &Text, uint64_t Max, uint64_t *Value);
// Whether the text is written as a number, however large.
bool IsNumber(const std::string &Text);
// Edits that turn A into B, for "did you mean".
size_t EditDistance(const std::string &A, const std::string &B);
// Durations: a number followed by ns, us, ms or s, at most 2^64-1 ns.
bool ParseDuration(const std::string &Text, uint64_t *Ns);

} // namespace ecsmmsim
