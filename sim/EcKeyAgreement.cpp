// The EC's half of the key agreement: it reads the driver's public x from
// the window, multiplies by its own private key with OpenSSL and compares
// the result with the shared x that the driver published (bytes swapped).

#include <openssl/bn.h>
#include <openssl/obj_mac.h>

#include "EcModel.h"
#include "EcRegisters.h"
#include "OpensslCurve.h"

namespace sim {

static Element PrivateKey() {
  BIGNUM *D = nullptr;
  BN_hex2bn(&D, EcPrivateKeyHex);
  unsigned char Bytes[18];
  BN_bn2binpad(D, Bytes, sizeof(Bytes));
  BN_free(D);
  Element K{};
  for (int I = 0; I < 9; I++) {
    K[I] = static_cast<uint16_t>(Bytes[17 - 2 * I] | (Bytes[16 - 2 * I] << 8));
  }
  return K;
}

KeyAgreementCheck EcModel::CheckKeyAgreement() const {
  KeyAgreementCheck Check;
  const auto &W = M.Window;
  Check.Done = (W[ecreg::WindowKeyFlags] & ecreg::WindowKeyDone) != 0;
  Element PublicX{};
  Element SharedX{};
  for (int I = 0; I < 9; I++) {
    PublicX[I] = static_cast<uint16_t>(W[ecreg::WindowPublicX + 2 * I] | (W[ecreg::WindowPublicX + 2 * I + 1] << 8));
    SharedX[I] = static_cast<uint16_t>((W[ecreg::WindowSharedX + 2 * I] << 8) | W[ecreg::WindowSharedX + 2 * I + 1]);
  }
  Check.PublicOnCurve = OpensslIsCurveX(NID_sect131r1, PublicX);
  const auto Expected = OpensslMultiplyX(NID_sect131r1, PublicX, PrivateKey());
  Check.SharedMatches = Expected.has_value() && *Expected == SharedX;
  return Check;
}

} // namespace sim
