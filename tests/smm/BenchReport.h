// What the bench's SMM driver tells the bench application: the report it
// writes into the caller's communication buffer, and the ports and values
// both sides use to raise SMIs. Shared by EcSmmBench.efi and
// EcSmmBenchApp.efi.
#pragma once

#include "bridge/FrameworkSmmBridge.h"

// The GUID of the report's SMI handler (the communication header's GUID).
#define ECSMM_BENCH_REPORT_GUID \
  { 0x1849B125, 0xFFA4, 0x4281, { 0xB2, 0x8D, 0x0C, 0xFE, 0x72, 0xE1, 0x45, 0xBD } }

// ICH9's APM ports: a write of a value to the control port raises a
// software SMI; the status port is a scratch byte beside it.
constexpr UINT16 BenchApmControlPort = 0xB2;
constexpr UINT16 BenchApmStatusPort = 0xB3;
// The software SMI value the bench keeps for itself: the GPI SMI whose
// number is in the status port. Never given to a software SMI handler.
constexpr UINT8 BenchGpiSmiValue = 0xE1;

// The application's marks in the POST code log (port 0x80): these two
// bytes, then the phase that begins. The driver's own codes are attempt
// numbers and 0xCC, so the pair never starts one of its sequences, and a
// reader can tell the start-up's codes (before the first mark) from each
// SMI's.
constexpr UINT16 BenchPostPort = 0x80;
constexpr UINT8 BenchPostMark[2] = {0xFE, 0xED};
enum ECSMM_BENCH_PHASE : UINT8 {
  BenchPhaseApplication = 0, // the application runs: the start-up is over
  BenchPhaseSw78First = 1,
  BenchPhaseSw78Second = 2,
  BenchPhaseGpi25 = 3,
  BenchPhaseGpi2C = 4,
  BenchPhaseAfterSmis = 5, // the bad Registers, the Register after SMM ready-to-lock
  BenchPhaseAfterExit = 6, // software SMI 0x78 after ExitBootServices
};

// The bench's own variable: the SMM driver writes it through
// SMM_VARIABLE_PROTOCOL (the bridge's, over the PI SMM variable service)
// at the first report, and the application reads it back through the
// runtime services. Its data: the tag, then the TSC when it was written,
// so no earlier boot's copy can pass for it.
#define ECSMM_BENCH_VARIABLE_GUID \
  { 0x3270FF16, 0xE29D, 0x40D1, { 0x93, 0xFF, 0x6E, 0xE7, 0x70, 0x9B, 0x7F, 0xDD } }
constexpr CHAR16 BenchVariableName[] = u"EcSmmBenchVariable";
// Non-volatile, boot-service and runtime access.
constexpr UINT32 BenchVariableAttributes = 0x7;
constexpr UINTN BenchVariableSize = 16;
constexpr UINT8 BenchVariableTag[8] = {'E', 'C', 'B', 'E', 'N', 'C', 'H', 'V'};

constexpr UINT64 BenchReportSignature = 0x54524F5052424345; // "ECBRPORT"
constexpr UINTN BenchMaxRegistrations = 16;
constexpr UINTN BenchMaxSmramRanges = 8;
constexpr UINTN BenchMaxHostedImages = 4;
constexpr UINTN BenchAuxSlots = 4;

// One value (software SMI value or GPI number) as its dispatcher saw it.
struct ECSMM_BENCH_REGISTRATION {
  UINT64 Value;
  UINT64 Registered; // Register calls that succeeded
  UINT64 Refused;    // Register calls that were refused
  UINT64 Active;     // 1 while a handler is registered
  UINT64 Dispatched; // calls of its handler
};

// The probes of the bridge's communication handler, in this order.
enum ECSMM_BENCH_PROBE_KIND {
  BenchProbeValidQuery,     // a Query message outside SMRAM: answered
  BenchProbeSmramRegister,  // a Register message of a valid image in SMRAM pool: refused
  BenchProbeShortHeader,    // a buffer shorter than the message header: refused
  BenchProbeShortClaimed,   // a Register message shorter than its DataSize claims: refused
  BenchProbeCount
};

struct ECSMM_BENCH_PROBE {
  EFI_STATUS Status;    // what SmiManage returned
  UINT64 MessageStatus; // the message's Status field afterwards
  UINT64 Untouched;     // 1 when the message's header and first data bytes are as they were written
  UINT64 HostedBefore;  // hosted images before the probe
  UINT64 HostedAfter;   // and after
};
// The Status and data bytes a probe's message starts with, to see whether
// the bridge wrote them.
constexpr UINT64 BenchProbeSentinel = 0x5A5A5A5A5A5A5A5AULL;

// The communication message of ECSMM_BENCH_REPORT_GUID. The caller fills
// Signature and ProbeImageSize and, when that is not 0, puts a PE32+ image
// of that many bytes right after the report; the first report that carries
// one runs the probes with it. The handler refuses a buffer that overlaps
// SMRAM or is shorter than the report (plus the image), and then writes
// nothing.
struct ECSMM_BENCH_REPORT {
  UINT64 Signature;
  UINT64 ProbeImageSize;
  // Filled by the handler.
  UINT64 Reports;       // reports filled, this one included
  EFI_STATUS SetupStatus; // the first failed step of the driver's entry point, or EFI_SUCCESS
  UINT64 RootSmis;      // entries of the root SMI handler
  UINT64 UnclaimedSmis; // SMIs whose APM value no handler was registered for
  UINT64 SwCount;
  ECSMM_BENCH_REGISTRATION Sw[BenchMaxRegistrations];
  UINT64 GpiCount;
  ECSMM_BENCH_REGISTRATION Gpi[BenchMaxRegistrations];
  EFI_STATUS EcSmmLocateStatus;
  UINT64 EcSmmProtocolAddress;
  UINT64 SmramRangeCount;
  EFI_SMRAM_DESCRIPTOR Smram[BenchMaxSmramRanges];
  EFI_STATUS HostedLocateStatus;
  UINT64 HostedCount;
  FRAMEWORK_SMM_BRIDGE_HOSTED_IMAGE Hosted[BenchMaxHostedImages];
  UINT64 PlatformConfigAddress;
  UINT64 AuxCalls[BenchAuxSlots];
  UINT64 AuxCallsWithOtherThis; // slot calls whose interface argument was not the stand-in
  UINT64 ProbesRun;             // 1 once the probes ran
  // The report handler's own refusal of a report buffer in SMRAM pool,
  // asked through SmiManage, and whether that buffer stayed as written.
  EFI_STATUS ReportSmramStatus;
  UINT64 ReportSmramUntouched;
  UINT64 QueryBits;             // what the bridge's Query answered in the valid probe
  ECSMM_BENCH_PROBE Probes[BenchProbeCount];
  // SMM_VARIABLE_PROTOCOL as the first report found it in SMM's database,
  // and its SetVariable of the bench's variable (EFI_NOT_STARTED when it
  // was not called), with the bytes it was given.
  EFI_STATUS VariableLocateStatus;
  UINT64 VariableProtocolAddress;
  UINT64 VariableSetVariableAddress; // the SetVariable slot's value
  EFI_STATUS VariableSetStatus;
  UINT8 VariableData[BenchVariableSize];
  // Room outside SMRAM for the probes that need a buffer there.
  UINT8 ProbeScratch[64];
};
