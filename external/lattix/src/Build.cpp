/*
 * Packs a source folder into the tree a content server hands out. Each file is cut into pieces of
 * the chosen size, stored under their MD5, and a JSON manifest lists for each depot its files with
 * their chunks. All names are checked before the first write, so a refused name leaves the output
 * as it was. The manifests are written last, after the chunks they name.
 */
#include "lattix/Engine.h"

#include "nrplatform/PathRules.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace lattix {

bool buildContentTree(const BuildOptions& o, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::error_code ec;
  if (!fs::is_directory(o.source, ec)) return fail("no source folder " + o.source);
  // The size is also that of the read buffer below, so it is bounded before anything is allocated.
  if (o.chunk_size <= 0 || o.chunk_size > kMaxChunkSize) return fail("bad chunk size");
  std::map<std::string, std::string> depots = o.depots;
  if (depots.empty()) depots["game"] = "";
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(o.source, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail("cannot walk " + o.source + ": " + ec.message());
    if (it->is_symlink()) return fail("links are not packed: " + it->path().string());
    // Paths are kept relative and with forward slashes, the form the prefix match below and the
    // manifest use. Folders are not listed, so an empty one leaves no trace.
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), o.source).generic_string());
  }
  // The walk's order is unspecified; sorting gives the same files the same order in each manifest.
  std::sort(files.begin(), files.end());
  // Only names the engine takes: each one plain on Windows, no two one file.
  nr::platform::NameKeys names;
  for (const auto& rel : files) {
    const nr::platform::NameFault fault = nr::platform::layerNameFault(rel);
    if (fault != nr::platform::NameFault::None)
      return fail("a name Windows cannot hold (" + std::string(nr::platform::nameFaultText(fault)) + "): " + rel);
    std::string twin;
    if (!names.add(rel, &twin)) return fail("two names of one file on Windows: " + twin + " and " + rel);
  }
  nlohmann::json doc = {{"format", "lattix-manifest"}, {"version", 1}, {"package_id", o.package_id}, {"branch", o.branch},
                        {"build_id", o.build_id}, {"game_version", o.version}, {"depots", nlohmann::json::array()}};
  std::vector<char> buf(static_cast<size_t>(o.chunk_size));
  for (const auto& [field, prefix] : depots) {
    // The guid depends only on package and field, so it stays the same from version to version.
    // The length counts the slash: "ab" and "game" give 2 + 1 + 4 = 7 bytes.
    nlohmann::json depot = {{"matching_field", field}, {"depot_guid", md5Hex((o.package_id + "/" + field).data(), o.package_id.size() + 1 + field.size())},
                            {"version", o.version}, {"files", nlohmann::json::array()}};
    for (const auto& rel : files) {
      // The longest matching prefix owns a file; "" takes the rest.
      std::string owner;
      size_t best = 0;
      bool any = false;
      // The added slash stops a match inside a name: prefix "audio/en" takes "audio/en/a.pck" but
      // not "audio/english/a.pck". Against a depot with prefix "" it wins by length, 8 to 0. Of
      // two equal prefixes the first field in map order wins, as only a longer one replaces it.
      for (const auto& [f, p] : depots)
        if ((p.empty() || rel.compare(0, p.size() + 1, p + "/") == 0) && (!any || p.size() > best)) {
          owner = f;
          best = p.size();
          any = true;
        }
      if (owner != field) continue;
      std::ifstream in(fs::path(o.source) / rel, std::ios::binary);
      nlohmann::json chunks = nlohmann::json::array();
      int64_t offset = 0;
      EVP_MD_CTX* whole = EVP_MD_CTX_new();
      EVP_DigestInit_ex(whole, EVP_md5(), nullptr);
      // The last, short read fails but still delivers bytes, hence the gcount test. With chunks of
      // 1048576 bytes, a file of 2621440 gives two full chunks and one of 524288 at offset
      // 2097152. An empty file gets no chunks, size 0 and the MD5 of no bytes.
      while (in.read(buf.data(), o.chunk_size) || in.gcount() > 0) {
        const auto n = static_cast<size_t>(in.gcount());
        const std::string id = md5Hex(buf.data(), n);
        const fs::path blob = fs::path(o.out) / "chunks" / id.substr(0, 2) / id;
        fs::create_directories(blob.parent_path(), ec);
        // Equal bytes have one id, so a chunk shared by several files, or left by an earlier build
        // in the same output folder, is stored once.
        if (!fs::exists(blob)) {
          std::ofstream out(blob, std::ios::binary);
          out.write(buf.data(), static_cast<std::streamsize>(n));
          if (!out) return fail("cannot write " + blob.string());
        }
        chunks.push_back({{"id", id}, {"offset", offset}, {"size", static_cast<int64_t>(n)}});
        EVP_DigestUpdate(whole, buf.data(), n);
        offset += static_cast<int64_t>(n);
      }
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int dn = 0;
      EVP_DigestFinal_ex(whole, d, &dn);
      EVP_MD_CTX_free(whole);
      std::string hex;
      for (unsigned k = 0; k < dn; ++k) {
        static const char* digits = "0123456789abcdef";
        hex.push_back(digits[d[k] >> 4]);
        hex.push_back(digits[d[k] & 15]);
      }
      depot["files"].push_back({{"path", rel}, {"size", offset}, {"md5", hex}, {"chunks", chunks}});
    }
    doc["depots"].push_back(depot);
  }
  // The latest manifest of the branch, and the same kept by its version: a
  // game whose records are lost tells its files by the version it is.
  const std::string text = doc.dump(1) + "\n";
  for (const std::string& rel : {manifestPath(o.package_id, o.branch, o.password),
                                 manifestOfVersionPath(o.package_id, o.branch, o.password, o.version)}) {
    // A version that is not one plain name has no path of its own; then only the branch's latest
    // manifest is written.
    if (rel.empty()) continue;
    const fs::path manifest = fs::path(o.out) / rel;
    fs::create_directories(manifest.parent_path(), ec);
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("cannot write " + manifest.string());
  }
  return true;
}

}  // namespace lattix
