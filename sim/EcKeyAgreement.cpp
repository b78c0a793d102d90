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

std::optional<EcModel::KeyBytes> EcModel::SharedXBytes(const KeyBytes &PublicBytes) {
  Element PublicX{};
  for (int I = 0; I < 9; I++) {
    PublicX[I] = static_cast<uint16_t>(PublicBytes[2 * I] | (PublicBytes[2 * I + 1] << 8));
  }
  const auto SharedX = OpensslMultiplyX(NID_sect131r1, PublicX, PrivateKey());
  if (!SharedX.has_value()) {
    return std::nullopt;
  }
  KeyBytes Bytes{};
  for (int I = 0; I < 9; I++) {
    Bytes[2 * I] = static_cast<uint8_t>((*SharedX)[I] >> 8);
    Bytes[2 * I + 1] = static_cast<uint8_t>((*SharedX)[I]);
  }
  return Bytes;
}

KeyAgreementCheck EcModel::CheckKeyAgreement() const {
  KeyAgreementCheck Check;
  const auto &W = M.Window;
  Check.Done = (W[ecreg::WindowKeyFlags] & ecreg::WindowKeyDone) != 0;
  Element PublicX{};
  KeyBytes PublicBytes{};
  KeyBytes SharedBytes{};
  for (unsigned I = 0; I < ecreg::WindowElementSize; I++) {
    PublicBytes[I] = W[ecreg::WindowPublicX + I];
    SharedBytes[I] = W[ecreg::WindowSharedX + I];
  }
  for (int I = 0; I < 9; I++) {
    PublicX[I] = static_cast<uint16_t>(PublicBytes[2 * I] | (PublicBytes[2 * I + 1] << 8));
  }
  Check.PublicOnCurve = OpensslIsCurveX(NID_sect131r1, PublicX);
  const auto Expected = SharedXBytes(PublicBytes);
  Check.SharedMatches = Expected.has_value() && *Expected == SharedBytes;
  return Check;
}

} // namespace sim
