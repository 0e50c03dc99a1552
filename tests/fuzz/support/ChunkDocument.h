#pragma once
// The check of the chunk engine's own documents (lattix/Readers.h), for the
// state's and the job's targets: any text is either set aside with its
// reason or taken, and what is taken is written so that it reads back as
// the same document (no value of it can change what the written text says).
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "lattix/Readers.h"
#include "nrplatform/BoundedJson.h"

namespace nr::fuzz {

inline void checkChunkDocument(std::string_view text, lattix::ReadResult (*read)(std::string_view)) {
  const lattix::ReadResult first = read(text);
  NR_FUZZ_CHECK(first.taken || !first.why.empty(), "a document set aside without its reason");
  if (!first.taken) return;
  NR_FUZZ_CHECK(!nr::platform::parseJsonBounded(first.written).is_discarded(),
                "the written document is not JSON: " + first.written);
  const lattix::ReadResult again = read(first.written);
  NR_FUZZ_CHECK(again.taken, "the written document is set aside: " + again.why + "\n" + first.written);
  NR_FUZZ_CHECK(again.written == first.written,
                "the written document reads otherwise:\n" + first.written + "\n" + again.written);
}

}  // namespace nr::fuzz
