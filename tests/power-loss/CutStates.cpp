/*
 * Replays a recorded log of file operations over a copy of the folder taken before the job, and
 * works out what the disk may hold if power fails at each commit point. TakeBefore has to run
 * ahead of the job, since it notes the live inodes by which the log names files. BuildStates then
 * feeds the records in order to one Replay, taking a snapshot after each commit and dropping
 * repeats. Materialize writes a chosen snapshot to disk and rewrites folder identities inside its
 * JSON records. Links travel through all of this as file content that starts with a marker.
 */
#include "CutStates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace powerloss {

namespace {

// A file that can't be opened yields "", the same as an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat makes a link answer for itself, not for its target. The "dev:ino" text must match the
// log's form exactly, because it is compared as a string.
std::string InodeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Tabs part the fields, and a backslash takes the next character out of that role: the characters
// a\tb give one field holding a real tab. A lone backslash at the end stays as it is. The result
// has at least one field, so r[0] can be read without a check.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      out.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char n = line[++i];
      out.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n;
    } else {
      out.back() += c;
    }
  }
  return out;
}

// A file apart from its names: hard links are several names with one node, so a write or sync
// through one shows in all.
struct Node {
  std::string inode;
  std::string content;
  bool known = false;    // content holds what the file held at the last close or sync
  bool dirty = false;    // written since its last sync
  bool guarded = false;  // its name came over an existing file (or it was truncated in place)
};

struct Entry {
  int node = -1;       // a file
  std::string target;  // a link (node -1)
};

class Replay {
 public:
  Replay(const std::vector<std::vector<std::string>>& records, const std::string& folder, const std::string& after,
         const Before& before, const std::string& blobs)
      : m_records(records), m_folder(folder), m_after(after), m_blobs(blobs) {
    // Links are tested first, because is_directory and is_regular_file look through a link to its
    // target.
    for (const auto& p : fs::recursive_directory_iterator(before.copy)) {
      const std::string rel = p.path().lexically_relative(before.copy).string();
      if (p.is_symlink()) {
        m_names[rel].target = fs::read_symlink(p.path()).string();
      } else if (p.is_directory()) {
        m_folders.insert(rel);
      } else if (p.is_regular_file()) {
        Node n;
        n.content = ReadAll(p.path().string());
        n.known = true;
        m_names[rel].node = Add(n);
      }
    }
    // The copy's files have inodes of their own, so the nodes take the live folder's, by path.
    // Without this, a log record on a file older than the job would find no node.
    for (const auto& [inode, rel] : before.inodes) {
      const auto it = m_names.find(rel);
      if (it != m_names.end() && it->second.node >= 0) {
        m_nodes[it->second.node].inode = inode;
        m_byInode[inode] = it->second.node;
      }
    }
  }

