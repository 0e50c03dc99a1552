#pragma once
// Process-wide state of the store engine, shared by its source files.
#include <atomic>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "Core/MapStore.h"

namespace mapstore {

struct EngineState {
  Path root;
  std::unordered_map<std::string, MapStore*>* table = nullptr;
  ThreadLock* tableLock = nullptr;
  size_t pageSize = 0;
  std::atomic<int> setupToken{0};
  RecoveryHandler recovery;
  ChangeListener listener;
};

EngineState& engine();
// Creates the table and its lock once.
void setUpEngine();
// The folder made absolute with links and "." / ".." resolved; a folder
// that cannot be resolved stays as given.
Path canonicalFolder(const Path& folder);

}  // namespace mapstore
