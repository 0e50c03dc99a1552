#pragma once
// Whole-file writes: a reader sees the old file or the new one, never a
// torn one, also after a power cut (written through replaceDurably,
// nrplatform/Durable.h).
#include <string>

namespace nr::platform {

// Writes `data` to a new temporary file beside `path` (mode `mode` less the
// umask) and renames it over `path`. False with `error` (an errno value)
// when it cannot; the temporary file is then removed.
bool writeFileWhole(const std::string& path, const std::string& data, unsigned mode, int& error);

// The same where no entry of that name may be: the temporary file is moved
// in only while nothing is at `path` (EEXIST when something is, also when
// it came after the call began).
bool writeFileNew(const std::string& path, const std::string& data, unsigned mode, int& error);

}  // namespace nr::platform
