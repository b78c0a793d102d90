/*
 * Builds the text of a GTKWave save file: a header with the dump's path, window and zoom, then the
 * signals grouped by scope. It returns the text and writes no file itself.
 */
#include "GtkwaveSave.h"

#include <cmath>
#include <filesystem>

namespace ecsmmsim {

namespace {
// Trace flags of a save file's "@" lines.
constexpr unsigned TraceHex = 0x2;
constexpr unsigned TraceBinary = 0x8;
constexpr unsigned TraceRightJustify = 0x20;
constexpr unsigned TraceBlank = 0x200;
constexpr unsigned TraceGroupBegin = 0x800000;
constexpr unsigned TraceGroupEnd = 0x1000000;

// The window the file asks for, and the width of the wave pane in it.
constexpr unsigned WindowWidth = 1400;
constexpr unsigned WindowHeight = 900;
constexpr unsigned SignalsWidth = 300;
constexpr unsigned WavePixels = WindowWidth - SignalsWidth - 100;

std::string Flags(unsigned F) {
  char Buffer[16];
  std::snprintf(Buffer, sizeof(Buffer), "@%x\n", F);
  return Buffer;
}
} // namespace

std::string GtkwaveSave(const std::string &VcdPath, const std::vector<GtkwaveSignal> &Signals, uint64_t ViewStartNs,
                        uint64_t ViewEndNs) {
  std::error_code Code;
  const std::filesystem::path Absolute = std::filesystem::absolute(VcdPath, Code);
  // At zoom z, GTKWave (3.3, a VCD of 1 ns steps) shows 2^-z / 200 ns a
  // pixel: measured on its screen, 100 us over 305 pixels at z = -16.
  const double Span = static_cast<double>(std::max<uint64_t>(ViewEndNs - ViewStartNs, 1));
  // WavePixels is 1000, so a view of 1000000 ns needs 1000 ns a pixel, and the zoom is
  // -log2(200000), about -17.6. The least span of 1 keeps an empty view from taking the logarithm
  // of zero.
  const double Zoom = -std::log2(Span / WavePixels * 200);
  char Line[64];
  std::string Out = "[*] written by ecsmm-sim: gtkwave THIS-FILE\n";
  Out += "[dumpfile] \"" + (Code ? VcdPath : Absolute.string()) + "\"\n";
  Out += "[timestart] " + std::to_string(ViewStartNs) + "\n";
  Out += "[size] " + std::to_string(WindowWidth) + " " + std::to_string(WindowHeight) + "\n";
  Out += "[pos] -1 -1\n";
  std::snprintf(Line, sizeof(Line), "*%.6f %llu", Zoom, static_cast<unsigned long long>(ViewStartNs));
  Out += Line;
  // One entry for each named marker, A to Z; -1 leaves it unset.
  for (int Marker = 0; Marker < 26; Marker++) {
    Out += " -1";
  }
  Out += "\n[sst_expanded] 0\n[signals_width] " + std::to_string(SignalsWidth) + "\n";
  std::string Scope;
  for (const GtkwaveSignal &S : Signals) {
    // A change of scope closes the open group and starts the next, so signals of one scope must be
    // adjacent or the group appears twice.
    if (S.Scope != Scope) {
      if (!Scope.empty()) {
        Out += Flags(TraceGroupEnd | TraceBlank) + "-" + Scope + "\n";
      }
      Scope = S.Scope;
      Out += Flags(TraceGroupBegin | TraceBlank) + "-" + Scope + "\n";
    }
    const std::string Name = S.Scope + "." + S.Name;
    if (S.Width == 1) {
      Out += Flags(TraceBinary | TraceRightJustify) + Name + "\n";
      continue;
    }
    Out += Flags(TraceHex | TraceRightJustify) + "#{" + Name + "[" + std::to_string(S.Width - 1) + ":0]}";
    // The bits are listed from the highest down: width 8 gives [7] to [0]. Testing before the
    // decrement lets the unsigned counter stop after bit 0.
    for (unsigned B = S.Width; B-- > 0;) {
      Out += " " + Name + "[" + std::to_string(B) + "]";
    }
    Out += "\n";
  }
  // The loop closes a group when the next begins, so the last one is closed here.
  if (!Scope.empty()) {
    Out += Flags(TraceGroupEnd | TraceBlank) + "-" + Scope + "\n";
  }
  return Out;
}

} // namespace ecsmmsim
