/*
 * Gives a debugger two functions to break on and builds the gdb script that does so. The script
 * reads the hooks' arguments from rdi and rsi, where the System V x86-64 convention puts the first
 * two, so the hooks must keep that calling convention and parameter order.
 */
#include "DebuggerHooks.h"

extern "C" {
// Kept out of line and with their arguments in registers at the first
// instruction, where the command file's breakpoints read them ($rdi, $rsi).
__attribute__((noinline, used)) void EcSmmImageMapped(const char *Name, uint64_t Delta) {
  // The empty asm takes both arguments as inputs and clobbers memory, so the compiler cannot treat
  // a call as having no effect and drop it.
  asm volatile("" : : "r"(Name), "r"(Delta) : "memory");
}
__attribute__((noinline, used)) void EcSmmImageUnmapped(const char *Name, uint64_t Entry) {
  asm volatile("" : : "r"(Name), "r"(Entry) : "memory");
}
}

namespace loader {

std::string DebugFileOf(const std::string &ImagePath) {
  const std::string Efi = ".efi";
  // The strict comparison keeps a path that is only ".efi" whole: it becomes ".efi.debug", while
  // "EcSmm.efi" becomes "EcSmm.debug".
  const bool HasEfi = ImagePath.size() > Efi.size() && ImagePath.compare(ImagePath.size() - Efi.size(), Efi.size(), Efi) == 0;
  return (HasEfi ? ImagePath.substr(0, ImagePath.size() - Efi.size()) : ImagePath) + ".debug";
}

std::string GdbCommandFile(const std::string &DebugFile) {
  std::string Quoted;
  for (char C : DebugFile) {
    if (C == '\\' || C == '"') {
      Quoted += '\\';
    }
    Quoted += C;
    // A path a%b goes in as a%%b, which eval's formatting turns back into a%b.
    if (C == '%') {
      Quoted += '%'; // eval's format
    }
  }
  return "# gdb -x THIS-FILE --args ecsmm-sim SCENARIO-FILE: the image's symbols from\n"
         "# " + DebugFile + ", loaded at each copy's address as the runner maps it.\n"
         "set confirm off\n"
         "set breakpoint pending on\n"
         "# The runner's own traps: port, MSR and TSC instructions, the EC window, the mode switches.\n"
         "handle SIGSEGV nostop noprint pass\n"
         "break *EcSmmImageMapped\n"
         "commands\n"
         "  silent\n"
         "  printf \"EcSmm.efi: symbols for the %s, offset 0x%lx\\n\", (const char *)$rdi, $rsi\n"
         "  eval \"add-symbol-file \\\"" + Quoted + "\\\" -o 0x%lx\", $rsi\n"
         "  continue\n"
         "end\n"
         "break *EcSmmImageUnmapped\n"
         "commands\n"
         "  silent\n"
         "  eval \"remove-symbol-file -a 0x%lx\", $rsi\n"
         "  continue\n"
         "end\n";
}

} // namespace loader
