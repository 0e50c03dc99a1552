/*
 * Each task shares ownership of State, so the mutex outlives the guard; it is held throughout a
 * run, so a run must not destroy its own guard.
 */
#include "Files/PoolRunGuard.h"

#include "Common/AsyncTask.h"

PoolRunGuard::PoolRunGuard() : state(std::make_shared<State>()) {}

PoolRunGuard::~PoolRunGuard() {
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
