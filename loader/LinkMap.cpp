/*
 * Reads the link map once, in the constructor, into a multimap from plain name to RVA, which Rva
 * then searches. Repeated names are kept while loading and become an error only when one of them
 * is asked for.
 */
#include "LinkMap.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace loader {

namespace {

// ?Name@@decoration for a C++ function or object at namespace scope.
std::string PlainName(const std::string &Symbol) {
  if (Symbol.size() > 1 && Symbol[0] == '?') {
    // The first "@@" ends the name: ?Foo@@YAXXZ gives Foo, and a scoped ?Foo@ns@@YAXXZ gives
    // Foo@ns.
    const size_t End = Symbol.find("@@");
    if (End != std::string::npos) {
      return Symbol.substr(1, End - 1);
    }
  }
  return Symbol;
}

} // namespace

LinkMap::LinkMap(const std::string &MapPath) : Path(MapPath) {
  std::ifstream In(Path);
  if (!In) {
    throw std::runtime_error(Path + ": cannot read the link map");
  }
  // " Preferred load address is <hex>", then one line per symbol:
  // " <section>:<offset> <symbol> <address> <object>".
  const std::string LoadAddress = "Preferred load address is ";
  uint64_t ImageBase = 0;
  bool HaveBase = false;
  std::string Line;
  while (std::getline(In, Line)) {
    const size_t At = Line.find(LoadAddress);
    if (At != std::string::npos) {
      ImageBase = std::stoull(Line.substr(At + LoadAddress.size()), nullptr, 16);
      HaveBase = true;
      continue;
    }
    std::istringstream Fields(Line);
    std::string Where;
    std::string Symbol;
    std::string Address;
    // An RVA needs the base, so symbol lines count only once it is known. Headings and blank lines
    // drop out for lack of three fields, a colon or a hex address.
    if (!HaveBase || !(Fields >> Where >> Symbol >> Address) || Where.find(':') == std::string::npos ||
        Address.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      continue;
    }
    const uint64_t Va = std::stoull(Address, nullptr, 16);
    // An address below the base would wrap in the unsigned subtraction. With base 0x180000000,
    // address 0x180001000 is stored as 0x1000.
    if (Va >= ImageBase) {
      Rvas.emplace(PlainName(Symbol), static_cast<uint32_t>(Va - ImageBase));
    }
  }
  if (!HaveBase) {
    throw std::runtime_error(Path + ": no preferred load address in the link map");
  }
}

uint32_t LinkMap::Rva(const std::string &Name) const {
  const auto [First, Last] = Rvas.equal_range(Name);
  if (First == Last) {
    throw std::runtime_error(Path + ": the image has no symbol " + Name);
  }
  if (std::next(First) != Last) {
    throw std::runtime_error(Path + ": the image has more than one symbol " + Name);
  }
  return First->second;
}

} // namespace loader
