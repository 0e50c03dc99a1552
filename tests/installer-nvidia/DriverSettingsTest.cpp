// The driver-settings stand-in: no driver by default, record versions,
// changes kept only by a save, executables in one profile only, corrupt
// databases left alone, terminated text fields.
#include "nrplatform/DriverSettings.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

using namespace nr::platform;

namespace {

// Wraps the text array so that make_unique can put one on the heap and &name->text has the
// pointer-to-array type the calls take.
struct Field {
  NvAPI_UnicodeString text;
};

// Widens each byte by itself, which is right for ASCII only.
std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// N is deduced from the array, so the limit always fits the field. The field is zeroed first and
// at most N - 1 units are copied, so it ends in a zero: a field of 2048 units takes 2047
// characters of a longer text.
template <size_t N>
void put(char16_t (&field)[N], const std::u16string& text) {
  std::fill(field, field + N, u'\0');
  std::copy(text.begin(), text.begin() + std::min(text.size(), N - 1), field);
}

class DriverSettingsTest : public nr::test::TempEnvTest {
 protected:
  // The file's presence is what makes a driver exist. Its text may hold lines of the form "name
  // 45AB1F Some setting", which give a setting id, in hex, its name.
  void withDriver(const std::string& text = "") { env.writeFile("platform/nvidia/driver", text); }

  // Initialize, session, load: the session.
  NvDRSSessionHandle open() {
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the handle may still be null; otherwise the caller has to destroy the session.
    NvDRSSessionHandle s = nullptr;
    EXPECT_EQ(NvAPI_Initialize(), NVAPI_OK);
    EXPECT_EQ(NvAPI_DRS_CreateSession(&s), NVAPI_OK);
    EXPECT_EQ(NvAPI_DRS_LoadSettings(s), NVAPI_OK);
    return s;
  }

  // Returns the status unchecked, so tests can use it for refusals too. The version must be set
  // after the record is cleared, or the call would see 0 there.
  NvAPI_Status createProfile(NvDRSSessionHandle s, const std::string& name, NvDRSProfileHandle* p) {
    auto info = std::make_unique<NVDRS_PROFILE>();
    *info = NVDRS_PROFILE{};
    info->version = NVDRS_PROFILE_VER;
    put(info->profileName, u16(name));
    return NvAPI_DRS_CreateProfile(s, info.get(), p);
  }

  // The version is a parameter so that a test can pass one that must be refused.
  NvAPI_Status addApp(NvDRSSessionHandle s, NvDRSProfileHandle p, const std::string& app, NvU32 version = NVDRS_APPLICATION_VER_V4) {
    auto a = std::make_unique<NVDRS_APPLICATION_V4>();
    *a = NVDRS_APPLICATION_V4{};
    a->version = version;
    put(a->appName, u16(app));
    return NvAPI_DRS_CreateApplication(s, p, a.get());
  }

