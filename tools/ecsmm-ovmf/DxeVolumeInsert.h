// Inserts FFS files into the DXE volume of an OVMF CODE image: the volume
// that the image's outer volume (FVMAIN_COMPACT) holds LZMA-compressed in a
// GUID-defined section of a firmware-volume-image file, inside a
// firmware-volume-image section beside the PEI volume.
#pragma once

#include <cstddef>
#include <vector>

#include "tools/ecsmm-ovmf/LzmaAlone.h"

namespace ovmf {

// Where the files went and what room is left, for the tool's report.
struct INSERT_SUMMARY {
  std::size_t OuterVolumeOffset;  // in the image
  std::size_t DxeVolumeLength;
  std::size_t DxeFreeBefore;      // bytes of the DXE volume's free space
  std::size_t DxeFreeAfter;
  std::size_t SectionSizeBefore;  // the compressed section, header included
  std::size_t SectionSizeAfter;
  std::size_t OuterFreeAfter;     // the outer volume's free space after the rewritten file
  std::vector<std::size_t> FileOffsets; // each inserted file's, in the DXE volume
};

// The image with Files (each a complete FFS file, its State as set: 0x07)
// appended in order to the DXE volume's free space, at 8-byte boundaries
// and with the State stored for the volume's erase polarity; the volume
// recompressed, and the section's and the file's sizes and checksums
// rewritten. Throws IMAGE_ERROR when the image is not laid out so, a file
// is malformed or already present, or something does not fit.
Bytes InsertIntoDxeVolume(const Bytes &Code, const std::vector<Bytes> &Files, INSERT_SUMMARY &Summary);

} // namespace ovmf