  // Applies record i; true when it is a commit point.
  bool Apply(size_t i) {
    const auto& r = m_records[i];
    const std::string& kind = r[0];
    if (kind == "O" && r.size() >= 4) {
      const std::string rel = Rel(r[3]);
      const std::string& how = r[2];
      // An unnamed file gets a node but no name, so no state shows it until an L record links it
      // in.
      if (how.find('u') != std::string::npos) {
        Node n;
        n.inode = r[1];
        m_byInode[r[1]] = Add(n);
      } else if (how.find('c') != std::string::npos) {
        // Creation starts a new node even if the inode is known, as a file system may reuse the
        // number of a removed file. Names still tied to the old node keep it.
        Node n;
        n.inode = r[1];
        const int id = Add(n);
        m_byInode[r[1]] = id;
        if (!rel.empty()) m_names[rel] = Entry{id, ""};
      } else {
        int id = NodeOf(r[1]);
        // An inode not seen before, opened under a known name, is taken to be that name's file,
        // and later records then find it by inode.
        if (id < 0 && !rel.empty() && m_names.count(rel) && m_names[rel].node >= 0) {
          id = m_names[rel].node;
          m_nodes[id].inode = r[1];
          m_byInode[r[1]] = id;
        }
        if (id >= 0 && how.find('t') != std::string::npos) {
          m_nodes[id].content.clear();
          m_nodes[id].known = false;
          m_nodes[id].dirty = true;
          m_nodes[id].guarded = true;
        }
      }
      return false;
    }
    if (kind == "W" && r.size() >= 3) {
      const int id = NodeOf(r[1]);
      // Only the fact of the write is kept here; the bytes arrive with a later close or sync
      // record that names a blob.
      if (id >= 0) m_nodes[id].dirty = true;
      return false;
    }
    if ((kind == "C" || kind == "S") && r.size() >= 4) {
      const int id = NodeOf(r[1]);
      if (id < 0) return false;
      // "-" stands where the record has no blob, and the content known so far stays.
      if (r[3] != "-") {
        m_nodes[id].content = ReadAll(m_blobs + "/" + r[3]);
        m_nodes[id].known = true;
      }
      // A close updates the content but leaves the file dirty, so a cut may still empty it. Only a
      // sync clears that, and only a sync is a commit point.
      if (kind == "S") m_nodes[id].dirty = false;
      return kind == "S";
    }
    if (kind == "Y") {
      // This covers every node, including those with no name at present.
      for (Node& n : m_nodes) n.dirty = false;
      return true;
    }
    if (kind == "R" && r.size() >= 4) {
      Move(Rel(r[2]), Rel(r[3]));
      return true;
    }
    if (kind == "X" && r.size() >= 4) {
      const std::string a = Rel(r[2]), b = Rel(r[3]), tmp = "\x01swap";
      // Three moves through a spare name, which starts with a control byte to stay clear of real
      // ones. Each move lands on a name just freed and so clears guarded; the loop below sets it
      // again, since in an exchange both files replace an existing one.
      Move(a, tmp);
      Move(b, a);
      Move(tmp, b);
      for (const std::string& p : {a, b})
        if (m_names.count(p) && m_names[p].node >= 0) m_nodes[m_names[p].node].guarded = true;
      return true;
    }
    if (kind == "L" && r.size() >= 4) {
      const std::string to = Rel(r[3]);
      if (to.empty()) return false;
      int id = -1;
      if (r[1] == "i") {
        id = NodeOf(r[2]);
      } else {
        const std::string from = Rel(r[2]);
        if (m_names.count(from)) id = m_names[from].node;
      }
      if (id >= 0) {
        // A link is made only where no file has the name, so there is no older file whose
        // replacement would protect the data.
        m_nodes[id].guarded = false;
        m_names[to] = Entry{id, ""};
      }
      return true;
    }
    if (kind == "U" && r.size() >= 3) {
      const std::string p = Rel(r[2]);
      if (p.empty()) return false;
      if (r[1] == "d") {
        m_folders.erase(p);
        m_folderInodes.erase(p);
      } else {
        // Only the name goes. The node stays for its other names, and because m_names and
        // m_byInode hold positions in m_nodes.
        m_names.erase(p);
      }
      return true;
    }
    if (kind == "M" && r.size() >= 3) {
      const std::string p = Rel(r[2]);
      if (!p.empty()) m_folders.insert(p);
      if (!p.empty() && r[1] != "-") m_folderInodes[p] = r[1];
      // Making a folder is no commit point; it shows up in the next state taken.
      return false;
    }
    if (kind == "K" && r.size() >= 3) {
      const std::string p = Rel(r[2]);
      if (!p.empty()) m_names[p] = Entry{-1, r[1]};
      return true;
    }
    if (kind == "T" && r.size() >= 3) {
      const std::string p = Rel(r[2]);
      if (m_names.count(p) && m_names[p].node >= 0) {
        m_nodes[m_names[p].node].dirty = true;
        m_nodes[m_names[p].node].guarded = true;
      }
      return false;
    }
    return false;
  }

