#include "NvidiaAPI.h"

#include "nrplatform/DebugOutput.h"

#include <QString>

#include <algorithm>
#include <memory>

using namespace nr::platform;

namespace {

struct DwordSetting {
  NvU32 id;
  NvU32 value;
};

const DwordSetting kDwordSettings[] = {
    {0x0045AB1F, 0},          {0x0067345E, 0x8000},     {0x00D98F93, 3},          {0x1034CB89, 0},
    {0x1035DB89, 0},          {0x106D5CFF, 0},          {0x10A879CF, 1},          {0x10B135FE, 0},
    {0x10ECDB82, 1},          {0x10F9DC81, 0},          {0x10F9DC84, 5},          {0x10FDEC23, 1},
    {0x701EB457, 0x2241AB21}, {0x702A0AB2, 0xE374BAF1}, {0x7058B6E1, 0x6E0326F8}, {0x708DB8C5, 0x2204CBCA},
    {0x70A1411A, 0x5A865888}, {0x70E46F20, 0x8D9C3201}, {0x80303A19, 0},          {0x80857A28, 0},
    {0x809D5F60, 0x10000000},
};

// nullptr: the company name.
struct TextSetting {
  NvU32 id;
  const char16_t* value;
};

const TextSetting kTextSettings[] = {
    {0x703C4026, nullptr},
    {0x7049C7EC, u"2.0"},
    {0x704CDE5A, u"F,A"},
    {0x704D456E, u"2D crosshair, very hard to aim. Some nature objects are very 2D and flat"},
    {0x7051E5F5, u"2"},
    {0x705FAFEC, u"2022-09-16 00:00:00"},
    {0x706C7030, nullptr},
    {0x709CC5E0, u"ACTION/3D"},
    {0x70B5603F, u"D3D"},
    {0x70E46F2A, u"npnv3dv.dll,coolirisstub.dll,cooliris.dll,webplayer_win.dll,vkvslkernel.vkmodule"},
};

void debugW(const std::u16string& text) { outputDebugStringW(text.c_str()); }

std::u16string number(long long v) { return QString::number(v).toStdU16String(); }

}  // namespace

std::u16string Utf8ToWide(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toStdU16String();
}

void CopyUnicodeString(NvAPI_UnicodeString& field, const std::u16string& text) {
  std::fill(std::begin(field), std::end(field), u'\0');
  size_t n = 0;
  while (n < text.size() && n < NVAPI_UNICODE_STRING_MAX - 1 && text[n] != u'\0') ++n;
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field);
}

std::u16string NvidiaProfileName(const std::u16string& company, const std::u16string& appName) {
  const size_t dot = appName.rfind(u'.');
  return company + u" " + (dot == std::u16string::npos ? appName : appName.substr(0, dot));
}

NvidiaAPI::NvidiaAPI() {
  opened = false;
  const char* failure = nullptr;
  if (NvAPI_Initialize() != NVAPI_OK) {
    failure = "NVIDIA Api not initialized";
  } else if (NvAPI_DRS_CreateSession(&session) != NVAPI_OK) {
    session = nullptr;
    failure = "can't create session";
  } else if (NvAPI_DRS_LoadSettings(session) != NVAPI_OK) {
    failure = "can't load system settings";
  } else if (NvAPI_DRS_GetCurrentGlobalProfile(session, &globalProfile) != NVAPI_OK) {
    globalProfile = nullptr;
    failure = "can't get current global profile";
  } else {
    profileInfo.version = NVDRS_PROFILE_VER;
    if (NvAPI_DRS_GetProfileInfo(session, globalProfile, &profileInfo) != NVAPI_OK)
      failure = "can't get current global profile info";
  }
  if (failure) {
    outputDebugStringA(failure);
    outputDebugStringA("\n");
    // A session made before the failing step is not left open.
    if (session) NvAPI_DRS_DestroySession(session);
    session = nullptr;
    globalProfile = nullptr;
    return;
  }
  opened = true;
}

NvidiaAPI::~NvidiaAPI() {
  if (opened) {
    opened = false;
    NvAPI_DRS_DestroySession(session);
    session = nullptr;
  }
}

