#pragma once
// Accessor of one game's "config.ini" in the game's install folder. The file
// on disk is the authority: every read re-reads it, every change is written
// back at once, through the game folder without following a link (a link
// in the file's place is neither read nor replaced). An accessor is used on
// one thread; changes of the process are made one at a time.
#include <QString>
#include <QVariant>

#include <memory>
#include <string>

#include "LauncherExport.h"

namespace Nerith::Common {
class InIFile;
}

class NR_LAUNCHER_EXPORT GameConfigIni {
 public:
  GameConfigIni();
  ~GameConfigIni();
  GameConfigIni(const GameConfigIni&) = delete;
  GameConfigIni& operator=(const GameConfigIni&) = delete;

  // Binds the accessor to dir + "/config.ini"; an empty text or the current
  // folder again changes nothing.
  void SetDir(const QString& dir);
  // The folder that holds the game's config.ini ("" until set).
  QString GetDir() const { return m_dir; }
  bool IsOpen() const;

  // "" when unbound or when the section or key is missing.
  QString GetValue(const QString& section, const QString& key);
  // Nothing when unbound; otherwise stores the value and rewrites the file.
  // False (and the reason logged) when unbound or when the file could not be
  // written.
  bool SetValue(const QString& section, const QString& key, const QVariant& value);

  QString GetGameVersion() { return GetValue(QStringLiteral("General"), QStringLiteral("game_version")); }
  bool SetGameVersion(const QString& v) { return SetValue(QStringLiteral("General"), QStringLiteral("game_version"), v); }
  QString GetPluginVersion(const QString& id);
  bool SetPluginVersion(const QString& id, const QString& version);
  QString GetCps() { return GetValue(QStringLiteral("General"), QStringLiteral("cps")); }
  void SetCps(const QString& v) { SetValue(QStringLiteral("General"), QStringLiteral("cps"), v); }
  QString GetChannel() { return GetValue(QStringLiteral("General"), QStringLiteral("channel")); }
  void SetChannel(const QString& v) { SetValue(QStringLiteral("General"), QStringLiteral("channel"), v); }
  QString GetSubChannel() { return GetValue(QStringLiteral("General"), QStringLiteral("sub_channel")); }
  void SetSubChannel(const QString& v) { SetValue(QStringLiteral("General"), QStringLiteral("sub_channel"), v); }
  void SetUtag(const QString& v) { SetValue(QStringLiteral("General"), QStringLiteral("utag"), v); }
  QString GetDownloadTransactionNo() {
    return GetValue(QStringLiteral("launcher"), QStringLiteral("download_transaction_no"));
  }

 private:
  // The file's text (empty when it is missing); an errno value.
  int Load(std::string& text, bool& exists, unsigned& mode);

  QString m_dir;
  std::unique_ptr<Nerith::Common::InIFile> m_file;
};
