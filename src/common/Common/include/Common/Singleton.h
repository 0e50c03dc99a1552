#pragma once
// Process-wide single instances. A class T derives from StackSingleton<T>
// or HeapSingleton<T> (making the base a friend when its constructor is
// private) and is reached through T::getInstance().
#include <memory>

namespace Nerith::Common {

// The instance is a function-local static: built on the first call
// (thread-safe), destroyed at process exit in reverse order of creation.
template <typename T>
class StackSingleton {
 public:
  static T& getInstance() {
    static T instance;
    return instance;
  }

  StackSingleton(const StackSingleton&) = delete;
  StackSingleton& operator=(const StackSingleton&) = delete;

 protected:
  StackSingleton() = default;
  ~StackSingleton() = default;
};

// The instance lives on the heap, created on the first call (thread-safe)
// and held by a function-local static shared pointer until process exit.
template <typename T>
class HeapSingleton {
 public:
  static T& getInstance() {
    // The deleter is written here so that a private destructor is enough.
    static std::shared_ptr<T> instance(new T(), [](T* p) { delete p; });
    return *instance;
  }

  HeapSingleton(const HeapSingleton&) = delete;
  HeapSingleton& operator=(const HeapSingleton&) = delete;

 protected:
  HeapSingleton() = default;
  ~HeapSingleton() = default;
};

}  // namespace Nerith::Common
