// One exchange: a fresh 128-bit scalar k, x(k*G) and x(k*Q) by the ladder,
// both published in the window, and the done flag written last.

#include "KeyAgreement.h"

#include "../ec/EcMap.h"
#include "../platform/PlatformAccess.h"
#include "BsdRandom.h"
#include "CurveConstants.h"
#include "Montgomery.h"

VOID GenerateScalar(UINT16 *Scalar) {
  for (UINTN J = 0; J < 8; J++) {
    const UINT64 Tsc = ReadTimeStampCounter();
    BsdSrandom(static_cast<UINT32>(Tsc));
    Scalar[J] = static_cast<UINT16>(BsdRandom());
  }
  Scalar[8] = 0;
}

BOOLEAN ComputePublicX(GF131_ELEMENT *PublicX, GF131_ELEMENT *Scalar) {
  GenerateScalar(Scalar->Word);
  return MontgomeryLadder(PublicX, &BasePointX, Scalar) == 0 ? TRUE : FALSE;
}

BOOLEAN ComputeSharedX(GF131_ELEMENT *SharedX, const GF131_ELEMENT *Scalar, const GF131_ELEMENT *PeerX) {
  return MontgomeryLadder(SharedX, PeerX, Scalar) == 0 ? TRUE : FALSE;
}

// Word by word, low byte first: the element's own byte form.
static VOID ElementBytes(const GF131_ELEMENT *Element, UINT8 *Bytes) {
  for (UINTN I = 0; I < Gf131Words; I++) {
    Bytes[2 * I] = static_cast<UINT8>(Element->Word[I]);
    Bytes[2 * I + 1] = static_cast<UINT8>(Element->Word[I] >> 8);
  }
}

VOID RunEcKeyAgreement(VOID) {
  GF131_ELEMENT PublicX = {};
  GF131_ELEMENT SharedX = {};
  GF131_ELEMENT Scalar = {};
  UINT8 Flags = 0;

  EcWindowRead8(EcWindowKeyAgreementFlags, &Flags);
  if ((Flags & EcWindowKeyAgreementDone) != 0) {
    return;
  }
  if (!ComputePublicX(&PublicX, &Scalar)) {
    return;
  }
  if (!ComputeSharedX(&SharedX, &Scalar, &EcPublicX)) {
    return;
  }
  // The shared value goes to the EC with the two bytes of every word swapped.
  for (UINTN I = 0; I < Gf131Words; I++) {
    SharedX.Word[I] = static_cast<UINT16>((SharedX.Word[I] << 8) | (SharedX.Word[I] >> 8));
  }
  UINT8 Bytes[sizeof(GF131_ELEMENT)];
  ElementBytes(&PublicX, Bytes);
  EcWindowWriteBlock(EcWindowKeyAgreementPublicX, sizeof(Bytes), Bytes);
  ElementBytes(&SharedX, Bytes);
  EcWindowWriteBlock(EcWindowKeyAgreementSharedX, sizeof(Bytes), Bytes);
  EcWindowWrite8(EcWindowKeyAgreementFlags, static_cast<UINT8>(Flags | EcWindowKeyAgreementDone));
}

VOID EFIAPI KeyAgreementSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext) {
  (VOID) DispatchHandle;
  (VOID) DispatchContext;
  RunEcKeyAgreement();
}
