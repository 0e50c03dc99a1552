/*
 * Checks how values are kept in the current user's registry hive, under a fixed key for writing
 * and a fallback key that follows the configured company and product. Values go in through
 * WriteStoredValue or, to get types and bytes it would not produce, through setRaw, and are read
 * back with ReadStoredValue or straight from the registry. LoadCachedValue joins both directions:
 * it reads first and calls a producer when it finds nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RegistryStorage.h"
#include "nrtest/TempEnv.h"

namespace reg = nr::platform::registry;
using namespace corvalo_sdk;

namespace {

const reg::Hive kHkcu = reg::Hive::CurrentUser;

class FpRegistryStorage : public nr::test::TempEnvTest {
 protected:
  // The two names outlive a test, so a test that changes them would move the fallback key of the
  // ones after it.
  void TearDown() override {
    SetRegistryCompanyName("Corvalo");
    SetRegistryProductName("CorvaloSDK");
  }
  // Stores the bytes exactly as given, with no conversion and no terminator added.
  static void setRaw(const std::string& key, const std::string& name, uint32_t type, const std::string& bytes) {
    ASSERT_EQ(reg::createKey(kHkcu, key), reg::kOk);
    ASSERT_EQ(reg::setValue(kHkcu, key, name, type, bytes.data(), bytes.size()), reg::kOk);
  }
};

}  // namespace

TEST_F(FpRegistryStorage, StoredValuesAreUtf16StringsUnderTheFixedKey) {
  WriteStoredValue(kGpuNameValue, "abc");
  reg::Value v;
  ASSERT_EQ(reg::queryValue(kHkcu, "Software\\CorvaloSDK", kGpuNameValue, v), reg::kOk);
  EXPECT_EQ(v.type, reg::kSz);
  // Three characters and the closing zero at two bytes each, low byte first.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_EQ(ReadStoredValue(kGpuNameValue, kStoredValuesKey, "sz"), "abc");

  // An empty text is stored without even a terminator, so the value exists but holds no bytes.
  WriteStoredValue(kGpuNameValue, "");
  ASSERT_EQ(reg::queryValue(kHkcu, "Software\\CorvaloSDK", kGpuNameValue, v), reg::kOk);
  EXPECT_EQ(v.type, reg::kSz);
  EXPECT_TRUE(v.data.empty());

  // A two-byte and a four-byte UTF-8 sequence; the second needs a surrogate pair in UTF-16. The
  // type name is accepted in either case.
  WriteStoredValue(kDeviceUidValue, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(ReadStoredValue(kDeviceUidValue, kStoredValuesKey, "SZ"), "\xC3\xA9\xF0\x9F\x98\x80");
  // A string value is not a binary one.
  EXPECT_EQ(ReadStoredValue(kDeviceUidValue, kStoredValuesKey, ""), "");

  // An empty name reads and writes nothing (not the default value).
  setRaw(kStoredValuesKey, "", reg::kSz, std::string("d\0\0\0", 4));
  EXPECT_EQ(ReadStoredValue("", kStoredValuesKey, "SZ"), "");
  WriteStoredValue("", "x");
  ASSERT_EQ(reg::queryValue(kHkcu, kStoredValuesKey, "", v), reg::kOk);
  // Still the four bytes set above, so the write with an empty name did not replace the default
  // value.
  EXPECT_EQ(v.data.size(), 4u);
}

TEST_F(FpRegistryStorage, FallbackKeyReadsBinaryValuesUpToTheirFirstZero) {
  // The octal escape \000 takes three digits, so the 2 behind it is a character: the bytes are two
  // UTF-16 units and a closing zero.
  setRaw("Software\\Corvalo\\CorvaloSDK", kDeviceFpValue, reg::kSz, std::string("1\0002\0\0\0", 6));
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue, "", "SZ"), "12");

  setRaw("Software\\Corvalo\\CorvaloSDK", kDeviceFpValue, reg::kBinary, std::string("ab\0cd", 5));
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "ab");
  // Without a zero the whole value is read, bounded by its size.
  setRaw("Software\\Corvalo\\CorvaloSDK", kDeviceFpValue, reg::kBinary, "xyz");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "xyz");
  setRaw("Software\\Corvalo\\CorvaloSDK", kDeviceFpValue, reg::kDword, std::string("\1\0\0\0", 4));
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "");

  // A configured company and product move the fallback key; writes stay put.
  SetRegistryCompanyName("Acme");
  SetRegistryProductName("Games");
  EXPECT_EQ(FallbackStoredValuesKey(), "Software\\Acme\\Games");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "");
  setRaw("Software\\Acme\\Games", kDeviceFpValue, reg::kBinary, "acme");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "acme");
  // Goes to the fixed key, so the read from the fallback key still finds "acme".
  WriteStoredValue(kDeviceFpValue, "new");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue), "acme");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue, kStoredValuesKey, "SZ"), "new");
}

TEST_F(FpRegistryStorage, CachedValuesAreProducedOnceAndEmptyOnesAgain) {
  int calls = 0;
  // Numbers its results, so the text shows which call made it.
  auto producer = [&calls] {
    ++calls;
    return std::string("GPU ") + std::to_string(calls);
  };
  EXPECT_EQ(LoadCachedValue(kGpuNameValue, producer), "GPU 1");
  EXPECT_EQ(LoadCachedValue(kGpuNameValue, producer), "GPU 1");
  EXPECT_EQ(calls, 1);

  // An empty value counts as missing: the producer runs again and its result is stored.
  WriteStoredValue(kGpuNameValue, "");
  EXPECT_EQ(LoadCachedValue(kGpuNameValue, producer), "GPU 2");
  EXPECT_EQ(ReadStoredValue(kGpuNameValue, kStoredValuesKey, "SZ"), "GPU 2");

  // Without a producer the empty value is stored.
  EXPECT_EQ(LoadCachedValue(kDeviceUidValue, nullptr), "");
  reg::Value v;
  EXPECT_EQ(reg::queryValue(kHkcu, kStoredValuesKey, kDeviceUidValue, v), reg::kOk);
  EXPECT_TRUE(v.data.empty());
}