void NvidiaAPI::AddApplicationProfile(const std::u16string& company, const std::u16string& appName,
                                      const std::u16string& appPath) {
  companyName = company;
  CreateProfile(company, appName, appPath, true);
  ApplySettings();
}

void NvidiaAPI::CreateProfile(const std::u16string& company, const std::u16string& appName,
                              const std::u16string& appPath, bool replace) {
  if (!opened) return;
  NvAPI_UnicodeString name;
  CopyUnicodeString(name, NvidiaProfileName(company, appName));
  NvDRSProfileHandle found = nullptr;
  if (NvAPI_DRS_FindProfileByName(session, name, &found) == NVAPI_OK) {
    if (!replace) {
      debugW(u"NvAPI_DRS_FindProfileByName :" + appPath + u"\n");
      return;
    }
    NvAPI_DRS_DeleteProfile(session, found);
  }
  newProfile = nullptr;
  CopyUnicodeString(profileInfo.profileName, NvidiaProfileName(company, appName));
  profileInfo.gpuSupport |= 1u;
  profileInfo.isPredefined = 0;
  if (NvAPI_DRS_CreateProfile(session, &profileInfo, &newProfile) != NVAPI_OK) {
    newProfile = nullptr;
    debugW(u"NvAPI_DRS_CreateProfile " + appPath + u"\n");
    return;
  }
  auto app = std::make_unique<NVDRS_APPLICATION_V4>();
  *app = NVDRS_APPLICATION_V4{};
  app->version = NVDRS_APPLICATION_VER_V4;
  CopyUnicodeString(app->appName, appName);
  CopyUnicodeString(app->userFriendlyName, appName);
  CopyUnicodeString(app->launcher, appPath);
  const NvAPI_Status status = NvAPI_DRS_CreateApplication(session, newProfile, app.get());
  if (status != NVAPI_OK && status != NVAPI_EXECUTABLE_ALREADY_IN_USE)
    debugW(u"NvAPI_DRS_CreateApplication " + appPath + u"; status:" + number(status) + u"\n");
}

void NvidiaAPI::ApplySettings() {
  auto setting = std::make_unique<NVDRS_SETTING>();
  struct NameField {
    NvAPI_UnicodeString text;
  };
  auto nameField = std::make_unique<NameField>();
  NvAPI_UnicodeString& settingName = nameField->text;
  auto apply = [&](NvU32 id) {
    const NvAPI_Status status = NvAPI_DRS_SetSetting(session, newProfile, setting.get());
    std::fill(std::begin(settingName), std::end(settingName), u'\0');
    NvAPI_DRS_GetSettingNameFromId(id, &settingName);
    settingName[NVAPI_UNICODE_STRING_MAX - 1] = u'\0';
    debugW(u"NvidiaAPI - SetSetting (" + number(id) + u", " + std::u16string(settingName) + u") ret: " +
           number(status));
    outputDebugStringW(u"\n");
  };
  for (const DwordSetting& d : kDwordSettings) {
    *setting = NVDRS_SETTING{};
    setting->version = NVDRS_SETTING_VER;
    setting->settingId = d.id;
    setting->settingType = NVDRS_DWORD_TYPE;
    setting->u32CurrentValue = d.value;
    apply(d.id);
  }
  for (const TextSetting& t : kTextSettings) {
    *setting = NVDRS_SETTING{};
    setting->version = NVDRS_SETTING_VER;
    setting->settingId = t.id;
    setting->settingType = NVDRS_WSTRING_TYPE;
    CopyUnicodeString(setting->wszCurrentValue, t.value ? std::u16string(t.value) : companyName);
    apply(t.id);
  }
  if (NvAPI_DRS_SaveSettings(session) == NVAPI_OK)
    outputDebugStringA("NvidiaAPI - NvAPI_DRS_SaveSettings success\n");
}

void AddNvidiaProfile(const std::string& company, const std::string& appName, const std::string& appPath) {
  NvidiaAPI api;
  api.AddApplicationProfile(Utf8ToWide(company), Utf8ToWide(appName), Utf8ToWide(appPath));
}
