/*
 * Creates the single DataCenter on first use, under a lock, and returns that same object
 * afterwards.
 */
#include "Manager/DataCenter.h"

#include <memory>
#include <mutex>

namespace Nerith {

DataCenter& DataCenter::getInstance() {
  static std::mutex mutex;
  static std::unique_ptr<DataCenter> instance;
  std::lock_guard<std::mutex> lock(mutex);
  if (!instance) instance.reset(new DataCenter());
  return *instance;
}

}  // namespace Nerith