  // Reads the stored database, not a session, so changes that are not saved yet do not appear.
  std::vector<drs::Profile> saved() {
    std::vector<drs::Profile> out;
    EXPECT_EQ(drs::readDatabase(out), NVAPI_OK);
    return out;
  }
};

TEST_F(DriverSettingsTest, WithoutDriverEveryCallFails) {
  EXPECT_EQ(NvAPI_Initialize(), NVAPI_NO_DRIVER);
  NvDRSSessionHandle s = nullptr;
  NvDRSProfileHandle p = nullptr;
  // Initialization failed above, so the calls below report that it is missing, and the handle
  // stays null.
  EXPECT_EQ(NvAPI_DRS_CreateSession(&s), NVAPI_NOT_INITIALIZED);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(NvAPI_DRS_LoadSettings(s), NVAPI_NOT_INITIALIZED);
  EXPECT_EQ(NvAPI_DRS_GetCurrentGlobalProfile(s, &p), NVAPI_NOT_INITIALIZED);
  auto setting = std::make_unique<NVDRS_SETTING>();
  setting->version = NVDRS_SETTING_VER;
  EXPECT_EQ(NvAPI_DRS_SetSetting(s, p, setting.get()), NVAPI_NOT_INITIALIZED);
  auto name = std::make_unique<Field>();
  EXPECT_EQ(NvAPI_DRS_GetSettingNameFromId(1, &name->text), NVAPI_NOT_INITIALIZED);
  EXPECT_EQ(NvAPI_DRS_SaveSettings(s), NVAPI_NOT_INITIALIZED);
  // The exception: destroying a session reports the null handle, not the missing initialization.
  EXPECT_EQ(NvAPI_DRS_DestroySession(s), NVAPI_INVALID_HANDLE);
  // Calls that fail must not leave a database file behind.
  EXPECT_FALSE(std::filesystem::exists(env.path("platform/nvidia/drs.json")));
}

TEST_F(DriverSettingsTest, ChangesAreKeptOnlyBySavingAndRecordVersionsAreChecked) {
  withDriver("name 45AB1F Some setting\n");
  NvDRSSessionHandle s = open();
  NvDRSProfileHandle global = nullptr, p = nullptr;
  ASSERT_EQ(NvAPI_DRS_GetCurrentGlobalProfile(s, &global), NVAPI_OK);
  auto info = std::make_unique<NVDRS_PROFILE>();
  *info = NVDRS_PROFILE{};
  // An NvAPI record states its own size and version in this field; a value other than the expected
  // one is refused.
  info->version = 0x11013;
  EXPECT_EQ(NvAPI_DRS_GetProfileInfo(s, global, info.get()), NVAPI_INCOMPATIBLE_VERSION);
  info->version = NVDRS_PROFILE_VER;
  ASSERT_EQ(NvAPI_DRS_GetProfileInfo(s, global, info.get()), NVAPI_OK);
  EXPECT_EQ(drs::fieldToUtf8(info->profileName), "Base Profile");
  EXPECT_EQ(info->gpuSupport, 7u);
  EXPECT_EQ(info->isPredefined, 1u);
  // The global profile is part of every database this test sees and cannot be deleted.
  EXPECT_EQ(NvAPI_DRS_DeleteProfile(s, global), NVAPI_CANNOT_DELETE_GLOBAL);

  info->version = 0x21014;
  EXPECT_EQ(NvAPI_DRS_CreateProfile(s, info.get(), &p), NVAPI_INCOMPATIBLE_VERSION);
  ASSERT_EQ(createProfile(s, "Nerith QLTHelper", &p), NVAPI_OK);
  // Names are compared without regard to case. This call and the next fail but are given the same
  // &p, and addApp below still needs the first handle, so a failed create must leave it as it was.
  EXPECT_EQ(createProfile(s, "nerith qlthelper", &p), NVAPI_PROFILE_NAME_IN_USE);
  EXPECT_EQ(createProfile(s, "", &p), NVAPI_INVALID_ARGUMENT);
  EXPECT_EQ(addApp(s, p, "QLTHelper.exe", 0x4500B), NVAPI_INCOMPATIBLE_VERSION);
  ASSERT_EQ(addApp(s, p, "QLTHelper.exe"), NVAPI_OK);

  auto setting = std::make_unique<NVDRS_SETTING>();
  *setting = NVDRS_SETTING{};
  setting->version = 0x13021;
  setting->settingId = 0x45AB1F;
  EXPECT_EQ(NvAPI_DRS_SetSetting(s, p, setting.get()), NVAPI_INCOMPATIBLE_VERSION);
  setting->version = NVDRS_SETTING_VER;
  // Not NVDRS_DWORD_TYPE, so the setting is refused although its version is now right.
  setting->settingType = 2;
  EXPECT_EQ(NvAPI_DRS_SetSetting(s, p, setting.get()), NVAPI_INVALID_ARGUMENT);
  setting->settingType = NVDRS_DWORD_TYPE;
  setting->u32CurrentValue = 9;
  EXPECT_EQ(NvAPI_DRS_SetSetting(s, p, setting.get()), NVAPI_OK);
  // The same id again: the saved profile must hold one setting with 0x8000, not two, and not the 9
  // set before.
  setting->u32CurrentValue = 0x8000;
  EXPECT_EQ(NvAPI_DRS_SetSetting(s, p, setting.get()), NVAPI_OK);  // replaces
  // A number that no call handed out must be refused as a handle, not followed as a pointer.
  EXPECT_EQ(NvAPI_DRS_SetSetting(s, reinterpret_cast<NvDRSProfileHandle>(uintptr_t(999999)), setting.get()),
            NVAPI_INVALID_HANDLE);

  auto name = std::make_unique<Field>();
  EXPECT_EQ(NvAPI_DRS_GetSettingNameFromId(0x45AB1F, &name->text), NVAPI_OK);
  EXPECT_EQ(drs::fieldToUtf8(name->text), "Some setting");
  // The next id has no name line in the driver file.
  EXPECT_EQ(NvAPI_DRS_GetSettingNameFromId(0x45AB20, &name->text), NVAPI_SETTING_NOT_FOUND);

  // Not saved yet: a second session sees the stored database only.
  EXPECT_EQ(saved().size(), 1u);
  // There is no file yet, so the one profile read just above is the default Base Profile.
  EXPECT_FALSE(std::filesystem::exists(env.path("platform/nvidia/drs.json")));
  ASSERT_EQ(NvAPI_DRS_SaveSettings(s), NVAPI_OK);
  EXPECT_EQ(NvAPI_DRS_DestroySession(s), NVAPI_OK);
  // After the first destroy the handle is dead, for a second destroy as well as for a save.
  EXPECT_EQ(NvAPI_DRS_DestroySession(s), NVAPI_INVALID_HANDLE);
  EXPECT_EQ(NvAPI_DRS_SaveSettings(s), NVAPI_INVALID_HANDLE);
  EXPECT_EQ(drs::openSessions(), 0u);

  const auto profiles = saved();
  // The Base Profile comes first, so the new profile is at index 1.
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[1].name, "Nerith QLTHelper");
  ASSERT_EQ(profiles[1].applications.size(), 1u);
  EXPECT_EQ(profiles[1].applications[0].appName, "QLTHelper.exe");
  ASSERT_EQ(profiles[1].settings.size(), 1u);
  EXPECT_EQ(profiles[1].settings[0].dword, 0x8000u);

