// The firmware storage the DXE core dispatches drivers from, in the layouts
// of the Platform Initialization specification (volume 3: firmware volume,
// firmware file system, sections, dependency expressions) and the DXE
// services table of volume 2. Only what the project writes or calls.
#pragma once

#include "uefi/UefiBase.h"

// ------------------------------------------------------------ firmware volume
// Firmware file system 2 (files below 16 MiB).
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  { 0x8C8CE578, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } }

constexpr UINT32 EFI_FVH_SIGNATURE = 0x4856465F; // "_FVH"
constexpr UINT8 EFI_FVH_REVISION = 0x02;

// EFI_FVB_ATTRIBUTES_2 bits.
constexpr UINT32 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
constexpr UINT32 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
constexpr UINT32 EFI_FVB2_READ_STATUS = 0x00000004;
constexpr UINT32 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
constexpr UINT32 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
constexpr UINT32 EFI_FVB2_WRITE_STATUS = 0x00000020;
constexpr UINT32 EFI_FVB2_LOCK_CAP = 0x00000040;
constexpr UINT32 EFI_FVB2_LOCK_STATUS = 0x00000080;
constexpr UINT32 EFI_FVB2_STICKY_WRITE = 0x00000200;
constexpr UINT32 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
constexpr UINT32 EFI_FVB2_ERASE_POLARITY = 0x00000800;
constexpr UINT32 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
constexpr UINT32 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
constexpr UINT32 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
constexpr UINT32 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
constexpr UINT32 EFI_FVB2_ALIGNMENT_SHIFT = 16; // bits 20:16 hold log2 of the volume's alignment

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  UINT32 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum; // the header's 16-bit words sum to zero
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1]; // ended by a { 0, 0 } entry
};
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength");
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength");
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "BlockMap");

// ---------------------------------------------------------------- FFS files
constexpr UINT8 EFI_FV_FILETYPE_DXE_CORE = 0x05;
constexpr UINT8 EFI_FV_FILETYPE_DRIVER = 0x07;
constexpr UINT8 EFI_FV_FILETYPE_APPLICATION = 0x09;
constexpr UINT8 EFI_FV_FILETYPE_SMM = 0x0A;
constexpr UINT8 EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
constexpr UINT8 EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// Attributes.
constexpr UINT8 FFS_ATTRIB_LARGE_FILE = 0x01;       // an EFI_FFS_FILE_HEADER2 (32-bit size) follows
constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02; // the alignment field counts from 128 KiB
constexpr UINT8 FFS_ATTRIB_DATA_ALIGNMENT = 0x38;   // bits 5:3, the data's alignment
constexpr UINT8 FFS_ATTRIB_CHECKSUM = 0x40;
// FileChecksum of a file without FFS_ATTRIB_CHECKSUM.
constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;
// State bits, as set; a volume whose erase polarity is 1 stores them inverted.
constexpr UINT8 EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr UINT8 EFI_FILE_HEADER_VALID = 0x02;
constexpr UINT8 EFI_FILE_DATA_VALID = 0x04;

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  UINT8 HeaderChecksum; // the header sums to zero with State and FileChecksum taken as zero
  UINT8 FileChecksum;   // the data after the header sums to zero with it (FFS_ATTRIB_CHECKSUM)
  UINT8 Type;
  UINT8 Attributes;
  UINT8 Size[3]; // the whole file, header included
  UINT8 State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER layout");

constexpr UINTN EFI_FFS_FILE_ALIGNMENT = 8; // of every file within its volume

// ----------------------------------------------------------------- sections
constexpr UINT8 EFI_SECTION_PE32 = 0x10;
constexpr UINT8 EFI_SECTION_DXE_DEPEX = 0x13;
constexpr UINT8 EFI_SECTION_VERSION = 0x14;
constexpr UINT8 EFI_SECTION_USER_INTERFACE = 0x15;
constexpr UINT8 EFI_SECTION_GUID_DEFINED = 0x02;
constexpr UINT8 EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
constexpr UINT8 EFI_SECTION_SMM_DEPEX = 0x1C;

struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3]; // the section, header included
  UINT8 Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER layout");

constexpr UINTN EFI_SECTION_ALIGNMENT = 4; // of every section within its file

// A section whose size field holds this carries its size in a UINT32 after
// the common header.
constexpr UINT32 EFI_SECTION_SIZE_EXTENDED = 0xFFFFFF;

// A GUID-defined section: its body, from DataOffset on, is encoded in the
// way SectionDefinitionGuid names.
struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset; // from the section's start
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24, "EFI_GUID_DEFINED_SECTION layout");
constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;

// A version section's body: a UINT16 BuildNumber, then a NUL-ended UCS-2
// string. A user-interface section's body is the NUL-ended UCS-2 name alone.

// ---------------------------------------------------- dependency expressions
constexpr UINT8 EFI_DEP_BEFORE = 0x00;
constexpr UINT8 EFI_DEP_AFTER = 0x01;
constexpr UINT8 EFI_DEP_PUSH = 0x02; // followed by the protocol's 16-byte GUID
constexpr UINT8 EFI_DEP_AND = 0x03;
constexpr UINT8 EFI_DEP_OR = 0x04;
constexpr UINT8 EFI_DEP_NOT = 0x05;
constexpr UINT8 EFI_DEP_TRUE = 0x06;
constexpr UINT8 EFI_DEP_FALSE = 0x07;
constexpr UINT8 EFI_DEP_END = 0x08;
constexpr UINT8 EFI_DEP_SOR = 0x09;

// ------------------------------------------------------ DXE services table
// Found in the system table's configuration table under this GUID.
#define EFI_DXE_SERVICES_TABLE_GUID \
  { 0x05AD34BA, 0x6F02, 0x4214, { 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9 } }

typedef VOID *EFI_DXE_OPAQUE_SERVICE;
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)();
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader, UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Global coherency domain services.
  EFI_DXE_OPAQUE_SERVICE AddMemorySpace;
  EFI_DXE_OPAQUE_SERVICE AllocateMemorySpace;
  EFI_DXE_OPAQUE_SERVICE FreeMemorySpace;
  EFI_DXE_OPAQUE_SERVICE RemoveMemorySpace;
  EFI_DXE_OPAQUE_SERVICE GetMemorySpaceDescriptor;
  EFI_DXE_OPAQUE_SERVICE SetMemorySpaceAttributes;
  EFI_DXE_OPAQUE_SERVICE GetMemorySpaceMap;
  EFI_DXE_OPAQUE_SERVICE AddIoSpace;
  EFI_DXE_OPAQUE_SERVICE AllocateIoSpace;
  EFI_DXE_OPAQUE_SERVICE FreeIoSpace;
  EFI_DXE_OPAQUE_SERVICE RemoveIoSpace;
  EFI_DXE_OPAQUE_SERVICE GetIoSpaceDescriptor;
  EFI_DXE_OPAQUE_SERVICE GetIoSpaceMap;
  // Dispatcher services.
  EFI_DISPATCH Dispatch;
  EFI_DXE_OPAQUE_SERVICE Schedule;
  EFI_DXE_OPAQUE_SERVICE Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  EFI_DXE_OPAQUE_SERVICE SetMemorySpaceCapabilities;
};
static_assert(EFI_OFFSET_OF(EFI_DXE_SERVICES, Dispatch) == 0x80, "Dispatch");
static_assert(EFI_OFFSET_OF(EFI_DXE_SERVICES, ProcessFirmwareVolume) == 0x98, "ProcessFirmwareVolume");
