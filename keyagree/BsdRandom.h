// The BSD random(3) generator in its default TYPE_3 state (x^31 + x^3 + 1),
// carried by the driver since the image has no C library. Named apart from
// the C library's srandom/random so the host build links both.
#pragma once

#include "../uefi/UefiBase.h"

VOID BsdSrandom(UINT32 Seed);
UINT32 BsdRandom(VOID);
