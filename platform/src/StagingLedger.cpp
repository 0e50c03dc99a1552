#include "nrplatform/StagingLedger.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include <nlohmann/json.hpp>

#include "nrplatform/BoundedJson.h"
#include "nrplatform/Durable.h"

#include "FolderIdentity.h"

namespace nr::platform {
namespace {

using nlohmann::json;

constexpr char kPrefix[] = "made.";
constexpr std::size_t kHexDigits = 12;  // detail::randomHex
constexpr int kMakeAttempts = 16;
// A ledger of one job: a few lines a folder it made.
constexpr std::uint64_t kMaxLedgerBytes = std::uint64_t(64) << 20;

// What a ledger says of each folder it names.
struct Entry {
  bool made = false;  // else only about to be made
  EntryInfo identity;
};

// Reads a ledger's lines in order; a line that does not read (a torn last
// line) is skipped.
std::map<std::string, Entry> readLedger(const std::string& text) {
  std::map<std::string, Entry> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const json line = parseJsonBounded(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (!line.is_object() || line.size() != 1) continue;
    const auto first = line.begin();
    const std::string& key = first.key();
    const json& value = first.value();
    std::string name;
    EntryInfo id;
    if (key == "making" && detail::folderName(value)) {
      out[value.get<std::string>()] = Entry{};
    } else if (key == "made" && detail::folderOf(value, name, id)) {
      out[name] = Entry{true, id};
    } else if (key == "gone" && detail::folderName(value)) {
      out.erase(value.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<StagingLedger> StagingLedger::create(const RootedFolder& parent, int* error) {
  std::shared_ptr<StagingLedger> ledger(new StagingLedger());
  ledger->m_parent = parent.duplicate();
  int err = ledger->m_parent.isOpen() ? EEXIST : EBADF;
  for (int attempt = 0; attempt < kMakeAttempts && err == EEXIST; ++attempt) {
    ledger->m_name = kPrefix + detail::randomHex();
    err = ledger->m_parent.openFile(ledger->m_name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600, ledger->m_fd);
  }
  if (error) *error = err;
  return err ? nullptr : ledger;
}

StagingLedger::~StagingLedger() {
  if (m_fd >= 0) ::close(m_fd);
}

bool StagingLedger::isLedgerName(std::string_view name) {
  if (name.size() != sizeof kPrefix - 1 + kHexDigits || name.substr(0, sizeof kPrefix - 1) != kPrefix) return false;
  for (const char c : name.substr(sizeof kPrefix - 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int StagingLedger::append(const std::string& line) {
  if (m_fd < 0) return EBADF;
  const std::string text = line + "\n";
  // One write: a kill tears at most this line.
  for (;;) {
    const ssize_t n = ::write(m_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    return std::size_t(n) == text.size() ? 0 : EIO;
  }
}

StagingFolder StagingLedger::make(std::string_view prefix, int* error) {
  return StagingFolder::makeRecorded(m_parent, prefix, shared_from_this(), error);
}

// The folder's name is on disk before it is made, and its identity before
// anything goes into it: a power cut never leaves a folder no ledger names.
int StagingLedger::noteMaking(const std::string& folder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (const int err = append(json{{"making", folder}}.dump())) return err;
  return syncFileData(m_fd);
}

int StagingLedger::noteMade(const std::string& folder, const EntryInfo& identity) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (const int err = append(json{{"made", detail::folderJson(folder, identity)}}.dump())) return err;
  if (const int err = syncFileData(m_fd)) return err;
  m_live.emplace_back(folder, identity);
  return 0;
}

void StagingLedger::noteGone(const std::string& folder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  append(json{{"gone", folder}}.dump());
  for (auto it = m_live.begin(); it != m_live.end(); ++it)
    if (it->first == folder) {
      m_live.erase(it);
      break;
    }
}

void StagingLedger::close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_fd < 0) return;
  ::close(m_fd);
  m_fd = -1;
  // A folder handed on (to a switch, say) and still there keeps the ledger.
  for (const auto& [folder, identity] : m_live) {
    RootedFolder there = m_parent.openFolder(folder);
    if (there.isOpen() && detail::sameFolder(identity, there.identity())) return;
  }
  m_parent.removeFile(m_name);
}

StagingLedger::Swept StagingLedger::sweep(RootedFolder& parent, const std::set<std::string>& keep) {
  Swept out;
  std::vector<FolderEntry> entries;
  if (parent.listRoot(entries) != 0) return out;
  for (const FolderEntry& e : entries) {
    if (e.kind != EntryKind::File || !isLedgerName(e.name)) continue;
    out.ledgers.push_back(e.name);
    std::string text;
    if (const int err = parent.readFile(e.name, text, kMaxLedgerBytes)) {
      out.left.emplace_back(e.name, "the ledger cannot be read: " + RootedFolder::errorText(err));
      continue;
    }
    bool remains = false;
    for (const auto& [name, entry] : readLedger(text)) {
      if (keep.count(name)) {
        remains = true;
        continue;
      }
      int err = 0;
      if (entry.made) {
        err = parent.removeMadeTree(name, entry.identity);
      } else {
        // Killed between its name and the folder: nothing went in yet.
        const EntryKind kind = parent.kind(name);
        err = kind == EntryKind::None ? ENOENT : kind == EntryKind::Folder ? parent.removeEmptyFolder(name) : ESTALE;
      }
      if (err == 0) {
        out.removed.push_back(name);
      } else if (err == ESTALE || err == ELOOP || err == ENOTEMPTY || err == ENOTDIR) {
        // Not the folder made: the name is not ours any more.
        out.left.emplace_back(name, err == ELOOP ? "a link is in its place"
                                    : err == ENOTEMPTY ? "it was never recorded as made and is not empty"
                                                       : "another entry is in its place");
      } else if (err != ENOENT) {
        out.left.emplace_back(name, RootedFolder::errorText(err));
        remains = true;
      }
    }
    if (!remains) parent.removeFile(e.name);
  }
  return out;
}

}  // namespace nr::platform
