// The shipped image, read from outside: its PE32+ headers by the project's own
// reader and by llvm-objdump, its instructions, and its size.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>

#include "loader/LinkMap.h"
#include "loader/PeImage.h"

namespace {

// Runs the command through the shell and collects its standard output. A failed start gives an
// empty string and the exit status is dropped, so callers must check the text for something they
// expect.
std::string RunCommand(const std::string &Command) {
  std::string Out;
  std::unique_ptr<FILE, int (*)(FILE *)> Pipe(popen(Command.c_str(), "r"), pclose);
  if (!Pipe) {
    return Out;
  }
  std::array<char, 4096> Buffer{};
  size_t N;
  while ((N = fread(Buffer.data(), 1, Buffer.size(), Pipe.get())) > 0) {
    Out.append(Buffer.data(), N);
  }
  return Out;
}

// The field's value as llvm-objdump -p prints it (hex).
uint64_t ObjdumpField(const std::string &Dump, const std::string &Field) {
  std::smatch Match;
  // The leading newline ties the name to the start of a line, so "Subsystem" cannot match inside a
  // longer field name.
  const std::regex Pattern("\\n" + Field + "\\s+([0-9a-fA-F]+)");
  if (!std::regex_search(Dump, Match, Pattern)) {
    // This failure does not stop the test; the 0 returned lets the remaining fields still be
    // compared.
    ADD_FAILURE() << "llvm-objdump printed no " << Field;
    return 0;
  }
  return std::stoull(Match[1].str(), nullptr, 16);
}

class ImageTest : public ::testing::Test {
protected:
  // A fatal assertion here keeps the test body from running, so the tests can rely on a File that
  // was read and an Info that was parsed.
  void SetUp() override {
    File = loader::ReadFile(ECSMM_IMAGE_PATH);
    ASSERT_FALSE(File.empty()) << "no image at " << ECSMM_IMAGE_PATH;
    std::string Error;
    ASSERT_TRUE(loader::ParsePe(File, &Info, &Error)) << Error;
  }
  std::vector<uint8_t> File;
  loader::PeInfo Info;
};

TEST_F(ImageTest, HeadersAreThoseOfARelocatableRuntimeDriver) {
  // In the PE format 0x8664 is x86-64, 0x20B is PE32+ and subsystem 12 is an EFI runtime driver.
  EXPECT_EQ(Info.Machine, 0x8664);
  EXPECT_EQ(Info.Magic, 0x20B);
  EXPECT_EQ(Info.Subsystem, 12);
  EXPECT_EQ(Info.SectionAlignment, 0x1000u);
  EXPECT_EQ(Info.ImportRva, 0u);
  EXPECT_EQ(Info.ImportSize, 0u);
  // The image may be loaded away from its preferred base, so it needs relocation entries and must
  // not be marked as stripped of them.
  EXPECT_NE(Info.RelocSize, 0u);
  EXPECT_FALSE(Info.Dir64Relocations.empty());
  EXPECT_EQ(Info.Characteristics & loader::PeRelocationsStripped, 0);
  // The link map gives the address of the entry symbol independently of the header.
  EXPECT_EQ(Info.EntryRva, loader::LinkMap(ECSMM_IMAGE_MAP).Rva("_ModuleEntryPoint"));
  std::string Error;
  EXPECT_TRUE(loader::CheckRunnable(Info, &Error)) << Error;
  bool HasReloc = false;
  for (const auto &S : Info.Sections) {
    HasReloc = HasReloc || S.Name == ".reloc";
    EXPECT_EQ(S.VirtualAddress % 0x1000, 0u) << S.Name;
  }
  EXPECT_TRUE(HasReloc);
}

TEST_F(ImageTest, LlvmObjdumpReadsTheSameHeaders) {
  const std::string Dump = RunCommand(std::string(ECSMM_LLVM_OBJDUMP) + " -p " + std::string(ECSMM_IMAGE_PATH));
  // Checked first, so that a tool that did not run shows up here with its output and not as a row
  // of missing fields.
  ASSERT_NE(Dump.find("PE32+"), std::string::npos) << Dump;
  EXPECT_EQ(ObjdumpField(Dump, "AddressOfEntryPoint"), Info.EntryRva);
  EXPECT_EQ(ObjdumpField(Dump, "Subsystem"), Info.Subsystem);
  EXPECT_EQ(ObjdumpField(Dump, "SectionAlignment"), Info.SectionAlignment);
  EXPECT_EQ(ObjdumpField(Dump, "ImageBase"), Info.ImageBase);
  EXPECT_EQ(ObjdumpField(Dump, "SizeOfImage"), Info.SizeOfImage);
  // The project's version, in the header's image version fields.
  EXPECT_EQ(ObjdumpField(Dump, "MajorImageVersion"), ECSMM_VERSION_MAJOR);
  EXPECT_EQ(ObjdumpField(Dump, "MinorImageVersion"), ECSMM_VERSION_MINOR);
  EXPECT_NE(Dump.find("x86-64"), std::string::npos);
  EXPECT_NE(Dump.find("Entry 5 " ), std::string::npos);
  std::smatch Match;
  // The two groups are the directory's address and size. Entry 1 is the import directory, and its
  // size must be 0.
  ASSERT_TRUE(std::regex_search(Dump, Match, std::regex("Entry 1 ([0-9a-f]+) ([0-9a-f]+) Import")));
  EXPECT_EQ(std::stoull(Match[2].str(), nullptr, 16), 0u);
  ASSERT_TRUE(std::regex_search(Dump, Match, std::regex("Entry 5 ([0-9a-f]+) ([0-9a-f]+) Base Relocation")));
  EXPECT_EQ(std::stoull(Match[1].str(), nullptr, 16), Info.RelocRva);
  EXPECT_EQ(std::stoull(Match[2].str(), nullptr, 16), Info.RelocSize);
}

TEST_F(ImageTest, CodeHasNoFloatingPointAndCallsOnlyItself) {
  const std::string Disassembly = RunCommand(std::string(ECSMM_LLVM_OBJDUMP) + " -d --no-show-raw-insn " + std::string(ECSMM_IMAGE_PATH));
  ASSERT_NE(Disassembly.find("<.text>"), std::string::npos);
  // Looks for vector registers, common x87 mnemonics, conversions and scalar moves anywhere in the
  // listing.
  EXPECT_FALSE(std::regex_search(Disassembly, std::regex("%[xyz]mm|\\bf(ld|st|add|mul)|\\bcvt|movs[sd]\\b")));
  // Direct calls land inside .text; indirect calls go through firmware tables.
  uint64_t TextStart = 0;
  // The listing shows addresses with the image base included, so the base is added to the
  // section's RVA. If no .text section were found both bounds would stay 0 and every direct call
  // would fail the check.
  uint64_t TextEnd = 0;
  for (const auto &S : Info.Sections) {
    if (S.Name == ".text") {
      TextStart = Info.ImageBase + S.VirtualAddress;
      TextEnd = TextStart + S.VirtualSize;
    }
  }
  std::istringstream Lines(Disassembly);
  std::string Line;
  // An indirect call has a star before its operand, so it does not match this pattern and is not
  // counted.
  const std::regex DirectCall("\\scallq?\\s+0x([0-9a-f]+)");
  size_t Calls = 0;
  while (std::getline(Lines, Line)) {
    std::smatch Match;
    if (std::regex_search(Line, Match, DirectCall)) {
      const uint64_t Target = std::stoull(Match[1].str(), nullptr, 16);
      EXPECT_TRUE(Target >= TextStart && Target < TextEnd) << Line;
      Calls++;
    }
  }
  // Guards against a pattern that matches nothing, which would let the loop pass without testing a
  // call.
  EXPECT_GT(Calls, 0u);
  // The size is only printed for the log; no limit is enforced.
  std::printf("image size: %zu bytes (%u bytes mapped)\n", File.size(), Info.SizeOfImage);
}

} // namespace
