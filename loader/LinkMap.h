// The link map lld-link writes beside the image (/map): where each public
// symbol of the image landed, so that host code can reach the image's own
// functions and data in a mapped copy.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace loader {

class LinkMap {
public:
  // Throws std::runtime_error when the file cannot be read or lists no
  // preferred load address.
  explicit LinkMap(const std::string &Path);

  // The RVA of a symbol, by its plain name (a C++ name matches its
  // decorated form, ?Name@@...). Throws std::runtime_error when the map
  // lists no such symbol, or lists more than one.
  uint32_t Rva(const std::string &Name) const;

private:
  std::string Path;
  std::multimap<std::string, uint32_t> Rvas; // by plain name
};

} // namespace loader
