/*
 * Holds what the installer knows about itself and derives names, URLs, languages and the install
 * source from it. Construction reads the executable's appended data into the public fields, fills
 * the fixed language table and then gives the configured languages to the language operator. The
 * getters compute their answers on each call from the configuration and the current language, so a
 * language change shows at once. InitSourceAndUtag is a separate step that needs the configuration
 * to be loaded, and the constructor does not run it.
 */
#include "DataCenter.h"

#include "AppendedData.h"
#include "InstallerRegistry.h"

#include <QCoreApplication>
#include <QRegularExpression>

#include <memory>
#include <mutex>

#include <unistd.h>

namespace {

// The running executable, read into a buffer that grows while too small.
QString ownExecutablePath() {
  std::string buffer(261, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return QString();
    // readlink adds no terminating NUL and cuts a long path silently, so a count equal to the
    // buffer size may mean a cut path. The buffer then grows, from 261 to 521 bytes and so on, and
    // the link is read again.
    if (static_cast<size_t>(n) < buffer.size()) return QString::fromLocal8Bit(buffer.data(), static_cast<int>(n));
    buffer.resize(buffer.size() + 260);
  }
}

}  // namespace

DataCenter* DataCenter::instance() {
  static std::atomic<DataCenter*> created{nullptr};
  static std::mutex mutex;
  static std::unique_ptr<DataCenter> owner;
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees the finished object. Later calls return here without the lock.
  DataCenter* dc = created.load(std::memory_order_acquire);
  if (dc) return dc;
  std::lock_guard<std::mutex> lock(mutex);
  // Another thread may have made the object while this one waited for the lock. The mutex gives
  // the ordering, so a relaxed load is enough.
  dc = created.load(std::memory_order_relaxed);
  if (!dc) {
    owner.reset(new DataCenter(ownExecutablePath()));
    dc = owner.get();
    created.store(dc, std::memory_order_release);
  }
  return dc;
}

DataCenter::DataCenter(const QString& executablePath) : executablePath(executablePath) {
  utag.clear();
  // Must come before the language operator is set up, which takes its languages from config.
  ReadConfig(executablePath);
  InitLanguageTable();
  m_languageOperator.SetSupportLanges(config.SupportLanguage);
  m_languageOperator.SetDefaultLang(config.DefaultLanguage);
}

// Replaces the configuration and sizes but leaves installPath, utag, source and the counters as
// they were. The language table does not depend on the file and is not rebuilt.
void DataCenter::Reload(const QString& path) {
  executablePath = path;
  ReadConfig(path);
  m_languageOperator.SetSupportLanges(config.SupportLanguage);
  m_languageOperator.SetDefaultLang(config.DefaultLanguage);
}

void DataCenter::ReadConfig(const QString& executablePath) {
  AppendedData data = ReadAppendedData(executablePath);
  // The fields are overwritten even when reading failed; the zero sizes then make CanInstall
  // false.
  needSpace = data.needSpace;
  archiveSize = data.archiveSize;
  compressDatapos = data.compressDatapos;
  config = data.config;
  m_configRead = data.configRead;
}

void DataCenter::InitLanguageTable() {
  static const char* const table[][2] = {
      {"zh-cn", "简体中文"}, {"zh-tw", "繁體中文"}, {"en-us", "English"},        {"ko-kr", "한국어"},
      {"ja-jp", "日本語"},   {"es-es", "Español"},  {"fr-fr", "Français"},       {"ru-ru", "Pусский"},
      {"th-th", "ภาษาไทย"},  {"vi-vn", "Tiếng Việt"}, {"de-de", "Deutsch"},      {"id-id", "Indonesia"},
      {"pt-pt", "Português"}, {"it-it", "Italiano"}, {"tr-tr", "Türkçe"},
  };
  m_languageTable.clear();
  for (const auto& entry : table)
    m_languageTable.append({QString::fromUtf8(entry[0]), QString::fromUtf8(entry[1])});
}

QString DataCenter::GetCurLanguage() const { return m_languageOperator.GetCurLanguage(); }

