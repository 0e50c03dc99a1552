/*
 * Reads and writes single values of the config.ini in one folder, through a file object that
 * SetDir creates. Until then reads give empty text and writes return false. GetValue calls read
 * before each lookup, and SetValue follows a successful set with a write. The plugin version
 * methods go through these two.
 */
#include "Manager/GameConfigIni.h"

#include <QDir>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "Common/InIFile.h"
#include "Common/Logger.h"

GameConfigIni::GameConfigIni() = default;
GameConfigIni::~GameConfigIni() = default;

void GameConfigIni::SetDir(const QString& dir) {
  if (dir.isEmpty() || (m_file && dir == m_dir)) return;
  const QString path = QDir::toNativeSeparators(dir + QStringLiteral("/config.ini"));
  // Built before either member changes, so if construction throws, the accessor stays on its
  // former folder.
  auto file = std::make_unique<Nerith::Common::InIFile>(std::filesystem::u8path(path.toStdString()));
  m_file = std::move(file);
  m_dir = dir;
}

bool GameConfigIni::IsOpen() const { return m_file && !m_dir.isEmpty(); }

QString GameConfigIni::GetValue(const QString& section, const QString& key) {
  if (!m_file) return QString();
  m_file->read();
  return QString::fromStdString(m_file->get(section.toStdString(), key.toStdString()));
}

bool GameConfigIni::SetValue(const QString& section, const QString& key, const QVariant& value) {
  if (!m_file) return false;
  if (!m_file->set(section.toStdString(), key.toStdString(), value.toString().toStdString())) return false;
  bool written = false;
  int error = 0;
  try {
    written = m_file->write();
    // Copied at once, because later calls such as logging can overwrite errno.
    error = errno;
  } catch (const std::exception& e) {
    NR_LOG_ERROR << "Failed to write " << (m_dir + QStringLiteral("/config.ini")).toStdString() << ": " << e.what();
    return false;
  }
  if (!written) {
    NR_LOG_ERROR << "Failed to write " << (m_dir + QStringLiteral("/config.ini")).toStdString() << " (" << key.toStdString()
                 << "): " << (error ? std::strerror(error) : "the file cannot be read");
  }
  return written;
}

QString GameConfigIni::GetPluginVersion(const QString& id) {
  // An id of "abc" gives the key "plugin_abc_version"; SetPluginVersion must build the same key.
  return GetValue(QStringLiteral("General"), QStringLiteral("plugin_%1_version").arg(id));
}

bool GameConfigIni::SetPluginVersion(const QString& id, const QString& version) {
  return SetValue(QStringLiteral("General"), QStringLiteral("plugin_%1_version").arg(id), version);
}