  // Takes the snapshot without changing the replay. For a file written, closed and renamed over
  // "old" with no sync, Ordered gives the new content, as the node is guarded, while Strict gives
  // "". `applied` must equal the number of records applied, since Later searches on from there.
  CutState State(size_t applied, Rules rules) const {
    CutState s;
    s.record = applied;
    s.folders.assign(m_folders.begin(), m_folders.end());
    s.folderInodes = m_folderInodes;
    for (const auto& [path, e] : m_names) {
      if (e.node < 0) {
        s.files[path] = "\x01link:" + e.target;
        continue;
      }
      const Node& n = m_nodes[e.node];
      if (n.dirty && (rules == Rules::Strict || !n.guarded)) {
        s.files[path] = "";
        s.emptied.push_back(path);
      } else {
        s.files[path] = n.known ? n.content : Later(e.node, applied, path);
      }
    }
    return s;
  }

 private:
  // Nodes are handed round by index, not by reference, because push_back may move them all.
  int Add(const Node& n) {
    m_nodes.push_back(n);
    return static_cast<int>(m_nodes.size()) - 1;
  }
  int NodeOf(const std::string& inode) const {
    const auto it = m_byInode.find(inode);
    return it == m_byInode.end() ? -1 : it->second;
  }
  // The path below the folder; "" for one outside it.
  std::string Rel(const std::string& abs) const {
    // The slash test keeps out neighbours with the same beginning: for folder /w/a, /w/a/f gives
    // "f" but /w/ab/f gives "". The length test comes first so that the index stays in range; the
    // folder itself also gives "".
    if (abs.size() <= m_folder.size() + 1 || abs.compare(0, m_folder.size(), m_folder) != 0 ||
        abs[m_folder.size()] != '/')
      return "";
    return abs.substr(m_folder.size() + 1);
  }
  static bool Within(const std::string& p, const std::string& dir) {
    return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
  }
  // A rename of a file or of a folder with all below it.
  void Move(const std::string& from, const std::string& to) {
    if (from.empty() || to.empty()) return;
    if (m_names.count(from)) {
      Entry e = m_names[from];
      const bool over = m_names.count(to) > 0;
      m_names.erase(from);
      m_names[to] = e;
      // Set anew on each rename: a later move to a free name takes the protection away again.
      if (e.node >= 0) m_nodes[e.node].guarded = over;
      return;
    }
    if (!m_folders.count(from)) return;
    // Moved names wait in a map of their own, because the next loop clears everything below the
    // target and would take them too.
    std::map<std::string, Entry> names;
    for (auto it = m_names.begin(); it != m_names.end();) {
      if (Within(it->first, from)) {
        // The rest keeps its leading slash: with "a" renamed to "b", "a/x/f" becomes "b" + "/x/f".
        names[to + it->first.substr(from.size())] = it->second;
        it = m_names.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = m_names.begin(); it != m_names.end();)
      it = Within(it->first, to) ? m_names.erase(it) : std::next(it);
    for (auto& n : names) m_names.insert(n);
    std::set<std::string> folders;
    for (auto it = m_folders.begin(); it != m_folders.end();) {
      if (*it == from || Within(*it, from)) {
        folders.insert(to + it->substr(from.size()));
        it = m_folders.erase(it);
      } else {
        ++it;
      }
    }
    m_folders.insert(folders.begin(), folders.end());
    std::map<std::string, std::string> inodes;
    for (auto it = m_folderInodes.begin(); it != m_folderInodes.end();) {
      if (it->first == from || Within(it->first, from)) {
        inodes[to + it->first.substr(from.size())] = it->second;
        it = m_folderInodes.erase(it);
      } else {
        ++it;
      }
    }
    // Assignment, where insert would keep the inode of a folder that the rename replaced.
    for (auto& i : inodes) m_folderInodes[i.first] = i.second;
  }
  // What a file not yet closed will hold: its next close or sync, or the
  // folder's file at the end.
  std::string Later(int id, size_t from, const std::string& path) const {
    const std::string& inode = m_nodes[id].inode;
    for (size_t i = from; !inode.empty() && i < m_records.size(); ++i) {
      const auto& r = m_records[i];
      // Another creation with this inode means the number now belongs to a different file, whose
      // content must not be used.
      if (r[0] == "O" && r.size() >= 3 && r[1] == inode && r[2].find('c') != std::string::npos) break;
      if ((r[0] == "C" || r[0] == "S") && r.size() >= 4 && r[1] == inode && r[3] != "-")
        return ReadAll(m_blobs + "/" + r[3]);
    }
    return ReadAll(m_after + "/" + path);
  }

  // A reference, so the caller's records must outlive the replay; Later also reads ahead in them,
  // so they must be complete.
  const std::vector<std::vector<std::string>>& m_records;
  std::string m_folder;
  std::string m_after;
  std::string m_blobs;
  std::vector<Node> m_nodes;
  std::map<std::string, int> m_byInode;
  std::map<std::string, Entry> m_names;
  std::set<std::string> m_folders;
  // Filled from M records only; folders that were there before the job have no entry.
  std::map<std::string, std::string> m_folderInodes;
};

struct Identity {
  unsigned long long dev = 0, ino = 0;
  long long bornS = 0;
  unsigned bornNs = 0;
};

// Gives every object {"dev", "ino", ...} of a record naming a folder of the
// job the identity of that folder as written.
bool Remap(nlohmann::json& j, const std::map<std::string, Identity>& ids) {
  bool changed = false;
  if (j.is_object()) {
    if (j.contains("dev") && j.contains("ino") && j["dev"].is_number_unsigned() && j["ino"].is_number_unsigned()) {
      const std::string key = std::to_string(j["dev"].get<unsigned long long>()) + ":" +
                              std::to_string(j["ino"].get<unsigned long long>());
      const auto it = ids.find(key);
      if (it != ids.end()) {
        j["dev"] = it->second.dev;
        j["ino"] = it->second.ino;
        if (j.contains("born_s")) j["born_s"] = it->second.bornS;
        if (j.contains("born_ns")) j["born_ns"] = it->second.bornNs;
        changed = true;
      }
    }
    // |= calls Remap for every member, where || would stop at the first change and leave the rest
    // with old identities.
    for (auto& [k, v] : j.items()) changed |= Remap(v, ids);
  } else if (j.is_array()) {
    for (auto& v : j) changed |= Remap(v, ids);
  }
  return changed;
}

void CarryIdentities(const CutState& state, const std::string& into) {
  // Keyed by the "dev:ino" the folder had in the job, with the identity of the folder just written
  // as the value.
  std::map<std::string, Identity> ids;
  for (const auto& [path, inode] : state.folderInodes) {
    struct statx st;
    if (::statx(AT_FDCWD, (into + "/" + path).c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0) continue;
    Identity id;
    id.dev = ::makedev(st.stx_dev_major, st.stx_dev_minor);
    id.ino = st.stx_ino;
    // Not every file system reports a birth time; without one, both parts stay 0.
    if (st.stx_mask & STATX_BTIME) {
      id.bornS = st.stx_btime.tv_sec;
      id.bornNs = st.stx_btime.tv_nsec;
    }
    ids[inode] = id;
  }
  if (ids.empty()) return;
  for (const auto& [path, content] : state.files) {
    if ((path.find(".nr-package/") == std::string::npos && path.find(".nr-setup/") == std::string::npos) ||
        content.rfind("\x01link:", 0) == 0)
      continue;
    // One JSON document, or one a line.
    nlohmann::json doc = nlohmann::json::parse(content, nullptr, false);
    std::string out;
    if (!doc.is_discarded()) {
      // With no known folder named in it, the file stays byte for byte as Materialize wrote it.
      if (!Remap(doc, ids)) continue;
      out = doc.dump(1);
    } else {
      std::istringstream in(content);
      bool changed = false;
      for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && Remap(j, ids)) {
          changed = true;
          line = j.dump();
        }
        // Lines that don't parse, such as one cut short, are passed on unchanged.
        out += line + "\n";
      }
      if (!changed) continue;
    }
    // Truncating in place keeps the permissions Materialize has already set.
    std::ofstream(into + "/" + path, std::ios::binary | std::ios::trunc) << out;
  }
}

}  // namespace

