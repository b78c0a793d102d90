// A GTKWave save file (.gtkw) for a VCD that ecsmm-sim wrote: each signal
// wider than a bit joined again from its bits, in hex; each scope a group,
// in the file's order; the view on [ViewStartNs, ViewEndNs].
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ecsmmsim {

struct GtkwaveSignal {
  std::string Scope;
  std::string Name;
  unsigned Width; // written as Name [Width-1] .. Name [0] when above 1
};

std::string GtkwaveSave(const std::string &VcdPath, const std::vector<GtkwaveSignal> &Signals, uint64_t ViewStartNs,
                        uint64_t ViewEndNs);

} // namespace ecsmmsim
