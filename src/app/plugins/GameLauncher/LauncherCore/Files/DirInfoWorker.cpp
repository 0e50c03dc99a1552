#include "Files/DirInfoWorker.h"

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
// Deepest folder level counted below the measured folder.
constexpr int kMaxDepth = 256;

// Links are never followed and folders below kMaxDepth are not entered;
// the walk keeps its own stack, not the thread's.
qint64 SizeBelow(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  qint64 total = 0;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (!ec) total += static_cast<qint64>(size);
    } else if (fs::is_directory(status) && it.depth() >= kMaxDepth) {
      it.disable_recursion_pending();
    }
  }
  return total;
}
}  // namespace

qint64 DirInfoWorker::GetDirSize(const QString& dir) {
  // A path cut at a NUL by the system would name another folder.
  if (dir.isEmpty() || dir.contains(QChar(0))) return 0;
  return SizeBelow(fs::u8path(dir.toStdString()));
}
