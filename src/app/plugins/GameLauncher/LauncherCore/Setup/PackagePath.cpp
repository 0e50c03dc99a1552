/*
 * Joins a root and a relative path that must stay inside it, and lets pool work run only while the
 * guard that posted it lives.
 */
#include "Setup/PackagePath.h"

#include "Common/AsyncTask.h"
#include "Control/GameFolders.h"

namespace PackagePath {

QString Join(const QString& root, const QString& relative) {
  if (Nerith::Launcher::GameFolders::PathInside(root, relative).isEmpty()) return QString();
  QString path = root + QLatin1Char('/') + relative;
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return path;
}

}  // namespace PackagePath

PoolRunGuard::PoolRunGuard() : state(std::make_shared<State>()) {}

PoolRunGuard::~PoolRunGuard() {
  // Waits for a run in progress; runs that start later find alive false and do nothing.
  std::lock_guard<std::mutex> lock(state->mutex);
  state->alive = false;
}

void PoolRunGuard::Post(std::function<void()> run) {
  std::shared_ptr<State> s = state;
  Nerith::Common::AsyncTask::PostBackgroundTask([s, run = std::move(run)]() {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->alive) run();
  });
}
