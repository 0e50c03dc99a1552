#pragma once
// A driver profile of its own for one application: the constructor opens a
// settings session, AddApplicationProfile (re)creates the profile with the
// application and its settings and saves, the destructor closes the session.
#include "nrplatform/DriverSettings.h"

#include <string>

// UTF-8 to UTF-16.
std::u16string Utf8ToWide(const std::string& text);

// Fills a text field with zeros and copies the text into it, cut at 2047
// units so the field always ends in a zero.
void CopyUnicodeString(nr::platform::NvAPI_UnicodeString& field, const std::u16string& text);

// "<company> <file name up to its last '.'>".
std::u16string NvidiaProfileName(const std::u16string& company, const std::u16string& appName);

class NvidiaAPI {
 public:
  NvidiaAPI();
  ~NvidiaAPI();
  NvidiaAPI(const NvidiaAPI&) = delete;
  NvidiaAPI& operator=(const NvidiaAPI&) = delete;

  void AddApplicationProfile(const std::u16string& company, const std::u16string& appName,
                             const std::u16string& appPath);
  void CreateProfile(const std::u16string& company, const std::u16string& appName, const std::u16string& appPath,
                     bool replace);
  void ApplySettings();

  bool IsOpened() const { return opened; }

 private:
  nr::platform::NvDRSSessionHandle session = nullptr;
  nr::platform::NvDRSProfileHandle globalProfile = nullptr;
  nr::platform::NVDRS_PROFILE profileInfo{};
  bool opened = false;
  nr::platform::NvDRSProfileHandle newProfile = nullptr;
  std::u16string companyName;
};

// Creates (or recreates) the profile of one application; UTF-8 texts.
void AddNvidiaProfile(const std::string& company, const std::string& appName, const std::string& appPath);
