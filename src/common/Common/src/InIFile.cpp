/*
 * Reads INI text into an ordered table of sections and writes the table back while keeping the
 * layout of the file. Text passes through splitLines(), classify() and parse(); set() then changes
 * only the table in memory. write() reads the file afresh and lets merge() lay the table over its
 * lines, so comments, spacing and order survive, and then replaces the file as a whole. The table
 * decides what stays: sections and keys it lacks are dropped from the file. Names are compared
 * trimmed and in lower case, as InsertionOrderedMap does it.
 */
#include "Common/InIFile.h"

#include "Common/Logger.h"
#include "InsertionOrderedMap.h"
#include "nrplatform/Durable.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace Nerith::Common {
namespace {

namespace fs = std::filesystem;

using Section = InsertionOrderedMap<std::string>;
using Table = InsertionOrderedMap<Section>;

// Other is a line that is neither blank, comment nor header and has no separating "="; parse()
// drops it, so it is gone after the next write.
enum class LineKind { Blank, Comment, Header, Entry, Other };

struct Line {
  std::string raw;  // as in the file, without CR and NUL bytes
  LineKind kind = LineKind::Other;
  std::string name;  // section name or key
  std::string value;
  size_t separator = 0;  // position of the key's "=" in raw
};

const char kBom[] = "\xEF\xBB\xBF";

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readBytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A failed read discards what was read so far, so that write() never merges over half a file.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Splits file bytes into lines; reports whether they began with a BOM.
std::vector<std::string> splitLines(const std::string& data, bool& bom) {
  std::vector<std::string> lines;
  bom = data.size() >= 3 && data.compare(0, 3, kBom) == 0;
  // Empty data gives no lines, while "a\n" gives two, "a" and "". That last empty line is what
  // makes joinCrlf() put the final line break back.
  if (data.empty()) return lines;
  std::string cur;
  for (size_t i = bom ? 3 : 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\n') {
      lines.push_back(std::move(cur));
      // Only LF ends a line. CR is dropped wherever it stands, so CRLF and LF files give the same
      // lines, and a lone CR joins its neighbours.
      cur.clear();
    } else if (c != '\r' && c != '\0') {
      cur += c;
    }
  }
  lines.push_back(std::move(cur));
  return lines;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text; otherwise turning "=" into "\=" would find its
  // own "=" again and never end.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Sorts one line by its first non-blank character and, for an entry, splits it at the first "="
// that has no backslash before it. A ";" later in an entry belongs to the value: "a=1 ; x" has the
// value "1 ; x".
Line classify(const std::string& raw) {
  Line l;
  l.raw = raw;
  size_t lead = 0;
  while (lead < raw.size() && isIniSpace(raw[lead])) ++lead;
  std::string line = trimIniSpace(raw);
  if (line.empty()) {
    l.kind = LineKind::Blank;
    return l;
  }
  if (line[0] == ';') {
    l.kind = LineKind::Comment;
    return l;
  }
  if (line[0] == '[') {
    // A comment behind the header is cut before the last "]" is looked for, so "[a] ; see [b]"
    // names "a". In "[a;b]" the cut takes the "]" too, and the line is no header.
    size_t semi = line.find(';');
    if (semi != std::string::npos) line.erase(semi);
    size_t close = line.rfind(']');
    if (close != std::string::npos) {
      l.kind = LineKind::Header;
      l.name = trimIniSpace(line.substr(1, close - 1));
      return l;
    }
  }
  std::string masked = line;
  // The mask is as long as what it hides, so positions in masked also hold in line. For "a\=b=c"
  // the mask is "a  b=c", the separator is at 4, the key becomes "a=b" and the value "c".
  replaceAll(masked, "\\=", "  ");
  size_t eq = masked.find('=');
  if (eq == std::string::npos) {
    l.kind = LineKind::Other;
    return l;
  }
  l.kind = LineKind::Entry;
  l.name = trimIniSpace(line.substr(0, eq));
  replaceAll(l.name, "\\=", "=");
  l.value = trimIniSpace(line.substr(eq + 1));
  // Blanks trimmed from the front are added back, because merge() cuts the raw line at this
  // position.
  l.separator = lead + eq;
  return l;
}

// Parses lines into a table; keeps the lines a merge works on when `kept`
// is given (all but Other lines and entries before the first header).
void parse(const std::vector<std::string>& lines, Table& table, std::vector<Line>* kept) {
  Section* current = nullptr;
  for (const std::string& raw : lines) {
    Line l = classify(raw);
    switch (l.kind) {
      case LineKind::Header:
        // The pointer goes into a vector that may move when a section is added, but it is set anew
        // at each header, the only place where sections are added. A repeated header goes on
        // filling the same section.
        current = &table[l.name];
        break;
      case LineKind::Entry:
        // Skips the push below as well, so entries before the first header are neither stored nor
        // kept.
        if (!current) continue;
        (*current)[l.name] = l.value;
        break;
      case LineKind::Other:
        continue;
      default:
        break;
    }
    if (kept) kept->push_back(std::move(l));
  }
}

// Undone by classify(): the key "a=b" is written as "a\=b=" and the value.
std::string keyLine(const std::string& key, const std::string& value) {
  std::string k = key;
  replaceAll(k, "=", "\\=");
  return k + "=" + trimIniSpace(value);
}

std::string headerLine(const std::string& name) { return "[" + name + "]"; }

// Puts breaks between lines only; a final break comes from an empty last line.
std::string joinCrlf(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// The merged output lines of `memory` over the kept lines of the file.
std::vector<std::string> merge(const Table& memory, const Table& onDisk, const std::vector<Line>& kept) {
  std::vector<std::string> out;
  std::string current;
  bool copying = false, skipping = false, dropNextEmpty = false;
  // An index just past the last header or key line copied, not an iterator, since out grows and
  // moves.
  size_t lastKeyLine = 0;

  // Puts keys that are in memory but not on disk behind the section's last key, ahead of any blank
  // lines or comments that close it. Does nothing for a section missing on either side.
  auto flushNewKeys = [&] {
    const Section* mem = memory.find(current);
    const Section* disk = onDisk.find(current);
    if (!mem || !disk) return;
    std::vector<std::string> added;
    for (const auto& [key, value] : mem->entries()) {
      if (!disk->has(key)) added.push_back(keyLine(key, value));
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(lastKeyLine), added.begin(), added.end());
  };

  for (const Line& l : kept) {
    if (l.kind == LineKind::Header) {
      // The section before this header ends here, so its new keys must go in before current
      // changes.
      if (copying) {
        flushNewKeys();
        copying = false;
      }
      current = l.name;
      if (memory.has(current)) {
        copying = true;
        skipping = false;
        dropNextEmpty = false;
        out.push_back(l.raw);
        lastKeyLine = out.size();
      } else {
        // The table lacks this section: its header, its entries and the first empty line after the
        // header go, but its comments are still copied.
        skipping = true;
        dropNextEmpty = true;
      }
    } else if (l.kind == LineKind::Entry) {
      if (skipping) continue;
      const Section* mem = memory.find(current);
      const std::string* stored = mem ? mem->find(l.name) : nullptr;
      // A key the table lacks is dropped, even one another program added to the file after read().
      if (!stored) continue;
      // An unchanged entry is copied as it stood. The comparison is with this line's own value, so
      // of "a=1" and "a=2" in one section the first becomes "a=2" too, the later one having won in
      // parse().
      if (*stored == l.value) {
        out.push_back(l.raw);
      } else {
        // Keeps all up to the old value: in "  key =  old" the separator is at 6 and the value
        // starts at 9, so only "old" is replaced.
        size_t valueStart = l.separator + 1;
        while (valueStart < l.raw.size() && isIniSpace(l.raw[valueStart])) ++valueStart;
        out.push_back(l.raw.substr(0, valueStart) + trimIniSpace(*stored));
      }
      lastKeyLine = out.size();
    } else {
      if (dropNextEmpty && l.raw.empty()) {
        dropNextEmpty = false;
        continue;
      }
      out.push_back(l.raw);
    }
  }
  // No header follows the last section, so its new keys are added here.
  flushNewKeys();

  // Sections new to the file go to the end, in the order they were added to the table.
  for (const auto& [name, section] : memory.entries()) {
    if (onDisk.has(name)) continue;
    out.push_back(headerLine(name));
    for (const auto& [key, value] : section.entries()) out.push_back(keyLine(key, value));
  }
  return out;
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on with the rest.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;  // a write that takes nothing: no room
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Test hook: NR_INI_FAIL_WRITE=<file name> makes the writes of files of
// that name fail as on a full disk; read at each write.
bool writeFaultFor(const fs::path& target) {
  const char* name = std::getenv("NR_INI_FAIL_WRITE");
  if (!name || !*name || target.filename() != name) return false;
  errno = ENOSPC;
  return true;
}

// Replaces `target` with `data` durably (nr::platform::replaceDurably).
// `existing` is the status of the file being replaced, if any: its mode and
// owner are carried over. A failure leaves its reason in errno.
bool replaceFile(const fs::path& target, const std::string& data, const struct stat* existing) {
  nr::platform::DurableOptions options;
  options.temporaryName = [](std::string_view leaf, unsigned serial) {
    // The process id keeps two processes that write the same file from choosing the same temporary
    // name.
    return "." + std::string(leaf) + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial);
  };
  const int err = nr::platform::replaceDurably(
      target.string(),
      [&](int fd) {
        if (existing) {
          // The owner is set before the mode, as a change of owner can clear the set-user-ID and
          // set-group-ID bits that fchmod() then restores.
          if (::fchown(fd, existing->st_uid, existing->st_gid) != 0) {
            // Not permitted for other users' files; the file becomes ours.
          }
          if (::fchmod(fd, existing->st_mode & 07777) != 0) return errno;
        }
        // The result must not be 0 on failure, since 0 reports success; EIO stands in when errno
        // is unset.
        if (writeFaultFor(target) || !writeAll(fd, data)) return errno ? errno : EIO;
        return 0;
      },
      existing ? 0600 : 0666, options);
  errno = err;
  return err == 0;
}

// Why a section, key or value cannot be written so that it reads back the
// same, or null when it can. Names are checked as stored (trimmed).
const char* unwritable(const std::string& section, const std::string& key, const std::string& value) {
  // The length is given because the string holds a NUL, at which a plain literal would end.
  static const std::string kBreaks("\r\n\0", 3);
  if (section.find_first_of(kBreaks) != std::string::npos || key.find_first_of(kBreaks) != std::string::npos ||
      value.find_first_of(kBreaks) != std::string::npos)
    return "holds CR, LF or NUL";
  const std::string name = Section::normalize(key);
  // classify() cuts a header at ";", so such a section would not be found again.
  if (Section::normalize(section).find(';') != std::string::npos) return "section holds \";\"";
  if (name.find('=') != std::string::npos) return "key holds \"=\"";
  // A leading ";" would read back as a comment, and a leading "[" as a header once the line also
  // holds a "]".
  if (!name.empty() && (name.front() == ';' || name.front() == '[')) return "key starts with \";\" or \"[\"";
  // The key "a\" with the value "v" would be written "a\=v", where the "=" counts as escaped and
  // the entry is lost.
  if (!name.empty() && name.back() == '\\') return "key ends with \"\\\"";
  return nullptr;
}

}  // namespace

struct InIFile::State {
  fs::path filePath;
  Table sections;
};

// The result of read() is not passed on: with a missing or unreadable file the object starts with
// no sections.
InIFile::InIFile(const std::filesystem::path& path) : m_state(std::make_unique<State>()) {
  m_state->filePath = path;
  read();
}

InIFile::~InIFile() = default;

bool InIFile::read() {
  // Cleared before the file is tried, so values set but not written are lost even when the read
  // fails.
  m_state->sections.clear();
  if (m_state->filePath.empty()) return false;
  std::optional<std::string> data = readBytes(m_state->filePath);
  if (!data) return false;
  bool bom = false;
  parse(splitLines(*data, bom), m_state->sections, nullptr);
  return true;
}

bool InIFile::write() {
  const fs::path& path = m_state->filePath;
  if (path.empty()) return false;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    // These errors count as "no such file yet", and the table alone is written; any other, such as
    // a directory that may not be searched, throws instead of returning false.
    if (err != ENOENT && err != ENOTDIR && err != ENAMETOOLONG) {
      throw fs::filesystem_error("exists", path, std::error_code(err, std::generic_category()));
    }
    return replaceFile(path, save(nullptr), nullptr);
  }