LanguageOperator* DataCenter::GetLanguageOperator() { return &m_languageOperator; }

QString DataCenter::GetLauncherName() const {
  return config.Region == QLatin1String("cn") ? QString::fromUtf8("Corvalo启动器") : QStringLiteral("Quaylight");
}

QString DataCenter::GetLocalizedProductName() const {
  // A language without a name of its own gives an empty string and falls back to the launcher
  // name.
  const QString name = config.I18nName.value(GetCurLanguage());
  return name.isEmpty() ? GetLauncherName() : name;
}

QString DataCenter::GetProductName() const { return config.PackageType ? GetLocalizedProductName() : GetLauncherName(); }

QString DataCenter::GetStartMenuDir() const {
  return config.StartMenuDir.isEmpty() ? GetLauncherName() : config.StartMenuDir;
}

QString DataCenter::GetProtocolUrl() const { return ReplaceLangMark(config.ProtocolUrl); }

QString DataCenter::GetPrivacyProtocolUrl() const { return ReplaceLangMark(config.PrivacyProtocolUrl); }

QString DataCenter::GetChildPrivacyProtocolUrl() const { return ReplaceLangMark(config.ChildPrivacyProtocolUrl); }

// Takes the URL by value because replace edits in place. With "en-us" current, "/{lang}/terms"
// becomes "/en-us/terms".
QString DataCenter::ReplaceLangMark(QString url) const {
  return url.replace(QLatin1String("{lang}"), GetCurLanguage(), Qt::CaseSensitive);
}

QList<LanguageEntry> DataCenter::GetSupportLanguages() const {
  QList<LanguageEntry> out;
  // The result follows the table's order, not the configuration's, and a configured code without a
  // table entry is left out.
  for (const LanguageEntry& entry : m_languageTable)
    if (config.SupportLanguage.contains(entry.code, Qt::CaseSensitive)) out.append(entry);
  return out;
}

QString DataCenter::GetLanguageCodeByName(const QString& name) const {
  for (const LanguageEntry& entry : m_languageTable)
    if (entry.name == name) return entry.code;
  return QString();
}

const InstallerRegistry& DataCenter::GetRegistryHelper() const {
  static const InstallerRegistry helper;
  return helper;
}

void DataCenter::InitSourceAndUtag() { InitSourceAndUtag(QCoreApplication::applicationFilePath()); }

void DataCenter::InitSourceAndUtag(const QString& executablePath) {
  // The part before the first underscore: "ab_cd" gives "ab", and a name without one is taken
  // whole.
  const QString game = config.PrimaryGame.split(QLatin1Char('_'), Qt::KeepEmptyParts, Qt::CaseSensitive).value(0);
  // Matches up to the next dot, anywhere in the path, folders included: "setup_ua_abc.run" gives
  // "_ua_abc", and mid(4) leaves "abc".
  static const QRegularExpression mark(QStringLiteral("_ua_[^.]*"));
  const QRegularExpressionMatch match = mark.match(executablePath);
  if (match.hasMatch()) {
    const QString m = match.captured(0).mid(4);
    if (!m.isEmpty()) {
      source = QStringLiteral("deeplink_%1").arg(game);
      const QString stored = InstallerRegistry::GetLauncherUtag(config);
      // The new mark takes the place of the stored prefix: with "abc", a stored "old_77" becomes
      // "abc_77", and nothing stored gives "abc_".
      if (stored.isEmpty() || !stored.contains(QLatin1Char('_'))) {
        utag = m + QLatin1Char('_');
      } else {
        const QString prefix = stored.left(stored.indexOf(QLatin1Char('_')));
        // An empty prefix needs its own case, as replacing an empty string would insert the mark
        // between the characters: "_77" becomes "abc_77".
        utag = prefix.isEmpty() ? m + stored : QString(stored).replace(prefix, m, Qt::CaseSensitive);
      }
    }
  }
  // Also reached when the mark is empty, as in "setup_ua_.run". A source set earlier is kept.
  if (source.isEmpty()) source = QStringLiteral("%1_official").arg(game);
}
