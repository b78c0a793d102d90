// The run as a Value Change Dump (IEEE 1364), in virtual time (1 ns), for a
// waveform viewer (GTKWave, PulseView) beside captures of a real board.
// Every value wider than a bit is written as its bits, NAME[7] .. NAME[0]:
// GTKWave joins them into one vector, and readers that take only one-bit
// signals (sigrok's) still read them. The save file beside it gives GTKWave
// the vectors joined, in hex, in groups, with the first SMI after the boot in
// view.
#pragma once

#include <string>
#include <vector>

#include "Runner.h"

namespace ecsmmsim {

// The groups of signals, the VCD's scopes, in the file's order.
#define VCD_GROUP_NAMES "driver,smi,post,acpi_ports,mailbox_ports,mailbox_exchange,cpu,gpio,window"

// The groups a run writes; empty: all of them.
using VcdGroups = std::vector<std::string>;
// "GROUP,GROUP,..." (or ""); false with a message that lists the groups.
bool ParseVcdGroups(const std::string &List, VcdGroups *Groups, std::string *Error);

// The GTKWave save file beside Path: its name with .vcd (if any) as .gtkw.
std::string GtkwavePathOf(const std::string &Path);

// Creates Path and its save file, so that a path that cannot be written
// fails before the run; false with a message.
bool CheckVcdWritable(const std::string &Path, std::string *Error);

// Writes the VCD and its GTKWave save file. On failure (a file cannot be
// written) returns false with a message.
bool WriteVcd(const Runner &R, const std::string &Path, const VcdGroups &Groups, std::string *Error);

} // namespace ecsmmsim
