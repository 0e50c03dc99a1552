#pragma once
// The table of user-visible texts for the current interface language, read
// from one JSON file per language ("<code>.json", code in lower case) in a
// resource folder such as ":/i18n/lang". Reached through
// StackSingleton<MultiLang>::getInstance(). No lock: initialise once at
// start-up; never switch while another thread translates.
#include <string>

#include <nlohmann/json.hpp>

#include "Common/CommonExport.h"
#include "Common/Singleton.h"

namespace Nerith::Common {

class NR_COMMON_EXPORT MultiLang {
 public:
  MultiLang();
  ~MultiLang();
  MultiLang(const MultiLang&) = delete;
  MultiLang& operator=(const MultiLang&) = delete;

  // Loads language if the folder has its file, else the first of the
  // system's preferred languages that has one, else fallbackLanguage.
  // Returns the code now current.
  std::string initialize(const std::string& language, const std::string& resourceDir,
                         const std::string& fallbackLanguage);
  // Switches when language has a file holding an object; returns the code
  // current afterwards.
  std::string switchLanguageResource(const std::string& language);
  // The text of key, or key itself when the table has no text for it.
  std::string translateText(const std::string& key);
  std::string currentLanguage();

 protected:
  std::string initLanguageResource(const std::string& language, const std::string& fallbackLanguage);
  // The parsed file of language, or null when the folder has no file for it
  // or it cannot be read.
  nlohmann::json getLanguageResource(const std::string& language);

 private:
  std::string resourceDir;
  nlohmann::json languageTable;
  std::string languageCode;
};

// One table for every library of the process: defined once, in NRCommon.
template <>
NR_COMMON_EXPORT MultiLang& StackSingleton<MultiLang>::getInstance();

}  // namespace Nerith::Common
