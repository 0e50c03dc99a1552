#pragma once
// The engine's readers of bytes it did not make in this run: a manifest
// from the content server, its own state and job documents from chunk_dir.
// The very code a task reads them with, called on bytes alone (fuzz
// targets, tests): each says whether the engine takes the text and, for a
// document, how the engine writes it back.
#include <string>
#include <string_view>

namespace lattix {

struct ReadResult {
  bool taken = false;   // the engine works with it; else it is refused (a manifest) or set aside (a document)
  std::string why;      // why it is not taken
  std::string written;  // a document as the engine writes it back; of a manifest, a line per file
};

// A manifest as a download into a folder with its "chunk" and "staging"
// folders inside reads it; `written` holds "<path> <size> <md5> <chunks>"
// per file.
ReadResult readManifest(std::string_view text);

// The installed state ("lattix-state.json") and the job under way
// ("lattix-job.json").
ReadResult readState(std::string_view text);
ReadResult readJob(std::string_view text);

}  // namespace lattix
