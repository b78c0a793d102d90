// The stand-in Framework SMM base protocol of the OVMF tests and its record
// of what the driver asked: InSmm says FALSE, Register records its
// arguments and answers the status it was given, every other service is
// counted and unsupported. One stand-in an image, since the services find
// the record through StandInRecord.
#pragma once

#include "tests/ovmf/TestConsole.h"
#include "uefi/FrameworkSmm.h"

namespace ovmftest {

struct STAND_IN_SMM_BASE_RECORD {
  EFI_STATUS RegisterStatus; // what Register answers
  UINTN RegisterCalls;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *SourceBuffer;
  UINTN SourceSize;
  EFI_HANDLE *ImageHandle;
  BOOLEAN Legacy;
  UINTN InSmmCalls;
  UINTN OtherCalls;
};

inline STAND_IN_SMM_BASE_RECORD *StandInRecord;

inline EFI_STATUS EFIAPI StandInRegister(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                         VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                         BOOLEAN LegacyIA32Binary) {
  StandInRecord->RegisterCalls++;
  StandInRecord->FilePath = FilePath;
  StandInRecord->SourceBuffer = SourceBuffer;
  StandInRecord->SourceSize = SourceSize;
  StandInRecord->ImageHandle = ImageHandle;
  StandInRecord->Legacy = LegacyIA32Binary;
  // There is no SMRAM copy to start, so *ImageHandle is left as it was.
  return StandInRecord->RegisterStatus;
}

inline EFI_STATUS EFIAPI StandInUnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) {
  StandInRecord->OtherCalls++;
  return EFI_UNSUPPORTED;
}

inline EFI_STATUS EFIAPI StandInInSmm(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *InSmm) {
  StandInRecord->InSmmCalls++;
  *InSmm = FALSE;
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI StandInGetSmstLocation(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **) {
  StandInRecord->OtherCalls++;
  return EFI_UNSUPPORTED;
}

// Communicate, RegisterCallback and the pool services: never expected.
inline EFI_STATUS EFIAPI StandInOther() {
  StandInRecord->OtherCalls++;
  return EFI_UNSUPPORTED;
}

// Fills Protocol with the stand-in's services, which record into Record and
// whose Register answers RegisterStatus.
inline void StandInFill(EFI_SMM_BASE_PROTOCOL *Protocol, STAND_IN_SMM_BASE_RECORD *Record,
                        EFI_STATUS RegisterStatus) {
  StandInRecord = Record;
  Record->RegisterStatus = RegisterStatus;
  Protocol->Register = StandInRegister;
  Protocol->UnRegister = StandInUnRegister;
  Protocol->Communicate = reinterpret_cast<EFI_OPAQUE_SERVICE>(StandInOther);
  Protocol->RegisterCallback = reinterpret_cast<EFI_OPAQUE_SERVICE>(StandInOther);
  Protocol->InSmm = StandInInSmm;
  Protocol->SmmAllocatePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(StandInOther);
  Protocol->SmmFreePool = reinterpret_cast<EFI_OPAQUE_SERVICE>(StandInOther);
  Protocol->GetSmstLocation = StandInGetSmstLocation;
}

// The driver asked InSmm, then registered itself once by OwnPath, its
// loaded-image device path (null when the firmware gave it none), and
// called nothing else.
inline void StandInCheckRegisteredOnce(const STAND_IN_SMM_BASE_RECORD *Record, const VOID *OwnPath) {
  Check(Record->InSmmCalls >= 1, "the driver asks InSmm");
  Check(Record->RegisterCalls == 1, "the driver calls Register once");
  Check(OwnPath != nullptr && Record->FilePath == OwnPath, "Register gets the driver's own loaded-image device path");
  Check(Record->SourceBuffer == nullptr && Record->SourceSize == 0, "Register gets no source buffer");
  Check(Record->ImageHandle != nullptr, "Register gets a place for the SMRAM image handle");
  Check(Record->Legacy == FALSE, "Register is not asked for a legacy IA-32 binary");
  Check(Record->OtherCalls == 0, "no other SMM base service is called");
}

} // namespace ovmftest
