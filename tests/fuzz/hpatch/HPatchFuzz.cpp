// Binary-diff patches (external/hpatchz): the first byte picks the form of
// the rest (bit 0) and whether the files are named below a root folder
// (bit 1); the rest is OLD and a second part (split at the part mark).
//   form 0  the second part is the whole patch;
//   form 1  it is the operations: the header (OLD's size and MD5, NEW's as
//           the operations make it) and the final MD5 are put around them,
//           so the operations are what is tried.
// A patch is applied exactly when it is whole and its operations make NEW:
// then OUT holds NEW; otherwise no OUT is written. Either way no temporary
// file is left.
#include <openssl/evp.h>
#include <dirent.h>

#include <optional>
#include <set>
#include <string>

#include "FuzzTarget.h"
#include "hpatch/HPatch.h"

namespace nr::fuzz::hpatch_target {

std::string md5(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

void putLe(std::string& out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

enum class Verdict { Valid, Invalid, Unknown };

// NEW as the operations make it from OLD, by the format's own rules.
Verdict interpret(std::string_view ops, std::string_view old, std::string& out) {
  size_t at = 0;
  auto varint = [&](uint64_t& v, bool& odd) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (at >= ops.size()) return false;
      const uint8_t b = uint8_t(ops[at++]);
      if (i == 9 && (b & 0x7E) != 0) odd = true;  // bits past 64
      v |= uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  };
  for (;;) {
    if (at >= ops.size()) return Verdict::Invalid;
    const uint8_t op = uint8_t(ops[at++]);
    bool odd = false;
    uint64_t a = 0, b = 0;
    if (op == 0x00) return at == ops.size() ? Verdict::Valid : Verdict::Invalid;
    if (op == 0x01) {
      if (!varint(a, odd) || !varint(b, odd)) return Verdict::Invalid;
      if (odd) return Verdict::Unknown;
      if (b == 0 || a > old.size() || b > old.size() - a) return Verdict::Invalid;
      if (out.size() + b > (size_t(16) << 20)) return Verdict::Unknown;
      out.append(old.substr(size_t(a), size_t(b)));
    } else if (op == 0x02) {
      if (!varint(a, odd)) return Verdict::Invalid;
      if (odd) return Verdict::Unknown;
      if (a == 0 || a > ops.size() - at) return Verdict::Invalid;
      out.append(ops.substr(at, size_t(a)));
      at += size_t(a);
    } else {
      return Verdict::Invalid;
    }
  }
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

}  // namespace nr::fuzz::hpatch_target

NR_FUZZ_TARGET(hpatch) {
  using namespace nr::fuzz::hpatch_target;
  if (size == 0) return;
  const bool built = data[0] & 1;
  const bool rooted = data[0] & 2;
  const auto parts = nr::fuzz::splitParts(data + 1, size - 1, 2);
  const std::string_view old = parts[0];
  std::string patch(parts[1]);
  std::optional<std::string> expected;
  if (built) {
    std::string made;
    const Verdict verdict = interpret(parts[1], old, made);
    if (verdict == Verdict::Valid) expected = made;
    if (verdict == Verdict::Unknown) return;
    std::string p = "NRHPATCH";
    putLe(p, 1, 4);
    putLe(p, 0, 4);
    putLe(p, old.size(), 8);
    p += md5(old);
    putLe(p, made.size(), 8);
    p += md5(made);
    p += patch;
    p += md5(p);
    patch = p;
  }
  const std::string dir = nr::fuzz::freshFolder("hpatch");
  nr::fuzz::writeFile(dir + "/old.bin", old);
  nr::fuzz::writeFile(dir + "/file.hdiff", patch);
  nr::hpatch::ApplyOptions options;
  if (rooted) options.root = dir;
  const std::string at = rooted ? std::string() : dir + "/";
  const nr::hpatch::Result result = nr::hpatch::applyPatch(at + "old.bin", at + "file.hdiff", at + "new.bin", options);
  NR_FUZZ_CHECK(result.ok == result.error.empty(), "a result with and without an error: " + result.error);
  if (built) NR_FUZZ_CHECK(result.ok == expected.has_value(), "the patch was judged otherwise: " + result.error);
  if (result.ok) {
    const std::string out = nr::fuzz::readFile(dir + "/new.bin");
    if (expected) NR_FUZZ_CHECK(out == *expected, "the patch made other bytes");
    nr::hpatch::PatchHeader header;
    NR_FUZZ_CHECK(nr::hpatch::parseHeader(reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), header) &&
                      header.newSize == out.size(),
                  "OUT is not the size the patch names");
  } else {
    NR_FUZZ_CHECK(nr::fuzz::fileSize(dir + "/new.bin") < 0, "a failed patch left OUT");
  }
  const std::set<std::string> left = entries(dir);
  std::set<std::string> want{"old.bin", "file.hdiff"};
  if (result.ok) want.insert("new.bin");
  NR_FUZZ_CHECK(left == want, "the patch left other files in the folder");
  NR_FUZZ_CHECK(nr::fuzz::readFile(dir + "/old.bin") == old, "OLD was changed");
}
