/*
 * Turns an archive tool's text listing into entries and finds the first one that would land or
 * link outside the target folder, or share a file with another entry on Windows.
 * parseArchiveListing comes first; linksWithoutTarget then picks the links listed without a
 * target, linkTargetsFromOutput cuts their targets out of the tool's output, and
 * firstUnsafeArchiveEntry judges entries and targets together. Positions in the entry vector tie
 * these steps together, so it must keep its order between them.
 */
#include "nrplatform/ArchiveEntries.h"

#include "nrplatform/PathRules.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace nr::platform {
namespace {

std::string slashes(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

bool isAbsolute(const std::string& raw) {
  const std::string p = slashes(raw);
  // A drive letter counts even without a slash after it, so "C:x" is absolute too.
  return (!p.empty() && p[0] == '/') || (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])));
}

std::vector<std::string> parts(const std::string& p) {
  std::vector<std::string> out;
  std::istringstream in(slashes(p));
  for (std::string part; std::getline(in, part, '/');)
    if (!part.empty()) out.push_back(part);
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Resolves `path` from the folder `start` (components inside the target);
// false when it is absolute, climbs above the target or goes on through a
// link of the archive.
bool resolvesInside(std::vector<std::string> start, const std::string& path, const std::set<std::string>& links) {
  // From the folder a/b, "../c" resolves to a/c, while "../../../c" finds `start` empty at its
  // third step and fails.
  if (isAbsolute(path)) return false;
  const std::vector<std::string> steps = parts(path);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == ".") continue;
    if (steps[i] == "..") {
      if (start.empty()) return false;
      start.pop_back();
    } else {
      start.push_back(steps[i]);
    }
    // The last step may itself be a link; only going on through one is refused. With a link at
    // a/l, the path "l" from a passes and "l/x" fails.
    if (i + 1 < steps.size() && links.count(join(start, start.size()))) return false;
  }
  return true;
}

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool parseArchiveListing(const std::string& listing, std::vector<ArchiveEntry>& entries) {
  entries.clear();
  std::istringstream in(listing);
  std::string line;
  bool found = false;
  // Keys above the row of dashes describe no entry; a "Path" up there would otherwise begin one.
  while (std::getline(in, line))
    if (trimEnd(line) == "----------") {
      found = true;
      break;
    }
  if (!found) return false;
  ArchiveEntry current;
  bool open = false;
  auto close = [&] {
    if (open) entries.push_back(current);
    current = ArchiveEntry();
    open = false;
  };
  while (std::getline(in, line)) {
    // Only the line end's carriage return goes. Spaces stay, since a file name may end in them.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (trimEnd(line).empty()) {
      close();
      continue;
    }
    std::string key, value;
    const size_t eq = line.find(" = ");
    // The first " = " divides the line, so "Path = a = b" gives the path "a = b".
    if (eq != std::string::npos) {
      key = line.substr(0, eq);
      value = line.substr(eq + 3);
    } else if (line.size() >= 2 && line.compare(line.size() - 2, 2, " =") == 0) {
      key = line.substr(0, line.size() - 2);
    } else {
      continue;
    }
    // A new path also ends the entry before it, even without a blank line between them.
    if (key == "Path") {
      close();
      current.path = value;
      open = true;
    } else if (!open) {
      continue;
    } else if (key == "Size") {
      current.size = std::atoll(value.c_str());
    } else if (key == "Folder") {
      current.folder = value == "+";
    } else if (key == "Attributes" || key == "Mode") {
      // Unix mode text: "A lrwxrwxrwx" in 7z archives, "lrwxrwxrwx" in tar.
      std::istringstream words(value);
      for (std::string w; words >> w;) {
        if (w.size() == 10 && w[0] == 'l') current.symlink = true;
        if (w.size() == 10 && w[0] == 'd') current.folder = true;
      }
      if (key == "Attributes" && !value.empty() && value[0] == 'D') current.folder = true;
    } else if (key == "Symbolic Link" && !value.empty()) {
      current.symlink = true;
      current.linkTarget = value;
    } else if (key == "Hard Link" && !value.empty()) {
      current.hardLink = value;
    }
  }
  // The last entry may have no blank line after it.
  close();
  return true;
}

std::vector<size_t> linksWithoutTarget(const std::vector<ArchiveEntry>& entries) {
  std::vector<size_t> out;
  for (size_t i = 0; i < entries.size(); ++i)
    if (entries[i].symlink && entries[i].linkTarget.empty()) out.push_back(i);
  return out;
}

