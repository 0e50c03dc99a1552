#pragma once
// An INI file bound to one path. Sections and keys are kept in memory in the
// order first seen; names are trimmed and lower-cased (ASCII only). get, set,
// hasKey and hasSection work on memory; read replaces memory with the file;
// write merges memory into the file as it is on disk at that moment, keeping
// comments, blank lines, order and the text of every unchanged line.
// One object is used by one thread at a time. Test hook: with
// NR_INI_FAIL_WRITE=<file name> set, writes of files of that name fail as on
// a full disk (ENOSPC).
#include "Common/CommonExport.h"

#include <filesystem>
#include <memory>
#include <string>

namespace Nerith::Common {

class NR_COMMON_EXPORT InIFile {
 public:
  // Binds the path and reads the file; a missing or unreadable file gives
  // an empty table.
  explicit InIFile(const std::filesystem::path& path);
  ~InIFile();
  InIFile(const InIFile&) = delete;
  InIFile& operator=(const InIFile&) = delete;

  // Replaces memory with the file's content. False (and an empty table) when
  // the path is empty or the file cannot be read.
  bool read();
  // Stores memory into the file: through a temporary file beside it that is
  // synced and renamed over it, so the file is either the old or the whole new
  // content. False when the path is empty, the file exists but cannot be read,
  // or the new content cannot be written in full; errno then holds the
  // reason. Throws
  // std::filesystem::filesystem_error ("exists") when the file's status cannot
  // be read for a reason other than its absence.
  bool write();

  // The same on text, for a caller that reads and writes the file itself:
  // load replaces memory with the text's content; save gives the file's new
  // text, memory merged into `onDisk` as write does (nullptr: no file yet).
  void load(const std::string& text);
  std::string save(const std::string* onDisk) const;

  // The stored value, or "" when the section or the key is absent.
  std::string get(const std::string& section, const std::string& key) const;
  // Sets the value in memory, adding the section and the key when absent.
  // Refuses (false, an ERROR line, memory unchanged) what the file could not
  // hold so that it reads back the same: CR, LF or NUL anywhere, ";" in the
  // section, "=" in the key, a key that starts with ";" or "[" or ends with
  // a backslash.
  bool set(const std::string& section, const std::string& key, const std::string& value);
  bool hasKey(const std::string& section, const std::string& key) const;
  bool hasSection(const std::string& section) const;

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace Nerith::Common
