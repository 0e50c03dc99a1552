// The chunk engine's own state document (lattix/Readers.h), checked as
// support/ChunkDocument.h says.
#include "ChunkDocument.h"

NR_FUZZ_TARGET(chunk_state) {
  nr::fuzz::checkChunkDocument(std::string_view(reinterpret_cast<const char*>(data), size), lattix::readState);
}
