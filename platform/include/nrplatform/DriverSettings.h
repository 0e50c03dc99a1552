#pragma once
// Stand-in for the display driver's settings database ("DRS"): sessions,
// profiles, applications and settings, kept in <root>/nvidia/ (see
// platform/README.md, "Display driver settings"). No driver is present
// unless <root>/nvidia/driver exists.
#include <cstdint>
#include <string>
#include <vector>

namespace nr::platform {

using NvAPI_Status = int;
using NvU32 = uint32_t;

constexpr NvU32 NVAPI_UNICODE_STRING_MAX = 2048;
// A UTF-16 text field; wchar_t is 32-bit here, so char16_t.
using NvAPI_UnicodeString = char16_t[NVAPI_UNICODE_STRING_MAX];

struct NvDRSSession;
struct NvDRSProfile;
using NvDRSSessionHandle = NvDRSSession*;
using NvDRSProfileHandle = NvDRSProfile*;

enum : NvAPI_Status {
  NVAPI_OK = 0,
  NVAPI_EXECUTABLE_ALREADY_IN_USE = -167,
  // The stand-in's own failures.
  NVAPI_FAILED = -1000,                 // a call the driver file makes fail
  NVAPI_NO_DRIVER = -1001,              // no driver on this machine
  NVAPI_NOT_INITIALIZED = -1002,        // no successful NvAPI_Initialize
  NVAPI_INCOMPATIBLE_VERSION = -1003,   // record version not the expected one
  NVAPI_INVALID_HANDLE = -1004,         // unknown or destroyed session / profile
  NVAPI_INVALID_ARGUMENT = -1005,       // null pointer, empty name, unknown type
  NVAPI_SETTINGS_NOT_LOADED = -1006,    // session used before NvAPI_DRS_LoadSettings
  NVAPI_PROFILE_NOT_FOUND = -1007,
  NVAPI_PROFILE_NAME_IN_USE = -1008,
  NVAPI_SETTING_NOT_FOUND = -1009,      // no name for a setting id
  NVAPI_DATABASE_CORRUPT = -1010,       // drs.json unreadable; never overwritten
  NVAPI_DATABASE_IO_FAILED = -1011,
  NVAPI_CANNOT_DELETE_GLOBAL = -1012,
};

constexpr NvU32 NVDRS_PROFILE_VER = 0x11014;
constexpr NvU32 NVDRS_APPLICATION_VER_V4 = 0x4500C;
constexpr NvU32 NVDRS_SETTING_VER = 0x13020;

enum : NvU32 { NVDRS_DWORD_TYPE = 0, NVDRS_WSTRING_TYPE = 3 };

struct NVDRS_PROFILE {
  NvU32 version;
  NvAPI_UnicodeString profileName;
  NvU32 gpuSupport;  // bit 0 GeForce
  NvU32 isPredefined;
  NvU32 numOfApps;
  NvU32 numOfSettings;
};

struct NVDRS_APPLICATION_V4 {
  NvU32 version;
  NvU32 isPredefined;
  NvAPI_UnicodeString appName;
  NvAPI_UnicodeString userFriendlyName;
  NvAPI_UnicodeString launcher;
};

struct NVDRS_SETTING {
  NvU32 version;
  NvAPI_UnicodeString settingName;
  NvU32 settingId;
  NvU32 settingType;
  NvU32 isCurrentPredefined;
  NvU32 u32CurrentValue;
  NvAPI_UnicodeString wszCurrentValue;
};

NvAPI_Status NvAPI_Initialize();
NvAPI_Status NvAPI_DRS_CreateSession(NvDRSSessionHandle* session);
NvAPI_Status NvAPI_DRS_LoadSettings(NvDRSSessionHandle session);
NvAPI_Status NvAPI_DRS_GetCurrentGlobalProfile(NvDRSSessionHandle session, NvDRSProfileHandle* profile);
NvAPI_Status NvAPI_DRS_GetProfileInfo(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_PROFILE* info);
NvAPI_Status NvAPI_DRS_FindProfileByName(NvDRSSessionHandle session, const NvAPI_UnicodeString name,
                                         NvDRSProfileHandle* profile);
NvAPI_Status NvAPI_DRS_DeleteProfile(NvDRSSessionHandle session, NvDRSProfileHandle profile);
NvAPI_Status NvAPI_DRS_CreateProfile(NvDRSSessionHandle session, NVDRS_PROFILE* info, NvDRSProfileHandle* profile);
NvAPI_Status NvAPI_DRS_CreateApplication(NvDRSSessionHandle session, NvDRSProfileHandle profile,
                                         NVDRS_APPLICATION_V4* application);
NvAPI_Status NvAPI_DRS_SetSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_SETTING* setting);
NvAPI_Status NvAPI_DRS_GetSettingNameFromId(NvU32 settingId, NvAPI_UnicodeString* name);
NvAPI_Status NvAPI_DRS_SaveSettings(NvDRSSessionHandle session);
NvAPI_Status NvAPI_DRS_DestroySession(NvDRSSessionHandle session);

// The stored database, as the tool and tests read it (texts in UTF-8).
namespace drs {

struct Application {
  std::string appName, userFriendlyName, launcher;
};

struct Setting {
  uint32_t id = 0;
  uint32_t type = NVDRS_DWORD_TYPE;
  uint32_t dword = 0;
  std::string text;
};

struct Profile {
  std::string name;
  bool global = false;
  bool predefined = false;
  uint32_t gpuSupport = 0;
  std::vector<Application> applications;
  std::vector<Setting> settings;
};

// The saved profiles (the default database when nothing was saved).
// NVAPI_OK, NVAPI_DATABASE_CORRUPT or NVAPI_DATABASE_IO_FAILED.
NvAPI_Status readDatabase(std::vector<Profile>& out);

// Sessions not yet destroyed in this process.
size_t openSessions();

// UTF-16 field (up to its zero or its end) to UTF-8; lone surrogates → U+FFFD.
std::string fieldToUtf8(const char16_t* field, size_t units = NVAPI_UNICODE_STRING_MAX);

}  // namespace drs
}  // namespace nr::platform
