#include <gtest/gtest.h>

#include "AttrTestSupport.h"
#include "SystemInfo.h"

using namespace corvalo_sdk;
class FpSystemInfo : public fptest::FreshProcessTest {};

TEST_F(FpSystemInfo, VersionWindows11IsCached) {
  env.writeFile("platform/system/osversion", "10.0.22631\n");
  EXPECT_EQ(GetWindowsVersionName(), "Windows 11");
  env.writeFile("platform/system/osversion", "10.0.19045\n");
  EXPECT_EQ(GetWindowsVersionName(), "Windows 11");
}

TEST_F(FpSystemInfo, VersionWindows10ByDefault) { EXPECT_EQ(GetWindowsVersionName(), "Windows 10"); }

TEST_F(FpSystemInfo, VersionServer) {
  env.writeFile("platform/system/producttype", "server\n");
  EXPECT_EQ(GetWindowsVersionName(), "Windows Server 2016 Technical Preview");
}

TEST_F(FpSystemInfo, VersionUnnamedIsNotCached) {
  env.writeFile("platform/system/osversion", "6.4.9841\n");
  EXPECT_EQ(GetWindowsVersionName(), "");
  env.writeFile("platform/system/osversion", "12.1.7\n");
  EXPECT_EQ(GetWindowsVersionName(), "Windows 12.1.7");
  env.writeFile("platform/system/osversion", "6.3.9600\n");
  env.writeFile("platform/system/producttype", "server\n");
  EXPECT_EQ(GetWindowsVersionName(), "Windows Server 2012 R2");
}

TEST_F(FpSystemInfo, AdapterMissing) {
  fptest::makeFakeMachine(env);
  AdapterDesc desc;
  EXPECT_EQ(GetPrimaryAdapterDesc(desc), -1);
  EXPECT_EQ(GetGpuVendorName(), "unknown");
  EXPECT_EQ(GetDirect3DFeatureLevelName(), "unknown");
  EXPECT_EQ(GetDirect3DApiName(), "unknown");
  EXPECT_FALSE(Direct3D11DeviceAvailable());
}

TEST_F(FpSystemInfo, AdapterOfTheFirstCardIsCached) {
  fptest::makeFakeMachine(env);
  fptest::addAdapter(env, "0x10de", "0x2484", "8589934592");
  env.writeFile("platform/machine/sys/class/drm/card1/device/vendor", "0x8086\n");
  env.writeFile("platform/machine/sys/class/drm/card1/device/device", "0x9a49\n");
  env.writeFile("platform/system/gpu", "NVIDIA GeForce RTX 3070\r\n");
  env.writeFile("platform/system/d3d", "12_1\n");
  AdapterDesc desc;
  ASSERT_EQ(GetPrimaryAdapterDesc(desc), 0);
  EXPECT_EQ(desc.vendorId, 0x10DEu);
  EXPECT_EQ(desc.deviceId, 0x2484u);
  EXPECT_EQ(desc.dedicatedVideoMemory, 8589934592u);
  EXPECT_EQ(desc.description, u"NVIDIA GeForce RTX 3070");
  EXPECT_TRUE(Direct3D11DeviceAvailable());
  EXPECT_EQ(GetGpuVendorName(), "NVIDIA");
  // Without a list of levels Direct3D stops at 11_0.
  EXPECT_EQ(GetDirect3DFeatureLevelName(), "Direct3D 11.0");
  EXPECT_EQ(GetDirect3DApiName(), "Direct3D 11");

  env.writeFile("platform/system/d3d", "10_1\n");
  EXPECT_EQ(GetDirect3DFeatureLevelName(), "Direct3D 10.1");
  EXPECT_EQ(GetDirect3DApiName(), "Direct3D 10");
  env.writeFile("platform/system/d3d", "9_3\n");
  EXPECT_EQ(GetDirect3DApiName(), "Direct3D 9.0c");
  env.writeFile("platform/system/d3d", "none\n");
  EXPECT_EQ(GetDirect3DFeatureLevelName(), "unknown");

  // The description stays what was found first.
  std::remove(env.path("platform/machine/sys/class/drm/card0/device/vendor").c_str());
  ASSERT_EQ(GetPrimaryAdapterDesc(desc), 0);
  EXPECT_EQ(desc.vendorId, 0x10DEu);
}

TEST_F(FpSystemInfo, AdapterWithoutDirect3D) {
  fptest::makeFakeMachine(env);
  fptest::addAdapter(env, "0x1414", "0x008c");
  env.writeFile("platform/system/d3d", "none\n");
  AdapterDesc desc;
  ASSERT_EQ(GetPrimaryAdapterDesc(desc), 0);
  EXPECT_EQ(desc.description, u"");
  EXPECT_FALSE(Direct3D11DeviceAvailable());
  EXPECT_EQ(GetGpuVendorName(), "unknown");
}

TEST_F(FpSystemInfo, ScreenSizeText) {
  unsetenv("DISPLAY");  // no X server either
  EXPECT_EQ(GetScreenSizeText(), "0x0");
  env.writeFile("platform/system/screen", "workarea 0 0 1920 1040\nforeground 10 20 810 1060\n");
  EXPECT_EQ(GetScreenSizeText(), "1920x1040");
  env.writeFile("platform/system/screen", "workarea 0 0 1920 1040\nforeground 10 20 810 620\n");
  EXPECT_EQ(GetScreenSizeText(), "1920x600");
  env.writeFile("platform/system/screen", "workarea 0 0 2560 1400\n");
  EXPECT_EQ(GetScreenSizeText(), "2560x1400");
}

TEST_F(FpSystemInfo, ComputerNameAndDiskSpace) {
  fptest::makeFakeMachine(env);
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "testbox\n");
  SetLastSystemError(0);
  EXPECT_EQ(GetComputerNameText(), "testbox");
  EXPECT_EQ(GetLastSystemError(), 0u);
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "a-much-too-long-name\n");
  EXPECT_EQ(GetComputerNameText(), "");
  EXPECT_EQ(GetLastSystemError(), 111u);

  uint64_t freeForCaller = 0, total = 0, totalFree = 0;
  SetLastSystemError(0);
  ASSERT_TRUE(GetModuleDiskSpace(freeForCaller, total, totalFree));
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeForCaller, totalFree);
  EXPECT_LE(totalFree, total);
  detail::SetModuleFolderForTest(env.path("no/such/folder"));
  EXPECT_FALSE(GetModuleDiskSpace(freeForCaller, total, totalFree));
  EXPECT_EQ(GetLastSystemError(), 3u);
  detail::SetModuleFolderForTest("");
}
