// Where a debugger learns that a copy of the image came or went. Each copy
// is mapped at an address of mmap's choosing, so the image's symbols
// (EcSmm.debug, linked from the same objects as EcSmm.efi) can only be
// loaded once the copy exists: the command file GdbCommandFile writes
// breaks on these two functions and adds or drops the symbols there.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
// Delta: the copy's base minus the image's preferred base (ImageBase), the
// offset gdb's add-symbol-file -o takes. Name: "boot copy" or "SMRAM copy".
void EcSmmImageMapped(const char *Name, uint64_t Delta);
// Entry: the copy's entry point, an address in its code for remove-symbol-file -a.
void EcSmmImageUnmapped(const char *Name, uint64_t Entry);
}

namespace loader {

// The separate debug file of an image: FILE.efi -> FILE.debug.
std::string DebugFileOf(const std::string &ImagePath);

// A gdb command file that loads DebugFile's symbols into each copy as the
// runner maps it, drops them as it unmaps it, and lets the runner's own
// faults (trapped port, MSR and TSC instructions) pass silently.
std::string GdbCommandFile(const std::string &DebugFile);

} // namespace loader
