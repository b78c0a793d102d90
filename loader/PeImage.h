// A reader for PE32+ images: the headers, the sections and the base
// relocations, with the checks an EFI loader makes before running one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace loader {

constexpr uint16_t PeMachineX64 = 0x8664;
constexpr uint16_t PeMagicPe32Plus = 0x20B;
constexpr uint16_t PeSubsystemEfiApplication = 10;
constexpr uint16_t PeSubsystemEfiRuntimeDriver = 12;
constexpr uint16_t PeRelocationsStripped = 0x0001;
constexpr uint16_t PeRelocationDir64 = 10;
constexpr uint16_t PeRelocationAbsolute = 0;

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;
  uint32_t RawOffset;
  uint32_t RawSize;
  uint32_t Characteristics;
};

struct PeInfo {
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint32_t ImportRva = 0;
  uint32_t ImportSize = 0;
  uint32_t RelocRva = 0;
  uint32_t RelocSize = 0;
  std::vector<PeSection> Sections;
  std::vector<uint32_t> Dir64Relocations; // RVAs of the 64-bit fields to rebase
};

bool ParsePe(const std::vector<uint8_t> &File, PeInfo *Info, std::string *Error);
// A relocatable x86-64 EFI image without imports, as the runner takes it.
bool CheckRunnable(const PeInfo &Info, std::string *Error);
std::vector<uint8_t> ReadFile(const std::string &Path);

} // namespace loader
