#include "Manager/GameConfigIni.h"

#include <QDir>

#include <filesystem>

#include "Common/InIFile.h"

GameConfigIni::GameConfigIni() = default;
GameConfigIni::~GameConfigIni() = default;

void GameConfigIni::SetDir(const QString& dir) {
  if (dir.isEmpty() || (m_file && dir == m_dir)) return;
  const QString path = QDir::toNativeSeparators(dir + QStringLiteral("/config.ini"));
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

void GameConfigIni::SetValue(const QString& section, const QString& key, const QVariant& value) {
  if (!m_file) return;
  m_file->set(section.toStdString(), key.toStdString(), value.toString().toStdString());
  m_file->write();
}

QString GameConfigIni::GetPluginVersion(const QString& id) {
  return GetValue(QStringLiteral("General"), QStringLiteral("plugin_%1_version").arg(id));
}

void GameConfigIni::SetPluginVersion(const QString& id, const QString& version) {
  SetValue(QStringLiteral("General"), QStringLiteral("plugin_%1_version").arg(id), version);
}
