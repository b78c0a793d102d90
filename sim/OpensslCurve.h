// The independent peer for the key agreement: OpenSSL's binary curves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace sim {

using Element = std::array<uint16_t, 9>; // word 0 least significant

// The simulated EC's private key. It lives in the simulator only; the
// driver carries just the matching public x as a build setting.
constexpr const char *EcPrivateKeyHex = "1F3A5C7E9B2D4F6081A3C5E7092B4D6F";

// x(k * P) on the named binary curve, where P is a point with affine x X;
// empty when X is on no point of the curve or k * P is at infinity.
std::optional<Element> OpensslMultiplyX(int CurveNid, const Element &X, const Element &K);
// The x of the curve's generator, and whether X is the x of a curve point.
Element OpensslGeneratorX(int CurveNid);
bool OpensslIsCurveX(int CurveNid, const Element &X);

} // namespace sim