// The NUL ends each part, as no path can contain one. The record number, its text and the folder
// inodes are left out, so cuts at different records that leave the same names and contents count
// as one state.
std::string StateKey(const CutState& s) {
  std::string k;
  for (const auto& f : s.folders) k += "d" + f + '\0';
  for (const auto& [p, c] : s.files) k += "f" + p + '\0' + std::to_string(std::hash<std::string>()(c)) + '\0';
  return k;
}

Before TakeBefore(const std::string& folder, const std::string& copy) {
  Before b;
  b.copy = copy;
  fs::create_directories(copy);
  // Links are copied as links. The target should be fresh, since without an overwrite option
  // fs::copy throws on a file that is already there.
  fs::copy(folder, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& p : fs::recursive_directory_iterator(folder))
    if (p.is_regular_file() && !p.is_symlink()) b.inodes[InodeOf(p.path())] = p.path().lexically_relative(folder).string();
  return b;
}

std::vector<CutState> BuildStates(const std::string& log, const std::string& folder, const std::string& after,
                                  const Before& before, Rules rules, size_t limit) {
  std::vector<std::vector<std::string>> records;
  std::istringstream in(ReadAll(log));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) records.push_back(Fields(line));
  Replay replay(records, folder, after, before, log + ".blobs");
  std::vector<CutState> states;
  std::set<std::string> seen;
  const auto keep = [&](CutState s, const std::string& what) {
    // The first of several equal states wins, so `what` names the earliest record that leads to
    // it.
    if (!seen.insert(StateKey(s)).second) return;
    s.what = what;
    states.push_back(std::move(s));
  };
  keep(replay.State(0, rules), "the start of the log");
  for (size_t i = 0; i < records.size(); ++i) {
    if (!replay.Apply(i)) continue;
    std::string what;
    for (const auto& f : records[i]) what += (what.empty() ? "" : " ") + f;
    keep(replay.State(i + 1, rules), what);
  }
  // Picks up records after the last commit point, such as a closing write; if they changed
  // nothing, keep drops it.
  keep(replay.State(records.size(), rules), "the end of the log");
  // A limit below 2 returns all states, as 1 would make the divisor below zero.
  if (states.size() <= limit || limit < 2) return states;
  std::vector<CutState> picked;
  // Whole-number steps that hit both ends: 10 states with limit 4 give 0, 3, 6 and 9. With more
  // states than the limit, no index comes twice.
  for (size_t k = 0; k < limit; ++k) picked.push_back(states[k * (states.size() - 1) / (limit - 1)]);
  return picked;
}