  // A session dropped without saving changes nothing.
  NvDRSSessionHandle t = open();
  NvDRSProfileHandle found = nullptr;
  auto wanted = std::make_unique<Field>();
  // Written in another case than the saved name: finding a profile ignores case, just as creating
  // one does.
  put(wanted->text, u"NERITH QLTHelper");
  ASSERT_EQ(NvAPI_DRS_FindProfileByName(t, wanted->text, &found), NVAPI_OK);
  EXPECT_EQ(NvAPI_DRS_DeleteProfile(t, found), NVAPI_OK);
  // The deletion shows at once inside its own session, while the stored database still has both
  // profiles afterwards.
  EXPECT_EQ(NvAPI_DRS_FindProfileByName(t, wanted->text, &found), NVAPI_PROFILE_NOT_FOUND);
  EXPECT_EQ(NvAPI_DRS_DestroySession(t), NVAPI_OK);
  EXPECT_EQ(saved().size(), 2u);
}

TEST_F(DriverSettingsTest, AnExecutableBelongsToOneProfile) {
  withDriver();
  NvDRSSessionHandle s = open();
  NvDRSProfileHandle a = nullptr, b = nullptr;
  ASSERT_EQ(createProfile(s, "A", &a), NVAPI_OK);
  ASSERT_EQ(createProfile(s, "B", &b), NVAPI_OK);
  ASSERT_EQ(addApp(s, a, "QLTHelper.exe"), NVAPI_OK);
  // The same executable in other letter case, offered to the second profile. The refusal concerns
  // only that name, since the next one is accepted there.
  EXPECT_EQ(addApp(s, b, "qlthelper.EXE"), NVAPI_EXECUTABLE_ALREADY_IN_USE);
  EXPECT_EQ(addApp(s, b, "Other.exe"), NVAPI_OK);
  EXPECT_EQ(NvAPI_DRS_DestroySession(s), NVAPI_OK);
}

