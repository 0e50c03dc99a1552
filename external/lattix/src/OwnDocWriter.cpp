/*
 * Turns a document back into JSON text and saves it. writeText sets the format and version in doc,
 * then merges in the parts kept outside it (file, staged and backup records, moves), each written
 * by a callback at the place of its key. save runs writeText into a temporary file that a rename
 * puts under the document's name, and notes the stamp of what was written. With keepForm set,
 * keepWritten then keeps the document's state for its folder.
 */
#include "OwnDoc.h"

#include "Fault.h"
#include "StateKeep.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace lattix::detail {

namespace {

// A held part of a document: written by `write` in the place of its key.
struct HeldPart {
  std::string_view key;
  std::function<void(JsonWriter&)> write;
};

// An object: its own keys and the held parts merged in key order (a held
// part stands for a key of the same name).
void writeMerged(JsonWriter& w, const json& obj, std::vector<HeldPart> held) {
  std::sort(held.begin(), held.end(), [](const HeldPart& a, const HeldPart& b) { return a.key < b.key; });
  w.beginObject();
  auto h = held.begin();
  // Writes the held parts up to and including key k, or all that are left when k is null. h only
  // moves forward, so no part goes out twice. With own keys "format" and "version", a held "files"
  // is written ahead of "format".
  auto writeHeldBefore = [&](const std::string* k) {
    for (; h != held.end() && (!k || h->key <= *k); ++h) {
      w.key(h->key);
      h->write(w);
    }
  };
  if (obj.is_object())
    for (const auto& item : obj.items()) {
      const std::string& k = item.key();
      const bool replaced = std::any_of(held.begin(), held.end(), [&](const HeldPart& p) { return p.key == k; });
      writeHeldBefore(&k);
      // The held part of this name went out just above, as <= takes an equal key too; the own
      // value would repeat the key.
      if (replaced) continue;
      w.key(k);
      w.value(item.value());
    }
  writeHeldBefore(nullptr);
  w.endObject();
}

}  // namespace

void LattixStateFile::writeTo(JsonWriter& w) const {
  if (!other.is_null()) {
    // The fields that are set replace those of the same name in a copy of other, so its remaining
    // members survive the write.
    json whole = other.value();
    if (hasMd5) whole["md5"] = md5Text();
    if (hasSize) whole["size"] = size;
    if (built.ok && !builtTaken) whole["built"] = built.text();
    w.value(whole);
    return;
  }
  w.beginObject();
  if (built.ok && !builtTaken) {
    w.key("built");
    w.string(built.text());
  }
  if (hasMd5) {
    w.key("md5");
    w.string(md5Text());
  }
  if (hasSize) {
    w.key("size");
    w.integer(size);
  }
  w.endObject();
}

void OwnDoc::writeText(const JsonWriter::Sink& sink) {
  doc["format"] = format;
  doc["version"] = version();
  JsonWriter w(sink, kSpillAt);
  std::vector<HeldPart> held;
  if (compactFiles) {
    held.push_back({"files", [&](JsonWriter& o) {
                      o.beginObject();
                      for (const auto& [path, rec] : files) {
                        o.key(path);
                        rec.writeTo(o);
                      }
                      o.endObject();
                    }});
  } else {
    if (stagedPresent) held.push_back({"staged", [&](JsonWriter& o) { staged.writeTo(o); }});
    if (backupsPresent) held.push_back({"backups", [&](JsonWriter& o) { backups.writeTo(o); }});
    // The held moves go only into a switch that is an object in doc, in place of its own "moves".
    // The callback keeps a pointer into doc, so doc must not change until writeMerged returns.
    const auto sw = doc.find("switch");
    if (movesHeld && sw != doc.end() && sw->is_object())
      held.push_back({"switch", [this, planned = &*sw](JsonWriter& o) {
                        writeMerged(o, *planned, {{"moves", [this](JsonWriter& m) {
                                                m.beginArray();
                                                for (const LattixMove& mv : moves) mv.writeTo(m);
                                                m.endArray();
                                              }}});
                      }});
  }
  writeMerged(w, doc, std::move(held));
  w.finish();
}

void OwnDoc::save(RootedFolder& chunk) {
  nr::platform::DurableOptions options;
  options.temporaryName = [](std::string_view leaf, unsigned serial) {
    return "." + std::string(leaf) + ".nrtmp." + std::to_string(::getpid()) + ".l" + std::to_string(serial);
  };
  LattixStamp written;
  const int err = chunk.writeFileWith(
      name, 0644,
      [&](int fd) {
        int err = 0;
        writeText([&](LattixText& piece) {
          size_t off = 0;
          // A write may take only part of the piece, so off advances by what was taken. The first
          // error stays in err, and later pieces are dropped unwritten.
          while (!err && off < piece.size()) {
            const ssize_t w = ::write(fd, piece.data() + off, piece.size() - off);
            if (w < 0 && errno == EINTR) continue;
            // A write of nothing sets no errno; without EIO here the loop would not end.
            if (w <= 0) err = w < 0 ? errno : EIO;
            else off += static_cast<size_t>(w);
          }
          piece.clear();
        });
        if (!err) faultPoint("doc-write");
        if (!err) written = rawStampOfFd(fd);
        return err;
      },
      options);
  if (err) failWith(WriteError, "cannot write " + chunk.describe(name) + ": " + errorText(err));
  lastWritten = written;
  if (keepForm) keepWritten(chunk, written);
}

void OwnDoc::keepWritten(RootedFolder& chunk, const LattixStamp& written) {
  const EntryInfo folder = chunk.identity();
  // The file under the name must be the one written (the rename gave it
  // another change time, nothing else): kept with its identity in place,
  // once a change from now on would give it another.
  const LattixStamp placed = fileStamp(chunk, name);
  if (!written.ok || !placed.ok || placed.dev != written.dev || placed.ino != written.ino || placed.size != written.size ||
      placed.mtimeS != written.mtimeS || placed.mtimeNs != written.mtimeNs) {
    forgetState(folder);
    return;
  }
  waitPastChangeTime(placed.changed());
  // Kept with placed, not written: later stamps of this file carry the change time the rename gave
  // it.
  keepState(folder, placed, *this);
}

}  // namespace lattix::detail
