// The LZMA "alone" format of a compressed firmware section: a 13-byte
// header (properties byte, 32-bit dictionary size, 64-bit uncompressed
// size), then the LZMA stream. The firmware's decompressor sizes its output
// from the header, so the size is always written there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovmf {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t LzmaAloneHeaderSize = 13;

// The uncompressed data of an alone-format stream; throws IMAGE_ERROR when
// the header states no size, a size above Limit, or the data do not decode
// to exactly that size.
Bytes LzmaAloneDecode(const std::uint8_t *Data, std::size_t Size, std::size_t Limit);

// Data compressed with the properties and dictionary size of Like (the
// header of the stream it replaces), its header stating Data's size.
Bytes LzmaAloneEncode(const Bytes &Data, const std::uint8_t (&Like)[LzmaAloneHeaderSize]);

} // namespace ovmf