TEST_F(DriverSettingsTest, CorruptDatabaseIsRefusedAndKept) {
  withDriver();
  // Besides broken JSON, these are databases without a global profile, with an unknown version, or
  // with a field of the wrong type or range, such as a gpuSupport of -1.
  for (const std::string text : {"not json", R"({"format":"nr-drs","version":1,"profiles":[]})",
                                 R"({"format":"nr-drs","version":2,"profiles":[{"name":"X","global":true}]})",
                                 // Fields of another type.
                                 R"({"format":7,"version":1,"profiles":[{"name":"X","global":true}]})",
                                 R"({"format":"nr-drs","version":1,"profiles":[{"name":"X","global":"yes"}]})",
                                 R"({"format":"nr-drs","version":1,"profiles":[{"name":"X","global":true,"gpuSupport":-1}]})",
                                 R"({"format":"nr-drs","version":1,"profiles":[{"name":"X","global":true,)"
                                 R"("applications":[{"appName":5}]}]})",
                                 R"({"format":"nr-drs","version":1,"profiles":[{"name":"X","global":true,)"
                                 R"("settings":[{"id":1,"type":"0","value":1}]}]})"}) {
    SCOPED_TRACE(text);
    env.writeFile("platform/nvidia/drs.json", text);
    NvDRSSessionHandle s = nullptr;
    ASSERT_EQ(NvAPI_Initialize(), NVAPI_OK);
    // Creating the session succeeds even so; the damage is reported only when the settings are
    // loaded.
    ASSERT_EQ(NvAPI_DRS_CreateSession(&s), NVAPI_OK);
    EXPECT_EQ(NvAPI_DRS_LoadSettings(s), NVAPI_DATABASE_CORRUPT);
    // Saving needs a successful load first. Otherwise an empty session would overwrite the damaged
    // file, which must stay byte for byte as it was.
    EXPECT_EQ(NvAPI_DRS_SaveSettings(s), NVAPI_SETTINGS_NOT_LOADED);
    EXPECT_EQ(NvAPI_DRS_DestroySession(s), NVAPI_OK);
    EXPECT_EQ(nr::test::readFile(env.path("platform/nvidia/drs.json")), text);
  }
}

TEST_F(DriverSettingsTest, TextFieldsAreCutAndTerminated) {
  // 3000 characters, more than a text field holds.
  withDriver("name 1 " + std::string(3000, 'n') + "\n");
  NvDRSSessionHandle s = open();
  auto name = std::make_unique<Field>();
  // Filled with nonzero units, so a zero found afterwards must have been written by the call.
  std::fill(std::begin(name->text), std::end(name->text), u'x');
  ASSERT_EQ(NvAPI_DRS_GetSettingNameFromId(1, &name->text), NVAPI_OK);
  // The conversion reads up to the first zero: 2047 of the 3000 characters, then the terminator,
  // fill the 2048 units.
  EXPECT_EQ(std::u16string(name->text).size(), 2047u);

  // A caller's field without a terminating zero is read to its end, no further.
  auto info = std::make_unique<NVDRS_PROFILE>();
  *info = NVDRS_PROFILE{};
  info->version = NVDRS_PROFILE_VER;
  // Fills all 2048 units and leaves no room for a zero.
  std::fill(std::begin(info->profileName), std::end(info->profileName), u'p');
  // Nonzero on purpose: a read running past the name would go on into this field and make the
  // stored name longer than 2048.
  info->gpuSupport = 0xFFFFFFFF;  // the field after the name
  NvDRSProfileHandle p = nullptr;
  ASSERT_EQ(NvAPI_DRS_CreateProfile(s, info.get(), &p), NVAPI_OK);
  ASSERT_EQ(NvAPI_DRS_SaveSettings(s), NVAPI_OK);
  EXPECT_EQ(NvAPI_DRS_DestroySession(s), NVAPI_OK);
  // Index 0 is the Base Profile. at() throws if the new profile is missing, instead of reading
  // past the end.
  EXPECT_EQ(saved().at(1).name, std::string(2048, 'p'));
}

}  // namespace