  // Replace the file a link points to, not the link.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }

  std::optional<std::string> data = readBytes(path);
  // A file that exists but cannot be read is left alone, since without its lines there is nothing
  // to merge with.
  if (!data) return false;
  return replaceFile(target, save(&*data), &st);
}

void InIFile::load(const std::string& text) {
  m_state->sections.clear();
  bool bom = false;
  parse(splitLines(text, bom), m_state->sections, nullptr);
}

std::string InIFile::save(const std::string* onDisk) const {
  // Without file content the table is written plainly, sections one after another with no blank
  // line between them and no final break.
  if (!onDisk) {
    std::vector<std::string> lines;
    for (const auto& [name, section] : m_state->sections.entries()) {
      std::string block = headerLine(name);
      if (!section.entries().empty()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : section.entries()) keys.push_back(keyLine(key, value));
        block += "\r\n" + joinCrlf(keys);
      }
      lines.push_back(std::move(block));
    }
    return joinCrlf(lines);
  }
  bool bom = false;
  Table disk;
  std::vector<Line> kept;
  parse(splitLines(*onDisk, bom), disk, &kept);
  return (bom ? std::string(kBom) : std::string()) + joinCrlf(merge(m_state->sections, disk, kept));
}

// Gives an empty string for a missing key as for an empty value; hasKey() tells them apart.
std::string InIFile::get(const std::string& section, const std::string& key) const {
  const Section* s = m_state->sections.find(section);
  return s ? s->get(key) : std::string();
}

bool InIFile::set(const std::string& section, const std::string& key, const std::string& value) {
  // Checked before the table is touched, because the lookup below creates a missing section and
  // the table has no removal.
  if (const char* why = unwritable(section, key, value)) {
    NR_LOG_ERROR << "Refused to set a key that would not read back: " << why << ", section=" << section
                 << ", key=" << key;
    return false;
  }
  // Stored as given; blanks around the value are trimmed only when it is written.
  m_state->sections[section][key] = value;
  return true;
}

bool InIFile::hasKey(const std::string& section, const std::string& key) const {
  const Section* s = m_state->sections.find(section);
  return s && s->has(key);
}

bool InIFile::hasSection(const std::string& section) const { return m_state->sections.has(section); }

}  // namespace Nerith::Common
