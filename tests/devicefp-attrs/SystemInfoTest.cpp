/*
 * Checks what the system queries say about the Windows version, the graphics adapter, the screen,
 * the computer name and the disk. Most tests write small text files under platform/ in the test
 * environment, call a query and compare its answer. Several then rewrite a file and ask again,
 * which separates answers that are cached from those read anew on each call.
 */
#include <gtest/gtest.h>

#include "AttrTestSupport.h"
#include "SystemInfo.h"

using namespace corvalo_sdk;
// Version and adapter answers are cached, yet one test expects Windows 11 and the next Windows 10.
// Each test therefore needs a start without answers cached by an earlier one, and relies on the
// base fixture for it.
class FpSystemInfo : public fptest::FreshProcessTest {};

TEST_F(FpSystemInfo, VersionWindows11IsCached) {
  env.writeFile("platform/system/osversion", "10.0.22631\n");
  EXPECT_EQ(GetWindowsVersionName(), "Windows 11");
  // Build 19045 belongs to Windows 10, so an unchanged answer can only come from the cache.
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
  // The empty answer for 6.4 was not kept, so this file is read. A version without a known name
  // gets its plain number, and that is not kept either, as the server name below shows.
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
  // A second card that must be passed over: the ids expected below are the ones given to
  // addAdapter.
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

  // The Direct3D level is read on each call, unlike the description. The level name keeps the
  // minor number, 10.1, while the API name is cut to 10.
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
  // A new scan could no longer take 0x10de from card0, so this id shows that the stored
  // description was used.
  EXPECT_EQ(desc.vendorId, 0x10DEu);
}

TEST_F(FpSystemInfo, AdapterWithoutDirect3D) {
  fptest::makeFakeMachine(env);
  fptest::addAdapter(env, "0x1414", "0x008c");
  env.writeFile("platform/system/d3d", "none\n");
  AdapterDesc desc;
  // An adapter can be found while Direct3D is absent, so the two are checked apart.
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
  // The width comes from the work area and the height from the foreground window: 620 - 20 = 600.
  // In the file before, both heights were 1040.
  env.writeFile("platform/system/screen", "workarea 0 0 1920 1040\nforeground 10 20 810 620\n");
  EXPECT_EQ(GetScreenSizeText(), "1920x600");
  env.writeFile("platform/system/screen", "workarea 0 0 2560 1400\n");
  EXPECT_EQ(GetScreenSizeText(), "2560x1400");
  // A span past an int, or a negative one, is no size.
  env.writeFile("platform/system/screen", "workarea -2147483648 0 2147483647 1040\n");
  EXPECT_EQ(GetScreenSizeText(), "0x1040");
  // The height is -2147483648 - 2147483647 = -4294967295. Wrapped to 32 bits it would be 1 and
  // pass for a size, so the difference must be taken in a wider type.
  env.writeFile("platform/system/screen", "workarea 0 0 1920 1040\nforeground 0 2147483647 10 -2147483648\n");
  EXPECT_EQ(GetScreenSizeText(), "1920x0");
  env.writeFile("platform/system/screen", "workarea 1920 0 0 1040\n");
  EXPECT_EQ(GetScreenSizeText(), "0x1040");
}

TEST_F(FpSystemInfo, HostileCardsAreSkipped) {
  fptest::makeFakeMachine(env);
  auto card = [&](const std::string& name, const std::string& file, const std::string& text) {
    env.writeFile("platform/machine/sys/class/drm/" + name + "/device/" + file, text + "\n");
  };
  card("card99999999999999999999", "vendor", "0x10de");  // a number past any int
  card("card99999999999999999999", "device", "0x2484");
  card("card0", "vendor", "-0x10de");  // no sign, no id past 16 bits
  card("card0", "device", "0x2484");
  card("card1", "vendor", "0x10de");
  card("card1", "device", "0x12484");
  // The first card with two usable ids: 0x12484 on card1 needs 17 bits.
  card("card2", "vendor", "0x8086");
  card("card2", "device", "0x9a49");
  // A negative memory size must count as 0, without costing the card its place or turning into a
  // huge unsigned number.
  card("card2", "mem_info_vram_total", "-5");
  // 126 units and a pair that would be cut by the 127th: the pair goes.
  env.writeFile("platform/system/gpu", std::string(126, 'G') + "\xF0\x9F\x98\x80" + std::string(50, 'g') + "\n");
  AdapterDesc desc;
  ASSERT_EQ(GetPrimaryAdapterDesc(desc), 0);
  EXPECT_EQ(desc.vendorId, 0x8086u);
  EXPECT_EQ(desc.deviceId, 0x9a49u);
  EXPECT_EQ(desc.dedicatedVideoMemory, 0u);
  // The four bytes after the Gs are one character that takes two UTF-16 units, the 127th and
  // 128th. Keeping just the first would leave half a pair.
  EXPECT_EQ(desc.description, std::u16string(126, u'G'));
}

TEST_F(FpSystemInfo, ComputerNameAndDiskSpace) {
  fptest::makeFakeMachine(env);
  env.writeFile("platform/machine/proc/sys/kernel/hostname", "testbox\n");
  // Cleared first, so that the 0 checked after the call is not left to chance and the 111 below
  // must come from the name that is too long.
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
  // The caller's share may be smaller than all the free space, for example under a quota, so
  // equality is not required.
  EXPECT_LE(freeForCaller, totalFree);
  EXPECT_LE(totalFree, total);
  detail::SetModuleFolderForTest(env.path("no/such/folder"));
  EXPECT_FALSE(GetModuleDiskSpace(freeForCaller, total, totalFree));
  EXPECT_EQ(GetLastSystemError(), 3u);
  detail::SetModuleFolderForTest("");
}