bool linkTargetsFromOutput(const std::vector<ArchiveEntry>& entries, const std::vector<size_t>& links,
                           const std::string& output, std::map<size_t, std::string>& targets) {
  // The output must be the contents of the named entries, one after the other in listing order.
  // Two links of sizes 3 and 5 take bytes 0 to 2 and 3 to 7, and the output must then be 8 bytes
  // long.
  std::set<std::string> named;
  for (size_t i : links) named.insert(slashes(entries[i].path));
  std::set<size_t> wanted(links.begin(), links.end());
  size_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].folder) continue;
    // Named itself or by a folder of its path.
    const std::string path = slashes(entries[i].path);
    // Entries below a named path are in the output as well. They yield no target, but their sizes
    // must move `at` forward or later targets would be cut at the wrong place.
    bool written = named.count(path) > 0;
    for (size_t slash = path.find('/'); !written && slash != std::string::npos; slash = path.find('/', slash + 1))
      written = named.count(path.substr(0, slash)) > 0;
    if (!written) continue;
    const size_t size = entries[i].size < 0 ? 0 : static_cast<size_t>(entries[i].size);
    // `at` never passes the output's end, so the subtraction cannot wrap.
    if (size > output.size() - at) return false;
    if (wanted.count(i)) targets[i] = output.substr(at, size);
    at += size;
  }
  // Bytes left over mean that sizes and output do not belong together. On false, `targets` may
  // already hold some entries.
  return at == output.size();
}

std::string firstUnsafeArchiveEntry(const std::vector<ArchiveEntry>& entries,
                                    const std::map<size_t, std::string>& linkTargets) {
  std::set<std::string> links;
  std::vector<std::string> names;  // in the layer's form
  std::vector<size_t> places;      // of each name in `entries`
  // All links are gathered before any entry is judged, because an entry may be listed ahead of the
  // link it lies below.
  for (const ArchiveEntry& e : entries)
    if (e.symlink || !e.hardLink.empty()) {
      std::vector<std::string> p;
      for (const auto& part : parts(e.path))
        if (part != ".") p.push_back(part);
      links.insert(join(p, p.size()));
    }
  for (size_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    auto unsafe = [&](const std::string& why) { return e.path + ": " + why; };
    if (isAbsolute(e.path)) return unsafe("absolute path");
    std::vector<std::string> p;
    for (const auto& part : parts(e.path)) {
      if (part == "..") return unsafe("\"..\" leads out of the target folder");
      if (part != ".") p.push_back(part);
    }
    // The loop stops short of the full path, so a link is not taken to lie below itself.
    for (size_t n = 1; n < p.size(); ++n)
      if (links.count(join(p, n))) return unsafe("lies below the link " + join(p, n));
    // A part Windows reads as another file, or a name that is one file
    // there with another entry's.
    NameFault fault = NameFault::None;
    const std::string name = relativeName(e.path, &fault);
    // Text that is not UTF-8 is its reader's to refuse (the layer does).
    if (fault != NameFault::None && fault != NameFault::Empty && fault != NameFault::Encoding)
      return unsafe(nameFaultText(fault));
    if (name.empty()) continue;
    // Skipped entries make the two counts differ, so `places` leads from a name back to its entry.
    names.push_back(name);
    places.push_back(i);
    // A hard link's target is read from the target folder's top, a symbolic link's from the folder
    // the link lies in.
    if (!e.hardLink.empty() && !resolvesInside({}, e.hardLink, links))
      return unsafe("hard link to " + e.hardLink + " leads out");
    if (e.symlink) {
      std::string target = e.linkTarget;
      if (target.empty()) {
        const auto it = linkTargets.find(i);
        if (it != linkTargets.end()) target = it->second;
      }
      if (target.empty()) return unsafe("link without a target");
      // A link a/b/l to "../c" starts at a/b and ends at a/c. The test for an empty `p` keeps
      // end() - 1 from stepping before the beginning.
      std::vector<std::string> parent(p.begin(), p.empty() ? p.end() : p.end() - 1);
      if (!resolvesInside(parent, target, links)) return unsafe("link to " + target + " leads out");
    }
  }
  size_t earlier = 0, later = 0;
  if (firstTwin(names, &earlier, &later))
    return entries[places[later]].path + ": one file on Windows with " + entries[places[earlier]].path;
  return std::string();
}

}  // namespace nr::platform
