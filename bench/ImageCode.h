// The shipped image's own key-agreement code, reached in a mapped copy at
// the addresses its link map gives. The copy is mapped as the runner maps
// the image; the field and the ladder trap nothing, so they run at the
// speed of the code itself, and GenerateScalar's counter reads are
// emulated on the active simulated machine.
#pragma once

#include <memory>
#include <string>

#include "keyagree/Gf131.h"
#include "loader/LinkMap.h"
#include "loader/MappedImage.h"
#include "loader/TrapEmulation.h"

namespace bench {

// The image is built for x86_64-windows: every function of it follows the
// Microsoft x64 convention, which EFIAPI names on the host.
using GF131_MUL_CODE = VOID(EFIAPI *)(GF131_ELEMENT *, const GF131_ELEMENT *, const GF131_ELEMENT *);
using GF131_SQUARE_CODE = VOID(EFIAPI *)(GF131_ELEMENT *, const GF131_ELEMENT *);
using GF131_INVERT_CODE = INT32(EFIAPI *)(GF131_ELEMENT *, const GF131_ELEMENT *);
using LADDER_CODE = INT32(EFIAPI *)(GF131_ELEMENT *, const GF131_ELEMENT *, const GF131_ELEMENT *);
using GENERATE_SCALAR_CODE = VOID(EFIAPI *)(UINT16 *);
using SRANDOM_CODE = VOID(EFIAPI *)(UINT32);
using RANDOM_CODE = UINT32(EFIAPI *)(VOID);
using SMI_HANDLER_CODE = VOID(EFIAPI *)(VOID *, VOID *);
using WINDOW_READ_CODE = VOID(EFIAPI *)(UINTN, UINT8 *);
using COUNTER_CODE = UINT64(EFIAPI *)(VOID);

class ImageCode {
public:
  ImageCode(const std::string &ImagePath, const std::string &MapPath)
      : File(loader::OpenImage(ImagePath)), Map(MapPath) {
    loader::TrapInstall();
    Copy = std::make_unique<loader::MappedImage>(File.Bytes, File.Info, "benchmark copy");
    Mul = At<GF131_MUL_CODE>("Gf131Mul");
    Square = At<GF131_SQUARE_CODE>("Gf131Square");
    Invert = At<GF131_INVERT_CODE>("Gf131Invert");
    Ladder = At<LADDER_CODE>("MontgomeryLadder");
    GenerateScalar = At<GENERATE_SCALAR_CODE>("GenerateScalar");
    Srandom = At<SRANDOM_CODE>("BsdSrandom");
    Random = At<RANDOM_CODE>("BsdRandom");
    KeyAgreementSmi = At<SMI_HANDLER_CODE>("KeyAgreementSmiHandler");
    WindowRead8 = At<WINDOW_READ_CODE>("EcWindowRead8");
    ReadCounter = At<COUNTER_CODE>("ReadTimeStampCounter");
    BasePointX = At<const GF131_ELEMENT *>("BasePointX");
    EcPublicX = At<const GF131_ELEMENT *>("EcPublicX");
  }

  size_t FileSize() const { return File.Bytes.size(); }
  // Where the copy is mapped: its code's addresses less this are RVAs.
  uintptr_t Base() const { return Copy->Base(); }

  GF131_MUL_CODE Mul;
  GF131_SQUARE_CODE Square;
  GF131_INVERT_CODE Invert;
  LADDER_CODE Ladder;
  GENERATE_SCALAR_CODE GenerateScalar;
  SRANDOM_CODE Srandom;
  RANDOM_CODE Random;
  // Software SMI 0x78's handler: the whole exchange, with its window
  // accesses and counter reads trapped and emulated on the active machine.
  SMI_HANDLER_CODE KeyAgreementSmi;
  // One trapped access each: a window byte, the time-stamp counter.
  WINDOW_READ_CODE WindowRead8;
  COUNTER_CODE ReadCounter;
  const GF131_ELEMENT *BasePointX;
  const GF131_ELEMENT *EcPublicX;

private:
  template <typename T> T At(const char *Name) const { return reinterpret_cast<T>(Copy->Base() + Map.Rva(Name)); }

  loader::ImageFile File;
  loader::LinkMap Map;
  std::unique_ptr<loader::MappedImage> Copy;
};

} // namespace bench
