#include "Manager/GameConfigIni.h"

void GameConfigIni::SetDir(const QString& dir) {
  if (dir.isEmpty() || dir == m_dir) return;
  m_dir = dir;
}
