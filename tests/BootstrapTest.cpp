#include <gtest/gtest.h>

#include "PlatformSupport.h"

#include "fixture/Platform.h"

namespace {

using test::PrintTo;

struct BootCase {
  const char *Name;
  std::function<void(sim::FirmwareOptions &)> Configure;
  size_t RegisterCalls;
  bool SmmRunStartsUp; // the EC is touched and the protocol installed
  sim::FirmwareFaults Faults = {};
  // What Register gave back: its own failure, or the SMM run's entry status.
  EFI_STATUS RegisterStatus = EFI_SUCCESS;
};

class BootstrapTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootstrapTest, EntryPointAlwaysSucceeds) {
  const BootCase &C = GetParam();
  sim::PlatformOptions Options;
  if (C.Configure) {
    C.Configure(Options.Firmware);
  }
  sim::Platform P(Options);
  P.Fw.Faults = C.Faults;
  EXPECT_EQ(P.Boot(), EFI_SUCCESS);
  EXPECT_EQ(P.Fw.SmmRegisterCalls.size(), C.RegisterCalls);
  for (const sim::SmmRegisterCall &Call : P.Fw.SmmRegisterCalls) {
    EXPECT_EQ(Call.Status, C.RegisterStatus);
  }
  EXPECT_EQ(P.Protocol() != nullptr, C.SmmRunStartsUp);
  if (!C.SmmRunStartsUp) {
    // Neither an EC port nor the window is touched.
    EXPECT_TRUE(P.M.Trace.empty());
    EXPECT_TRUE(P.Ec.Seen.RamLog.empty());
  } else {
    // SmmIo is reached only through the system table the SMM run published.
    EXPECT_FALSE(P.M.TraceOf(sim::Route::SmmIo).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapTest,
    ::testing::Values(
        BootCase{"Normal", nullptr, 1, true},
        BootCase{"NoSmmBase", [](auto &O) { O.SmmBase = false; }, 0, false},
        BootCase{"NoLoadedImage", [](auto &O) { O.LoadedImage = false; }, 0, false},
        BootCase{"NoDevicePath", [](auto &O) { O.DevicePath = false; }, 0, false},
        BootCase{"RegisterFails", nullptr, 1, false, {.SmmRegister = EFI_OUT_OF_RESOURCES}, EFI_OUT_OF_RESOURCES},
        // The SMM run finds no system table: the copy stays inert.
        BootCase{"NoSmst", [](auto &O) { O.SmstAvailable = false; }, 1, false}),
    test::CaseName());

TEST(BootstrapRegisterTest, RegistersOnceWithTheImagesOwnDevicePath) {
  sim::Platform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  ASSERT_EQ(P.Fw.SmmRegisterCalls.size(), 1u);
  const sim::SmmRegisterCall &Call = P.Fw.SmmRegisterCalls[0];
  static EFI_GUID DevicePathGuid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
  VOID *DevicePath = nullptr;
  ASSERT_EQ(P.Fw.BootServices.HandleProtocol(P.Fw.DriverImage, &DevicePathGuid, &DevicePath), EFI_SUCCESS);
  EXPECT_EQ(Call.FilePath, DevicePath);
  EXPECT_EQ(Call.SourceBuffer, nullptr);
  EXPECT_EQ(Call.SourceSize, 0u);
  EXPECT_TRUE(Call.HandleOut);
  EXPECT_EQ(Call.Legacy, FALSE);
}

TEST(BootstrapRegisterTest, NullImageHandleRegistersNothing) {
  sim::Platform P;
  EXPECT_EQ(P.Target->Entry(nullptr, &P.Fw.SystemTable), EFI_SUCCESS);
  EXPECT_TRUE(P.Fw.SmmRegisterCalls.empty());
  EXPECT_TRUE(P.M.Trace.empty());
}

TEST(BootstrapRegisterTest, SmmRunUsesThePublishedSystemTable) {
  sim::Platform P;
  ASSERT_EQ(P.Boot(), EFI_SUCCESS);
  // SmmIo is only reachable through the table GetSmstLocation gave, and
  // the start-up begins with EC RAM 0x00.
  EXPECT_FALSE(P.M.TraceOf(sim::Route::SmmIo).empty());
  ASSERT_FALSE(P.Ec.Seen.RamLog.empty());
  EXPECT_EQ(P.Ec.Seen.RamLog.front().Offset, 0x00);
}

} // namespace
