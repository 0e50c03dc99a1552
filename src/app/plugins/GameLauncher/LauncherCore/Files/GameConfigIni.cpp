#include "Files/GameConfigIni.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Common/InIFile.h"
#include "Common/Logger.h"
#include "Files/GameNames.h"

namespace {

namespace GameFiles = Nerith::Launcher::GameFiles;

constexpr char kName[] = "config.ini";
constexpr std::uint64_t kMaxBytes = std::uint64_t(16) << 20;

// Test hook, as the INI file's own: NR_INI_FAIL_WRITE=config.ini makes the
// writes fail as on a full disk.
bool WriteFault() {
  const char* name = std::getenv("NR_INI_FAIL_WRITE");
  return name && std::strcmp(name, kName) == 0;
}

}  // namespace

GameConfigIni::GameConfigIni() = default;
GameConfigIni::~GameConfigIni() = default;

void GameConfigIni::SetDir(const QString& dir) {
  if (dir.isEmpty() || (m_file && dir == m_dir)) return;
  // The table only: the file is read and written through the game folder.
  m_file = std::make_unique<Nerith::Common::InIFile>(std::filesystem::path());
  m_dir = dir;
}

bool GameConfigIni::IsOpen() const { return m_file && !m_dir.isEmpty(); }

int GameConfigIni::Load(std::string& text, bool& exists, unsigned& mode) {
  exists = false;
  mode = 0644;
  text.clear();
  const nr::platform::RootedFolder root = GameFiles::Open(m_dir);
  if (!root.isOpen()) return ENOENT;
  nr::platform::EntryInfo info;
  if (const int err = root.stat(kName, info)) return err;
  if (info.kind == nr::platform::EntryKind::None) return 0;
  if (const int err = root.readFile(kName, text, kMaxBytes)) return err;
  exists = true;
  mode = info.mode;
  return 0;
}

QString GameConfigIni::GetValue(const QString& section, const QString& key) {
  if (!m_file) return QString();
  std::string text;
  bool exists = false;
  unsigned mode = 0;
  Load(text, exists, mode);
  m_file->load(text);
  return QString::fromStdString(m_file->get(section.toStdString(), key.toStdString()));
}

bool GameConfigIni::SetValue(const QString& section, const QString& key, const QVariant& value) {
  if (!m_file) return false;
  // One change at a time: a switch records the version from the worker
  // pool while the main thread may change another key of the same file.
  static std::mutex writes;
  const std::lock_guard<std::mutex> guard(writes);
  const QString shown = m_dir + QStringLiteral("/config.ini");
  std::string text;
  bool exists = false;
  unsigned mode = 0;
  int error = Load(text, exists, mode);
  if (error && error != ENOENT) {
    NR_LOG_ERROR << "Failed to write " << shown.toStdString() << " (" << key.toStdString()
                 << "): " << nr::platform::RootedFolder::errorText(error);
    return false;
  }
  m_file->load(text);
  // Written only when what it reads changes: a file rewritten at every
  // start could be lost whole by a power cut after any start.
  const std::string wanted = value.toString().toStdString();
  if (exists && m_file->get(section.toStdString(), key.toStdString()) == wanted) return true;
  if (!m_file->set(section.toStdString(), key.toStdString(), wanted)) return false;
  const std::string out = m_file->save(exists ? &text : nullptr);
  if (exists && out == text) return true;
  nr::platform::RootedFolder root = GameFiles::Open(m_dir, &error);
  if (root.isOpen()) error = WriteFault() ? ENOSPC : root.writeFile(kName, out, mode);
  if (error) {
    NR_LOG_ERROR << "Failed to write " << shown.toStdString() << " (" << key.toStdString()
                 << "): " << nr::platform::RootedFolder::errorText(error);
    return false;
  }
  return true;
}

QString GameConfigIni::GetPluginVersion(const QString& id) {
  return GetValue(QStringLiteral("General"), QStringLiteral("plugin_%1_version").arg(id));
}

bool GameConfigIni::SetPluginVersion(const QString& id, const QString& version) {
  return SetValue(QStringLiteral("General"), QStringLiteral("plugin_%1_version").arg(id), version);
}
