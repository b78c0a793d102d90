// The image's link map read by loader::LinkMap, checked against the image
// file itself: the entry point of its header, and the bytes of a constant
// at the address the map gives.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "CurveConstants.h"
#include "loader/LinkMap.h"
#include "loader/PeImage.h"

namespace {

// Map is built by its member initialiser, before SetUp runs, so a map file that cannot be read
// throws while the fixture is constructed. gtest makes a new fixture for each test, so both files
// are read afresh.
class LinkMapTest : public ::testing::Test {
protected:
  void SetUp() override {
    File = loader::ReadFile(ECSMM_IMAGE_PATH);
    std::string Error;
    ASSERT_TRUE(loader::ParsePe(File, &Info, &Error)) << Error;
  }
  // Sections are half-open ranges: with VirtualAddress 0x1000 and VirtualSize 0x200, 0x11FF
  // belongs and 0x1200 does not. The result points into Info and is null when no section holds the
  // RVA.
  const loader::PeSection *SectionOf(uint32_t Rva) const {
    for (const auto &S : Info.Sections) {
      if (Rva >= S.VirtualAddress && Rva < S.VirtualAddress + S.VirtualSize) {
        return &S;
      }
    }
    return nullptr;
  }
  std::vector<uint8_t> File;
  loader::PeInfo Info;
  loader::LinkMap Map{ECSMM_IMAGE_MAP};
};

TEST_F(LinkMapTest, FindsTheEntryPointAndFunctionsInTheCode) {
  EXPECT_EQ(Map.Rva("_ModuleEntryPoint"), Info.EntryRva);
  for (const char *Function : {"Gf131Mul", "Gf131Square", "Gf131Invert", "MontgomeryLadder", "GenerateScalar"}) {
    const loader::PeSection *S = SectionOf(Map.Rva(Function));
    ASSERT_NE(S, nullptr) << Function;
    EXPECT_EQ(S->Name, ".text") << Function;
  }
}

TEST_F(LinkMapTest, AConstantHasItsBytesWhereTheMapSaysInTheFile) {
  for (const auto &[Name, Value] : {std::pair{"BasePointX", &BasePointX}, std::pair{"EcPublicX", &EcPublicX}}) {
    const uint32_t Rva = Map.Rva(Name);
    const loader::PeSection *S = SectionOf(Rva);
    ASSERT_NE(S, nullptr) << Name;
    // RVA 0x3010 in a section at 0x3000 with RawOffset 0x2400 gives file offset 0x2410.
    const uint32_t Offset = S->RawOffset + (Rva - S->VirtualAddress);
    // Has to stop the test, since memcmp would otherwise read past the end of File.
    ASSERT_LE(Offset + sizeof(GF131_ELEMENT), File.size()) << Name;
    EXPECT_EQ(std::memcmp(File.data() + Offset, Value->Word, sizeof(GF131_ELEMENT)), 0) << Name;
  }
}

TEST_F(LinkMapTest, AnUnknownNameIsAnError) {
  EXPECT_THROW(Map.Rva("NoSuchSymbol"), std::runtime_error);
  EXPECT_THROW(loader::LinkMap("/nonexistent/EcSmm.map"), std::runtime_error);
}

} // namespace
