// The independent references of the arithmetic suites: OpenSSL's binary
// field, the simulated EC's key, and the BSD generator as a recurrence; and
// the ladder's addition and doubling with plain elements for operands.
#pragma once

#include <openssl/bn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CurveConstants.h"
#include "keyagree/Gf131.h"
#include "keyagree/Montgomery.h"
#include "sim/OpensslCurve.h"

namespace test {

// GF(2^131) elements between the driver's type and OpenSSL's side.
inline GF131_ELEMENT ToGf131(const sim::Element &W) {
  GF131_ELEMENT R;
  std::copy(W.begin(), W.end(), R.Word);
  return R;
}
inline sim::Element FromGf131(const GF131_ELEMENT &E) {
  sim::Element R;
  std::copy(std::begin(E.Word), std::end(E.Word), R.begin());
  return R;
}

// OpenSSL's binary-field arithmetic, the independent reference.
class OpensslField {
public:
  OpensslField() : Ctx(BN_CTX_new()), Poly(BN_new()) {
    const int Terms[] = {131, 8, 3, 2, 0, -1};
    BN_GF2m_arr2poly(Terms, Poly);
  }
  ~OpensslField() {
    BN_free(Poly);
    BN_CTX_free(Ctx);
  }
  // Little-endian 16-bit words to a big-endian BIGNUM.
  template <size_t N> static BIGNUM *Bn(const UINT16 (&Word)[N]) {
    unsigned char Bytes[2 * N];
    for (size_t I = 0; I < N; I++) {
      Bytes[2 * N - 1 - 2 * I] = static_cast<unsigned char>(Word[I]);
      Bytes[2 * N - 2 - 2 * I] = static_cast<unsigned char>(Word[I] >> 8);
    }
    return BN_bin2bn(Bytes, static_cast<int>(2 * N), nullptr);
  }
  BIGNUM *Bn(const GF131_ELEMENT &A) const { return Bn(A.Word); }
  GF131_ELEMENT Element(const BIGNUM *B) const {
    unsigned char Bytes[18];
    BN_bn2binpad(B, Bytes, 18);
    GF131_ELEMENT R;
    for (int I = 0; I < 9; I++) {
      R.Word[I] = static_cast<UINT16>(Bytes[17 - 2 * I] | (Bytes[16 - 2 * I] << 8));
    }
    return R;
  }
  template <typename F> GF131_ELEMENT Apply(F Op, const GF131_ELEMENT &A, const GF131_ELEMENT *B = nullptr) {
    BIGNUM *X = Bn(A);
    BIGNUM *Y = B ? Bn(*B) : nullptr;
    BIGNUM *R = BN_new();
    Op(R, X, Y, Poly, Ctx);
    GF131_ELEMENT Out = Element(R);
    BN_free(X);
    BN_free(Y);
    BN_free(R);
    return Out;
  }
  BN_CTX *Ctx;
  BIGNUM *Poly;
};

// The ladder's addition and doubling with plain elements: the tables the
// ladder builds once (of X1, the difference's x, b^(1/4)) built here for
// each call, around the very functions the ladder runs.
inline VOID MontgomeryAdd(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1,
                          const GF131_ELEMENT *X2, const GF131_ELEMENT *Z2, const GF131_ELEMENT *X) {
  GF131_MUL_TABLE X1Table;
  GF131_MUL_TABLE XTable;
  GF131_MUL_TABLE Work;
  Gf131MulTableClear(&X1Table);
  Gf131MulTableClear(&XTable);
  Gf131MulTableClear(&Work);
  Gf131MulTable(&X1Table, X1);
  Gf131MulTable(&XTable, X);
  MontgomeryAddByTable(X3, Z3, Z1, X2, Z2, &X1Table, &XTable, &Work);
}
inline VOID MontgomeryDouble(GF131_ELEMENT *X3, GF131_ELEMENT *Z3, const GF131_ELEMENT *X1, const GF131_ELEMENT *Z1) {
  GF131_MUL_TABLE X1Table;
  GF131_MUL_TABLE FourthRootBTable;
  Gf131MulTableClear(&X1Table);
  Gf131MulTableClear(&FourthRootBTable);
  Gf131MulTable(&X1Table, X1);
  Gf131MulTable(&FourthRootBTable, &CurveFourthRootB);
  MontgomeryDoubleByTable(X3, Z3, X1, Z1, &X1Table, &FourthRootBTable);
}

// The simulated EC's private key as an element.
inline sim::Element EcPrivateKey() {
  sim::Element D{};
  const std::string Hex = sim::EcPrivateKeyHex;
  for (size_t I = 0; I < Hex.size() / 4; I++) {
    D[I] = static_cast<uint16_t>(std::stoul(Hex.substr(Hex.size() - 4 * (I + 1), 4), nullptr, 16));
  }
  return D;
}

// The BSD generator written the other way round, as a recurrence over the
// whole output stream: r[i] = r[i-31] + r[i-3], output k is r[k + 344] >> 1.
// It takes every 32-bit seed as it is, where glibc's random() does not.
inline std::vector<uint32_t> BsdRecurrence(uint32_t Seed, size_t Count) {
  std::vector<uint32_t> R(344 + Count);
  R[0] = Seed;
  for (int I = 1; I < 31; I++) {
    const uint64_t Next = (16807ULL * R[I - 1]) % 2147483647ULL;
    R[I] = Next == 0 ? 2147483647u : static_cast<uint32_t>(Next);
  }
  for (int I = 31; I < 34; I++) {
    R[I] = R[I - 31];
  }
  for (size_t I = 34; I < R.size(); I++) {
    R[I] = R[I - 31] + R[I - 3];
  }
  std::vector<uint32_t> Out;
  for (size_t K = 0; K < Count; K++) {
    Out.push_back(R[K + 344] >> 1);
  }
  return Out;
}

} // namespace test
