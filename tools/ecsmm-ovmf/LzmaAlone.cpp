#include "tools/ecsmm-ovmf/LzmaAlone.h"

#include <lzma.h>

#include <cstring>
#include <string>

#include "tools/ecsmm-ovmf/ImageError.h"

namespace ovmf {

namespace {

constexpr std::uint64_t UnknownSize = ~0ull;

std::uint64_t HeaderSize(const std::uint8_t *Header) {
  std::uint64_t Size = 0;
  for (int I = 7; I >= 0; I--) {
    Size = Size << 8 | Header[5 + I];
  }
  return Size;
}

// Runs Stream over In to the end into Out, which the caller sized.
lzma_ret Run(lzma_stream &Stream, const std::uint8_t *In, std::size_t InSize, std::uint8_t *Out, std::size_t OutSize) {
  Stream.next_in = In;
  Stream.avail_in = InSize;
  Stream.next_out = Out;
  Stream.avail_out = OutSize;
  lzma_ret Status = LZMA_OK;
  while (Status == LZMA_OK) {
    Status = lzma_code(&Stream, LZMA_FINISH);
    if (Status == LZMA_OK && Stream.avail_out == 0) {
      break;
    }
  }
  return Status;
}

} // namespace

Bytes LzmaAloneDecode(const std::uint8_t *Data, std::size_t Size, std::size_t Limit) {
  if (Size < LzmaAloneHeaderSize) {
    throw IMAGE_ERROR("the compressed section is shorter than an LZMA header (" + std::to_string(Size) + " bytes)");
  }
  const std::uint64_t Expected = HeaderSize(Data);
  if (Expected == UnknownSize) {
    throw IMAGE_ERROR("the compressed section's LZMA header states no uncompressed size");
  }
  if (Expected > Limit) {
    throw IMAGE_ERROR("the compressed section's LZMA header states " + std::to_string(Expected) +
                      " uncompressed bytes, more than the " + std::to_string(Limit) + " a firmware volume can hold");
  }
  Bytes Out(Expected);
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&Stream, UINT64_MAX) != LZMA_OK) {
    throw IMAGE_ERROR("liblzma cannot start a decoder");
  }
  // One byte of room beyond the stated size: data that run on past it show.
  Out.resize(Expected + 1);
  const lzma_ret Status = Run(Stream, Data, Size, Out.data(), Out.size());
  const std::uint64_t Produced = Stream.total_out;
  lzma_end(&Stream);
  if (Status != LZMA_STREAM_END || Produced != Expected) {
    throw IMAGE_ERROR("the compressed section does not decode to the " + std::to_string(Expected) +
                      " bytes its LZMA header states (liblzma status " + std::to_string(Status) + ", " +
                      std::to_string(Produced) + " bytes)");
  }
  Out.resize(Expected);
  return Out;
}

Bytes LzmaAloneEncode(const Bytes &Data, const std::uint8_t (&Like)[LzmaAloneHeaderSize]) {
  lzma_options_lzma Options;
  lzma_lzma_preset(&Options, 6);
  unsigned Properties = Like[0];
  Options.lc = Properties % 9;
  Properties /= 9;
  Options.lp = Properties % 5;
  Options.pb = Properties / 5;
  std::memcpy(&Options.dict_size, &Like[1], sizeof(Options.dict_size));
  if (Options.pb > LZMA_PB_MAX || Options.lc + Options.lp > LZMA_LCLP_MAX || Options.dict_size < LZMA_DICT_SIZE_MIN) {
    throw IMAGE_ERROR("the compressed section's LZMA properties (" + Hex(Like[0]) +
                      ", dictionary " + std::to_string(Options.dict_size) + ") are outside what liblzma writes");
  }
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&Stream, &Options) != LZMA_OK) {
    throw IMAGE_ERROR("liblzma cannot start an encoder with the section's properties");
  }
  Bytes Out(lzma_stream_buffer_bound(Data.size()) + LzmaAloneHeaderSize);
  const lzma_ret Status = Run(Stream, Data.data(), Data.size(), Out.data(), Out.size());
  const std::uint64_t Produced = Stream.total_out;
  lzma_end(&Stream);
  if (Status != LZMA_STREAM_END) {
    throw IMAGE_ERROR("liblzma could not compress the volume (status " + std::to_string(Status) + ")");
  }
  Out.resize(Produced);
  // The encoder leaves the size "unknown" (all ones); the firmware needs it.
  std::uint64_t Size = Data.size();
  for (int I = 0; I < 8; I++) {
    Out[5 + I] = static_cast<std::uint8_t>(Size >> (8 * I));
  }
  return Out;
}

} // namespace ovmf
