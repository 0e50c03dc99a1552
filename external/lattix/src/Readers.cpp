/*
 * Parses manifest, state or job text and reports whether it was taken, with a text form of what
 * was understood. State and job documents are written back by OwnDoc::writeText, as in a save; a
 * manifest becomes one line per file.
 */
#include "lattix/Readers.h"

#include "Manifest.h"
#include "OwnDoc.h"

namespace lattix {
namespace {

ReadResult readDocument(detail::OwnDoc doc, std::string_view text) {
  ReadResult r;
  r.taken = doc.parse(text);
  if (!r.taken) {
    r.why = std::string("not a readable ") + doc.format + " document";
    return r;
  }
  doc.writeText([&](detail::LattixText& piece) {
    r.written.append(piece.data(), piece.size());
    piece.clear();
  });
  return r;
}

}  // namespace

ReadResult readManifest(std::string_view text) {
  ReadResult r;
  try {
    // A refused manifest throws before taken is set; the catch below turns that into why.
    const detail::Manifest m = detail::parseManifest(text, {"chunk", "staging"});
    r.taken = true;
    for (const auto& d : m.depots)
      for (const auto& f : d.files)
        r.written += f.path + " " + std::to_string(f.size) + " " + f.md5.hex() + " " + std::to_string(f.chunks.size()) +
                     "\n";
  } catch (const detail::Failure& f) {
    r.why = f.msg;
  }
  return r;
}

ReadResult readState(std::string_view text) { return readDocument(detail::OwnDoc::state(), text); }

ReadResult readJob(std::string_view text) { return readDocument(detail::OwnDoc::job(), text); }

}  // namespace lattix