void Materialize(const CutState& state, const std::string& into, const std::vector<std::string>& modesFrom) {
  fs::remove_all(into);
  fs::create_directories(into);
  for (const auto& f : state.folders) fs::create_directories(into + "/" + f);
  for (const auto& [path, content] : state.files) {
    const fs::path p = into + "/" + path;
    fs::create_directories(p.parent_path());
    if (content.rfind("\x01link:", 0) == 0) {
      // 6 is the length of the marker: the \x01 byte and "link:".
      fs::create_symlink(content.substr(6), p);
      continue;
    }
    {
      // The inner block closes the stream, so the content is written out before the mode changes
      // and before CarryIdentities rewrites the file.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      out << content;
    }
    for (const std::string& from : modesFrom) {
      std::error_code ec;
      const fs::file_status st = fs::symlink_status(from + "/" + path, ec);
      // A missing file or a link of that name passes the turn to the next folder; if none has it,
      // the file keeps its default mode.
      if (ec || !fs::is_regular_file(st)) continue;
      fs::permissions(p, st.permissions(), ec);
      break;
    }
  }
  // The platform's own folders are private.
  for (const auto& f : state.folders)
    if (fs::path(f).filename() == ".nr-package" || fs::path(f).filename() == ".nr-setup")
      ::chmod((into + "/" + f).c_str(), 0700);
  // Comes last, because it reads the inodes of the folders made above and overwrites files already
  // in place.
  CarryIdentities(state, into);
}

}  // namespace powerloss
