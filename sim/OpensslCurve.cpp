/*
 * Does x-only point multiplication on a binary curve through OpenSSL, for comparison with another
 * implementation. Values come in as nine 16-bit words, become big-endian byte strings and then
 * BIGNUMs, and go back the same way. Each public function builds its own group and context, so
 * calls share no state.
 */
#include "OpensslCurve.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>

namespace sim {

namespace {

struct Deleter {
  void operator()(BIGNUM *B) const { BN_free(B); }
  void operator()(BN_CTX *C) const { BN_CTX_free(C); }
  void operator()(EC_GROUP *G) const { EC_GROUP_free(G); }
  void operator()(EC_POINT *P) const { EC_POINT_free(P); }
};
template <typename T> using Owned = std::unique_ptr<T, Deleter>;

Owned<BIGNUM> ToBn(const Element &E) {
  unsigned char Bytes[18];
  for (int I = 0; I < 9; I++) {
    // Word 0 goes last: E[0] = 0x1234 puts 0x12 in byte 16 and 0x34 in byte 17.
    Bytes[17 - 2 * I] = static_cast<unsigned char>(E[I]);
    Bytes[16 - 2 * I] = static_cast<unsigned char>(E[I] >> 8);
  }
  return Owned<BIGNUM>(BN_bin2bn(Bytes, sizeof(Bytes), nullptr));
}

Element FromBn(const BIGNUM *B) {
  unsigned char Bytes[18];
  // Padding to 18 bytes keeps a short value's words in place. The value must fit in 144 bits.
  BN_bn2binpad(B, Bytes, sizeof(Bytes));
  Element E{};
  for (int I = 0; I < 9; I++) {
    E[I] = static_cast<uint16_t>(Bytes[17 - 2 * I] | (Bytes[16 - 2 * I] << 8));
  }
  return E;
}

Owned<EC_POINT> PointWithX(const EC_GROUP *Group, const Element &X, BN_CTX *Ctx) {
  Owned<EC_POINT> P(EC_POINT_new(Group));
  auto Bx = ToBn(X);
  // The y bit 0 picks one of P and -P. Either will do, because k * P and k * -P have the same x.
  // The call fails when no curve point has this x.
  if (EC_POINT_set_compressed_coordinates(Group, P.get(), Bx.get(), 0, Ctx) != 1) {
    return nullptr;
  }
  return P;
}

} // namespace

std::optional<Element> OpensslMultiplyX(int CurveNid, const Element &X, const Element &K) {
  Owned<EC_GROUP> Group(EC_GROUP_new_by_curve_name(CurveNid));
  Owned<BN_CTX> Ctx(BN_CTX_new());
  auto P = PointWithX(Group.get(), X, Ctx.get());
  if (!P) {
    return std::nullopt;
  }
  Owned<EC_POINT> R(EC_POINT_new(Group.get()));
  auto Bk = ToBn(K);
  EC_POINT_mul(Group.get(), R.get(), nullptr, P.get(), Bk.get(), Ctx.get());
  // Infinity has no affine coordinates; K = 0 leads here, as does a multiple of the point's order.
  if (EC_POINT_is_at_infinity(Group.get(), R.get())) {
    return std::nullopt;
  }
  Owned<BIGNUM> Rx(BN_new());
  EC_POINT_get_affine_coordinates(Group.get(), R.get(), Rx.get(), nullptr, Ctx.get());
  return FromBn(Rx.get());
}

Element OpensslGeneratorX(int CurveNid) {
  Owned<EC_GROUP> Group(EC_GROUP_new_by_curve_name(CurveNid));
  Owned<BN_CTX> Ctx(BN_CTX_new());
  Owned<BIGNUM> Gx(BN_new());
  // The generator belongs to the group, so it is not wrapped in Owned.
  EC_POINT_get_affine_coordinates(Group.get(), EC_GROUP_get0_generator(Group.get()), Gx.get(), nullptr, Ctx.get());
  return FromBn(Gx.get());
}

bool OpensslIsCurveX(int CurveNid, const Element &X) {
  Owned<EC_GROUP> Group(EC_GROUP_new_by_curve_name(CurveNid));
  Owned<BN_CTX> Ctx(BN_CTX_new());
  return PointWithX(Group.get(), X, Ctx.get()) != nullptr;
}

} // namespace sim
