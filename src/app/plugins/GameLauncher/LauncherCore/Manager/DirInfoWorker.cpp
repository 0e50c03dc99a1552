/*
 * Adds up the sizes of the regular files in a folder and its subfolders. SetDir has to come before
 * run, which emits the total through dirSize, or 0 when no folder is set.
 */
#include "Manager/DirInfoWorker.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

DirInfoWorker::DirInfoWorker(QObject* parent) : QObject(parent) {}

void DirInfoWorker::SetDir(const QString& dir) { m_dir = dir; }

void DirInfoWorker::run() {
  const qint64 size = m_dir.isEmpty() ? 0 : GetDirSize(m_dir);
  emit dirSize(size);
}

namespace {
qint64 SizeBelow(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened counts as 0, and the rest of the tree is still summed.
  if (ec) return 0;
  qint64 total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Links are not followed, so a link back to a parent cannot cause endless recursion.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (!ec) total += static_cast<qint64>(size);
    } else if (fs::is_directory(status)) {
      total += SizeBelow(it->path());
    }
  }
  return total;
}
}  // namespace

qint64 DirInfoWorker::GetDirSize(const QString& dir) {
  if (dir.isEmpty()) return 0;
  return SizeBelow(fs::u8path(dir.toStdString()));
}
