// The chunk engine's own job document (lattix/Readers.h), checked as
// support/ChunkDocument.h says.
#include "ChunkDocument.h"

NR_FUZZ_TARGET(chunk_job) {
  nr::fuzz::checkChunkDocument(std::string_view(reinterpret_cast<const char*>(data), size), lattix::readJob);
}
