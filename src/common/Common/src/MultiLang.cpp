/*
 * Loads a table of translated texts from a JSON file in the resource folder and looks up keys in
 * it. initialize() must come first, since it sets the folder that later loads read from. The table
 * and the language code are replaced together, and a failed switch leaves both as they were.
 */
#include "Common/MultiLang.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QString>
#include <QStringList>

#include "Common/Json.h"
#include "Common/Logger.h"

namespace Nerith::Common {

namespace {

// "en-US" becomes "en-us.json". The lookup in the folder listing is case-sensitive, so a resource
// file is found only if its name is in lower case.
QString fileNameOf(const std::string& language) {
  return QString::fromUtf8(language.c_str()).toLower() + QStringLiteral(".json");
}

QStringList languageFiles(const std::string& resourceDir) {
  return QDir(QString::fromUtf8(resourceDir.c_str())).entryList(QDir::Files | QDir::Hidden);
}

}  // namespace

template <>
MultiLang& StackSingleton<MultiLang>::getInstance() {
  // Created on the first call and shared by all callers after that.
  static MultiLang instance;
  return instance;
}

MultiLang::MultiLang() = default;

MultiLang::~MultiLang() = default;

std::string MultiLang::initialize(const std::string& language, const std::string& dir,
                                  const std::string& fallbackLanguage) {
  resourceDir = dir;
  languageCode = initLanguageResource(language, fallbackLanguage);
  return languageCode;
}

// Tries the requested language, then the system's UI languages in their order, then the fallback.
// A file that exists but doesn't hold a JSON object counts as a miss, and the search goes on.
std::string MultiLang::initLanguageResource(const std::string& language, const std::string& fallbackLanguage) {
  const QStringList files = languageFiles(resourceDir);
  if (files.contains(fileNameOf(language))) {
    json table = getLanguageResource(language);
    if (table.is_object()) {
      languageTable = std::move(table);
      return language;
    }
  } else {
    Logger(__FILE__, __LINE__, "Nerith::Common::MultiLang::initLanguageResource", LogLevel::INFO).Stream()
        << "language resource not supported: " << language;
  }

  for (const QString& preferred : QLocale::system().uiLanguages()) {
    // The code returned for a system language is this lower-case form, such as "de-de" for
    // "de-DE".
    const std::string code = preferred.toLower().toStdString();
    if (!files.contains(fileNameOf(code))) continue;
    json table = getLanguageResource(code);
    if (table.is_object()) {
      languageTable = std::move(table);
      return code;
    }
  }

  Logger(__FILE__, __LINE__, "Nerith::Common::MultiLang::initLanguageResource", LogLevel::INFO).Stream()
      << "fall back to built-in language: " << language;
  // This result isn't tested: if the fallback can't be loaded either, translateText() returns its
  // keys unchanged.
  languageTable = getLanguageResource(fallbackLanguage);
  return fallbackLanguage;
}

std::string MultiLang::switchLanguageResource(const std::string& language) {
  if (language == languageCode) return languageCode;
  json table = getLanguageResource(language);
  // Loaded into a local first, so an unusable file doesn't cost the current table. The caller sees
  // the failure by getting the old code back.
  if (table.is_object()) {
    languageTable = std::move(table);
    languageCode = language;
  }
  return languageCode;
}

std::string MultiLang::translateText(const std::string& key) {
  if (languageTable.is_object()) {
    auto it = languageTable.find(key);
    // A key that is absent or whose value isn't a string is returned as its own translation.
    if (it != languageTable.end() && it->is_string()) return it->get<std::string>();
  }
  return key;
}

std::string MultiLang::currentLanguage() { return languageCode; }

nlohmann::json MultiLang::getLanguageResource(const std::string& language) {
  // Only a file the folder lists is opened: a code never becomes a path of
  // its own.
  const QString name = fileNameOf(language);
  QFile file;
  if (languageFiles(resourceDir).contains(name)) {
    file.setFileName(QString::fromUtf8(resourceDir.c_str()) + QLatin1Char('/') + name);
    file.open(QIODevice::ReadOnly);
  }
  if (!file.isOpen()) {
    Logger(__FILE__, __LINE__, "Nerith::Common::MultiLang::getLanguageResource", LogLevel::ERROR).Stream()
        << "failed to read language resource data";
    // A null value, which fails the is_object() test of the callers.
    return json();
  }
  return Json::Safe::sparse(file.readAll().toStdString());
}

}  // namespace Nerith::Common
