#pragma once
// A map that keeps its entries in insertion order, with names trimmed of
// blanks and lower-cased (ASCII letters only) before every use. No removal.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Nerith::Common {

inline bool isIniSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string trimIniSpace(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isIniSpace(s[b])) ++b;
  while (e > b && isIniSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

template <typename T>
class InsertionOrderedMap {
 public:
  using Entry = std::pair<std::string, T>;

  static std::string normalize(const std::string& name) {
    std::string n = trimIniSpace(name);
    for (char& c : n) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return n;
  }

  // The value of `name`, appended with a default value when absent.
  T& operator[](const std::string& name) {
    std::string n = normalize(name);
    auto it = m_index.find(n);
    if (it != m_index.end()) return m_entries[it->second].second;
    m_index.emplace(n, m_entries.size());
    m_entries.emplace_back(std::move(n), T());
    return m_entries.back().second;
  }

  bool has(const std::string& name) const { return m_index.count(normalize(name)) != 0; }

  // A pointer to the value, or null when absent.
  const T* find(const std::string& name) const {
    auto it = m_index.find(normalize(name));
    return it == m_index.end() ? nullptr : &m_entries[it->second].second;
  }

  T get(const std::string& name) const {
    const T* v = find(name);
    return v ? *v : T();
  }

  const std::vector<Entry>& entries() const { return m_entries; }
  void clear() {
    m_entries.clear();
    m_index.clear();
  }

 private:
  std::vector<Entry> m_entries;
  std::unordered_map<std::string, size_t> m_index;
};

}  // namespace Nerith::Common
