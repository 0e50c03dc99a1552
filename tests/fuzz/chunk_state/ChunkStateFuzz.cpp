// The chunk engine's own state document (lattix/Readers.h): any text is
// either set aside or taken, and what is taken is written so that it reads
// back as the same document (no value of it can change what the written
// text says).
#include <string>

#include "FuzzTarget.h"
#include "lattix/Readers.h"
#include "nrplatform/BoundedJson.h"

NR_FUZZ_TARGET(chunk_state) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const lattix::ReadResult read = lattix::readState(text);
  NR_FUZZ_CHECK(read.taken || !read.why.empty(), "a document set aside without its reason");
  if (!read.taken) return;
  NR_FUZZ_CHECK(!nr::platform::parseJsonBounded(read.written).is_discarded(), "the written document is not JSON: " + read.written);
  const lattix::ReadResult again = lattix::readState(read.written);
  NR_FUZZ_CHECK(again.taken, "the written document is set aside: " + again.why + "\n" + read.written);
  NR_FUZZ_CHECK(again.written == read.written, "the written document reads otherwise:\n" + read.written + "\n" + again.written);
}
