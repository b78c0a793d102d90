// The key-agreement handshake with the EC through its memory window.
#pragma once

#include "../uefi/FrameworkSmm.h"
#include "Gf131.h"

VOID EFIAPI KeyAgreementSmiHandler(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);
VOID RunEcKeyAgreement(VOID);
BOOLEAN ComputePublicX(GF131_ELEMENT *PublicX, GF131_ELEMENT *Scalar);
BOOLEAN ComputeSharedX(GF131_ELEMENT *SharedX, const GF131_ELEMENT *Scalar, const GF131_ELEMENT *PeerX);
VOID GenerateScalar(UINT16 *Scalar);
