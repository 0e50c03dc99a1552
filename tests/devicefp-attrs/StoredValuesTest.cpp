/*
 * Checks the rules for values kept in the registry: which texts are usable, where a missing one is
 * looked up, and when a new one is made. A load tries kStoredValuesKey first, then a fallback key,
 * then a generator, and what it finds or makes is written back under the first key. The fixture
 * plants raw registry values to steer a load into one of these branches. Its report channel shows
 * whether a fingerprint was generated.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "AttrTestSupport.h"
#include "DeviceAttributes.h"
#include "RegistryStorage.h"
#include "StoredValues.h"
#include "nrplatform/Registry.h"

using namespace corvalo_sdk;
namespace reg = nr::platform::registry;

namespace {

class FpStoredValues : public nr::test::TempEnvTest {
 protected:
  // The names are set through free functions and outlive a test. Without the reset, Acme and Games
  // would move the fallback key for the tests that follow.
  void TearDown() override {
    SetRegistryCompanyName("Corvalo");
    SetRegistryProductName("CorvaloSDK");
  }
  // Stores the bytes with exactly this type and length, so a test can plant a value of another
  // type or with data behind a null.
  static void setRaw(const std::string& key, const std::string& name, uint32_t type, const std::string& bytes) {
    ASSERT_EQ(reg::createKey(reg::Hive::CurrentUser, key), reg::kOk);
    ASSERT_EQ(reg::setValue(reg::Hive::CurrentUser, key, name, type, bytes.data(), bytes.size()), reg::kOk);
  }
  // Widens ASCII to little-endian UTF-16 with a two-byte terminator: "ab" becomes 61 00 62 00 00
  // 00.
  static std::string utf16(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
      out += c;
      out += '\0';
    }
    return out + std::string(2, '\0');
  }
  fptest::EventRecorder recorder;
  ReportChannel reports;
};

}  // namespace

TEST(FpStoredValueRules, WhichTextsAreUsable) {
  // True marks a text to reject. With 10 or 11 characters, all digits pass and a letter at the end
  // fails, while the mixed texts of 9 and 13 characters pass. A space, a percent sign or a tilde
  // is rejected too.
  const std::pair<const char*, bool> fps[] = {
      {"", true},           {"123456789a", true},    {"12345678901", false}, {"1234567890", false},
      {"abcdef1234567", false}, {"abc def", true},   {"abc%20", true},       {"1234567890a", true},
      {"a-b_c.d*e", false}, {"12345", false},        {"abc~", true}};
  for (const auto& [text, invalid] : fps) EXPECT_EQ(IsInvalidDeviceFp(text), invalid) << text;
  EXPECT_TRUE(IsInvalidStoredValue(""));
  EXPECT_TRUE(IsInvalidStoredValue("a b"));
  EXPECT_FALSE(IsInvalidStoredValue("1700000000000"));
  EXPECT_FALSE(IsInvalidStoredValue("x"));
}

TEST_F(FpStoredValues, DefaultFingerprintIsMadeOnceAndKept) {
  reports.RegisterReportLogHandler(recorder.handler());
  const std::string fp = LoadDeviceFp(&reports);
  EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9]{10}"))) << fp;
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue, kStoredValuesKey, "SZ"), fp);
  EXPECT_EQ(LoadDeviceFp(&reports), fp);
  // Events arrive in order, so a sentinel in second place proves that the second load reported
  // nothing.
  reports.ReportEvent("sentinel", 2, 0, "");
  const auto events = recorder.waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "generate_default_fp");
  EXPECT_EQ(events[0].code, 0);
  EXPECT_EQ(events[0].extra, R"({"log_level":2})");
  EXPECT_EQ(events[1].name, "sentinel");
}

TEST_F(FpStoredValues, InvalidStoredFingerprintsAreReplaced) {
  WriteStoredValue(kDeviceFpValue, "123456789a");
  const std::string replaced = LoadDeviceFp(nullptr);
  EXPECT_NE(replaced, "123456789a");
  EXPECT_EQ(replaced.size(), 10u);

  WriteStoredValue(kDeviceFpValue, "abcdef1234567");
  EXPECT_EQ(LoadDeviceFp(nullptr), "abcdef1234567");
}

TEST_F(FpStoredValues, FallbackFingerprintOnlyAsBinaryValue) {
  reports.RegisterReportLogHandler(recorder.handler());
  // A string value under the fallback key is not found there.
  setRaw("Software\\Corvalo\\CorvaloSDK", kDeviceFpValue, reg::kSz, utf16("fallbackfp123"));
  const std::string made = LoadDeviceFp(&reports);
  EXPECT_NE(made, "fallbackfp123");

  // Removes the fingerprint made above, or the next load would return it and not look at the
  // fallback key.
  reg::deleteValue(reg::Hive::CurrentUser, kStoredValuesKey, kDeviceFpValue);
  SetRegistryCompanyName("Acme");
  SetRegistryProductName("Games");
  // The 19 bytes are 14 characters, a null and "junk". The text is expected to end at the null.
  setRaw("Software\\Acme\\Games", kDeviceFpValue, reg::kBinary, std::string("acmefp12345678\0junk", 19));
  EXPECT_EQ(LoadDeviceFp(&reports), "acmefp12345678");
  EXPECT_EQ(ReadStoredValue(kDeviceFpValue, kStoredValuesKey, "SZ"), "acmefp12345678");
  reports.ReportEvent("sentinel", 2, 0, "");
  const auto events = recorder.waitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "generate_default_fp");
  EXPECT_EQ(events[1].name, "sentinel");
}

TEST_F(FpStoredValues, SeedsFromTheLiteralFallbackKey) {
  SetRegistryCompanyName("Acme");
  SetRegistryProductName("Games");
  // The id lies under the literal key and the time under the configured one. Only the id is found,
  // so just the time is generated and made ends at 1.
  setRaw("Software\\Corvalo\\CorvaloSDK", kSeedIdValue, reg::kSz, utf16("00112233aabbccdd"));
  setRaw("Software\\Acme\\Games", kSeedTimeValue, reg::kSz, utf16("1600000000000"));
  int made = 0;
  EXPECT_EQ(LoadSeedValue(kSeedIdValue, [&] { ++made; return MakeSeedId(); }), "00112233aabbccdd");
  EXPECT_EQ(ReadStoredValue(kSeedIdValue, kStoredValuesKey, "SZ"), "00112233aabbccdd");
  const std::string time = LoadSeedValue(kSeedTimeValue, [&] { ++made; return MakeSeedTime(); });
  EXPECT_NE(time, "1600000000000");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(LoadSeedValue(kSeedTimeValue, nullptr), time);

  WriteStoredValue(kSeedIdValue, "not valid");
  // With the stored id invalid because of its space and the fallback gone, only the generator is
  // left.
  reg::deleteValue(reg::Hive::CurrentUser, "Software\\Corvalo\\CorvaloSDK", kSeedIdValue);
  EXPECT_TRUE(std::regex_match(LoadSeedValue(kSeedIdValue, MakeSeedId), std::regex("[0-9a-f]{16}")));
  WriteStoredValue(kSeedIdValue, "");
  EXPECT_EQ(LoadSeedValue(kSeedIdValue, nullptr), "");
}

TEST_F(FpStoredValues, ThreadsAgreeOnOneNewFingerprint) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the vector needs no lock, and it is read only after the
  // joins.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = LoadDeviceFp(nullptr); });
  for (auto& t : threads) t.join();
  for (const auto& fp : seen) EXPECT_EQ(fp, seen[0]);
}
