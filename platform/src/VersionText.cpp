/*
 * Compares dotted version texts part by part as numbers, padding the shorter with zeros, so "1.2"
 * equals "1.2.0".
 */
#include "nrplatform/VersionText.h"

#include <climits>
#include <sstream>
#include <vector>

namespace nr::platform {
namespace {

std::vector<std::string> partsOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string p; std::getline(in, p, '.');)
    if (!p.empty()) out.push_back(p);
  return out;
}

bool toPart(const std::string& text, int& out) {
  if (text.empty()) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v cannot overflow however long the text is.
    if (v > INT_MAX) return false;
  }
  out = int(v);
  return true;
}

}  // namespace

// Returns 1 when second is newer and -1 when first is: "1.9" against "1.10" gives 1. One empty
// text yields 2 or -2; a part that is not a number also yields -2, unless an earlier part has
// decided.
int compareVersionTexts(const std::string& first, const std::string& second) {
  if (first == second) return 0;
  if (second.empty()) return -2;
  if (first.empty()) return 2;
  std::vector<std::string> a = partsOf(first), b = partsOf(second);
  while (a.size() < b.size()) a.push_back("0");
  while (b.size() < a.size()) b.push_back("0");
  for (size_t i = 0; i < a.size(); ++i) {
    int x = 0, y = 0;
    if (!toPart(a[i], x) || !toPart(b[i], y)) return -2;
    if (x < y) return 1;
    if (x > y) return -1;
  }
  return 0;
}

}  // namespace nr::platform
