#include "OwnDoc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace lattix::detail {

void appendJsonText(LattixText& out, std::string_view s) {
  bool plain = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (!plain) {
    appendText(out, json(std::string(s)).dump());
    return;
  }
  out += '"';
  out.append(s.data(), s.size());
  out += '"';
}

void OwnDoc::writeText(const Spill& spill) {
  doc["format"] = format;
  doc["version"] = 1;
  LattixText out;
  auto some = [&](LattixText& o) {
    if (o.size() >= kSpillAt) spill(o, false);
  };
  std::vector<Splice> parts;
  if (compactFiles) {
    parts.push_back({&doc, "files", [&](LattixText& o) { writeFiles(o, some); }});
  } else {
    if (stagedPresent) parts.push_back({&doc, "staged", [&](LattixText& o) { staged.writeTo(o, some); }});
    if (backupsPresent) parts.push_back({&doc, "backups", [&](LattixText& o) { backups.writeTo(o, some); }});
    auto sw = doc.find("switch");
    if (movesHeld && sw != doc.end() && sw->is_object())
      parts.push_back({&*sw, "moves", [&](LattixText& o) { writeMoves(o, some); }});
  }
  dumpWith(parts, out);
  spill(out, true);
}

void OwnDoc::dumpWith(std::vector<Splice>& parts, LattixText& out) {
  std::vector<std::string> quoted;
  for (auto& p : parts) {
    const std::string marker = std::string("\x01lattix-") + p.key + "\x01";
    (*p.parent)[p.key] = marker;
    quoted.push_back(json(marker).dump());
  }
  std::string dumped = doc.dump(1);
  for (auto& p : parts) p.parent->erase(p.key);
  std::vector<std::pair<size_t, size_t>> at;  // place in `dumped`, part
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t pos = dumped.find(quoted[i]);
    if (pos != std::string::npos) at.emplace_back(pos, i);
  }
  std::sort(at.begin(), at.end());
  size_t from = 0;
  for (const auto& [pos, i] : at) {
    out.append(dumped.data() + from, pos - from);
    parts[i].write(out);
    from = pos + quoted[i].size();
  }
  out.append(dumped.data() + from, dumped.size() - from);
}

void OwnDoc::save(RootedFolder& chunk) {
  static std::atomic<unsigned> serial{0};
  const EntryKind kind = chunk.kind(name);
  int err = kind == EntryKind::Link ? ELOOP : kind == EntryKind::Folder ? EISDIR : kind == EntryKind::Other ? EINVAL : 0;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; !err && fd < 0 && attempt < 16; ++attempt) {
    tmp = "." + std::string(name) + ".nrtmp." + std::to_string(::getpid()) + ".l" + std::to_string(serial++);
    err = chunk.openFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644, fd);
    if (err == EEXIST) err = 0;
  }
  if (!err && fd < 0) err = EEXIST;
  if (!err) {
    try {
      writeText([&](LattixText& piece, bool) {
        size_t off = 0;
        while (!err && off < piece.size()) {
          const ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) err = w < 0 ? errno : EIO;
          else off += static_cast<size_t>(w);
        }
        piece.clear();
      });
    } catch (...) {
      ::close(fd);
      chunk.removeFile(tmp);
      throw;
    }
    if (::close(fd) != 0 && !err) err = errno;
    if (!err) err = chunk.rename(tmp, name, true);
    if (err) chunk.removeFile(tmp);
  }
  if (err) failWith(WriteError, "cannot write " + chunk.describe(name) + ": " + errorText(err));
}

}  // namespace lattix::detail
