#pragma once
// Room of the engine's own for large tables, records and texts: taken from
// the system in blocks and given back whole, so that what a large task held
// does not stay in malloc's heap after it.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace lattix::detail {

// Room for large tables and buffers straight from the system (anonymous
// mappings), not from malloc: given back whole when freed, pages never
// written never used, and malloc's own bounds for what it keeps are not
// raised by large blocks freed (raised, they leave the room that worker
// threads freed held in their arenas).
constexpr size_t kLattixMapAtLeast = size_t(64) << 10;
template <class T>
struct LattixBigAlloc {
  using value_type = T;
  LattixBigAlloc() = default;
  template <class U>
  LattixBigAlloc(const LattixBigAlloc<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (bytes < kLattixMapAtLeast) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kLattixMapAtLeast) ::operator delete(p);
    else ::munmap(p, bytes);
  }
  template <class U>
  bool operator==(const LattixBigAlloc<U>&) const { return true; }
  template <class U>
  bool operator!=(const LattixBigAlloc<U>&) const { return false; }
};
template <class T>
using BigVec = std::vector<T, LattixBigAlloc<T>>;
using LattixText = std::basic_string<char, std::char_traits<char>, LattixBigAlloc<char>>;

// A stable sort whose room is the engine's own: std::stable_sort takes its
// buffer from malloc's heap, and a large one freed raises malloc's bounds
// for what it keeps (see LattixBigAlloc).
template <class T, class Less>
void stableSort(BigVec<T>& v, const Less& less) {
  if (v.size() < 2) return;
  BigVec<T> buf((v.size() + 1) / 2);
  struct Sorter {
    BigVec<T>& v;
    BigVec<T>& buf;
    const Less& less;
    void run(size_t lo, size_t hi) {
      if (hi - lo <= 16) {
        for (size_t i = lo + 1; i < hi; ++i) {
          T x = std::move(v[i]);
          size_t j = i;
          for (; j > lo && less(x, v[j - 1]); --j) v[j] = std::move(v[j - 1]);
          v[j] = std::move(x);
        }
        return;
      }
      const size_t mid = lo + (hi - lo) / 2;
      run(lo, mid);
      run(mid, hi);
      if (!less(v[mid], v[mid - 1])) return;  // in order already
      std::move(v.begin() + lo, v.begin() + mid, buf.begin());
      // The left run first among equals.
      size_t i = 0, j = mid, out = lo;
      const size_t left = mid - lo;
      while (i < left && j < hi) v[out++] = less(v[j], buf[i]) ? std::move(v[j++]) : std::move(buf[i++]);
      while (i < left) v[out++] = std::move(buf[i++]);
    }
  } sorter{v, buf, less};
  sorter.run(0, v.size());
}

// Nodes of one size from blocks of their own (anonymous mappings), kept
// on a free list and given back with the pool: the records of a large state
// do not stay in malloc's heap once the task is over.
class LattixNodePool {
 public:
  explicit LattixNodePool(size_t size) : size_(std::max(size, sizeof(void*))) {}
  LattixNodePool(const LattixNodePool&) = delete;
  LattixNodePool& operator=(const LattixNodePool&) = delete;
  void* get() {
    if (free_) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (blocks_.empty() || used_ + size_ > blocks_.back().size()) {
      blocks_.emplace_back(std::max<size_t>(kBlock, size_));
      used_ = 0;
    }
    void* p = blocks_.back().data() + used_;
    used_ += size_;
    return p;
  }
  void put(void* p) {
    *static_cast<void**>(p) = free_;
    free_ = p;
  }
  size_t nodeSize() const { return size_; }

 private:
  static constexpr size_t kBlock = size_t(256) << 10;
  size_t size_;
  std::vector<BigVec<unsigned char>> blocks_;
  size_t used_ = 0;
  void* free_ = nullptr;
};

// An allocator drawing single nodes from a pool of their size (made on the
// first one); anything else from operator new.
template <class T>
struct LattixNodeAlloc {
  using value_type = T;
  // A container moved or swapped takes its pool along.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;
  std::shared_ptr<std::unique_ptr<LattixNodePool>> pool = std::make_shared<std::unique_ptr<LattixNodePool>>();
  LattixNodeAlloc() = default;
  template <class U>
  LattixNodeAlloc(const LattixNodeAlloc<U>& o) : pool(o.pool) {}
  T* allocate(size_t n) {
    if (n == 1) {
      if (!*pool) *pool = std::make_unique<LattixNodePool>(sizeof(T));
      if ((*pool)->nodeSize() == sizeof(T)) return static_cast<T*>((*pool)->get());
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1 && *pool && (*pool)->nodeSize() == sizeof(T)) (*pool)->put(p);
    else ::operator delete(p);
  }
  template <class U>
  bool operator==(const LattixNodeAlloc<U>& o) const { return pool == o.pool; }
  template <class U>
  bool operator!=(const LattixNodeAlloc<U>& o) const { return pool != o.pool; }
};

// Texts held once, side by side in large blocks: a view of one stays valid
// until the arena is cleared.
class LattixArena {
 public:
  std::string_view add(std::string_view s) {
    if (s.size() > kBlock / 8) {
      big_.emplace_back(s);
      return big_.back();
    }
    if (blocks_.empty() || used_ + s.size() > kBlock) {
      blocks_.emplace_back(kBlock);
      used_ = 0;
    }
    char* at = blocks_.back().data() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return std::string_view(at, s.size());
  }
  void clear() {
    std::vector<BigVec<char>>().swap(blocks_);
    std::deque<std::string>().swap(big_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t(64) << 10;
  std::vector<BigVec<char>> blocks_;  // room of their own: given back when cleared
  std::deque<std::string> big_;
  size_t used_ = 0;
};

}  // namespace lattix::detail
