/*
 * Turns the JSON records under "chunk", and the blob folder's listing, into lists of names or a
 * yes/no answer about a game's folder. Each call reads afresh through the RootedFolder it is given
 * and keeps no results between calls, so two calls can see different states of the folder. A
 * record that cannot be read, or has the wrong shape, adds no names from its content and raises no
 * error, so an empty list does not prove that the folder holds nothing. ChunkGameFiles also
 * compares file contents with the recorded MD5s, while ChunkGameRecorded stops at the records.
 */
#include "Files/ChunkRecords.h"

#include <QByteArray>
#include <QRegularExpression>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/Json.h"
#include "Files/ListedFiles.h"
#include "Md5Text.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/Md5.h"
#include "nrplatform/PathRules.h"

namespace Nerith::Launcher::GameFiles {

namespace {

// Largest engine document read.
constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t(256) << 20;

// A chunk the engine keeps: "<md5>" or "<md5>.tmp".
bool ChunkBlobName(const QString& name) {
  // Only lowercase hex matches, so a blob named in uppercase is left out.
  static const QRegularExpression blob(QStringLiteral("^[0-9a-f]{32}(\\.tmp)?$"));
  return blob.match(name).hasMatch();
}

}  // namespace

bool ChunkSwitchUnderWay(const RootedFolder& root) {
  std::string text;
  if (!root.isOpen() || root.readFile("chunk/lattix-job.json", text, kMaxDocumentBytes) != 0) return false;
  const nlohmann::json value = Common::Json::parseBounded(text, false, text.size());
  // Only the presence of "switch" counts, not its value: a job of this format with "switch" set to
  // null still answers true.
  return nr::platform::JsonFields(value).textIs("format", "lattix-job") && value.contains("switch");
}

QStringList ChunkStateFiles(const RootedFolder& root) {
  QStringList files;
  std::string text;
  if (root.readFile("chunk/lattix-state.json", text, kMaxDocumentBytes) != 0) return files;
  const nlohmann::json value = Common::Json::parseBounded(text, false, text.size());
  if (!value.is_object()) return files;
  const auto listed = value.find("files");
  if (listed == value.end() || !listed->is_object()) return files;
  for (auto it = listed->begin(); it != listed->end(); ++it) {
    const QString name = LayerName(QString::fromStdString(it.key()));
    if (!name.isEmpty()) files << name;
  }
  return files;
}

namespace {

// A chunk engine document's JSON object; null when it cannot be read.
nlohmann::json ChunkDocument(const RootedFolder& root, const char* name) {
  std::string text;
  if (root.readFile(std::string("chunk/") + name, text, kMaxDocumentBytes) != 0) return nlohmann::json();
  nlohmann::json value = Common::Json::parseBounded(text, false, text.size());
  // Arrays, numbers and text that did not parse all become null here, so callers need only test
  // is_object before they use the result.
  return value.is_object() ? value : nlohmann::json();
}

// Whether `name` is the engine's own name in staging for `path`: the MD5 of
// the path, maybe "-<n>", then the suffix.
bool ChunkEngineName(const std::string& path, const std::string& name, const char* suffix) {
  nr::platform::Md5 md5;
  md5.add(path.data(), path.size());
  unsigned char digest[16];
  md5.finish(digest);
  const std::string base = QByteArray(reinterpret_cast<const char*>(digest), 16).toHex().toStdString();
  static const QRegularExpression serial(QStringLiteral("^(-[1-9][0-9]*)?$"));
  const std::string end(suffix);
  // The length test must come first: it keeps the prefix and suffix from overlapping and the
  // subtraction below from wrapping. With ".part" the shortest name is 32 + 5 = 37 characters; one
  // of 39 leaves two for the serial, so "-2" passes and "-0" does not.
  if (name.size() < base.size() + end.size() || name.compare(0, base.size(), base) != 0 ||
      name.compare(name.size() - end.size(), end.size(), end) != 0)
    return false;
  return serial.match(QString::fromStdString(name.substr(base.size(), name.size() - base.size() - end.size()))).hasMatch();
}

}  // namespace

QStringList ChunkGameFiles(const RootedFolder& root) {
  QStringList files;
  for (const char* doc : {"lattix-installed.json", "lattix-state.json"}) {
    const nlohmann::json value = ChunkDocument(root, doc);
    const auto listed = value.is_object() ? value.find("files") : value.end();
    if (!value.is_object() || listed == value.end() || !listed->is_object()) continue;
    for (auto it = listed->begin(); it != listed->end(); ++it) {
      const auto md5 = it->is_object() ? it->find("md5") : it->end();
      // The object test comes first because the iterator from find may only be used when the entry
      // is an object.
      if (!it->is_object() || md5 == it->end() || !md5->is_string() || md5->get_ref<const std::string&>().size() != 32)
        continue;
      const QString name = LayerName(QString::fromStdString(it.key()));
      if (!name.isEmpty() && Md5TextEqual(FileMd5(root, Encoded(name)), QString::fromStdString(md5->get<std::string>())))
        files << name;
    }
    // The first document with a "files" object decides alone, even if that object is empty or none
    // of its files match; the state is then not consulted.
    break;
  }
  return files;
}

bool ChunkGameRecorded(const RootedFolder& root) {
  for (const char* doc : {"lattix-installed.json", "lattix-state.json"}) {
    const nlohmann::json value = ChunkDocument(root, doc);
    const auto listed = value.is_object() ? value.find("files") : value.end();
    // Unlike in ChunkGameFiles, an empty "files" object does not settle it: the loop goes on to
    // the state.
    if (value.is_object() && listed != value.end() && listed->is_object() && !listed->empty()) return true;
  }
  return false;
}

QStringList ChunkEngineFiles(const RootedFolder& root) {
  QStringList files;
  const nlohmann::json job = ChunkDocument(root, "lattix-job.json");
  for (const char* key : {"staged", "backups"}) {
    const auto list = job.is_object() ? job.find(key) : job.end();
    if (!job.is_object() || list == job.end() || !list->is_object()) continue;
    // The key is the game path and the value its name in staging, which must derive from that
    // path: "staged" entries end in ".part", "backups" in ".old". This keeps a damaged job from
    // naming unrelated files there.
    for (auto it = list->begin(); it != list->end(); ++it)
      if (it->is_string() && ChunkEngineName(it.key(), it->get<std::string>(), key[0] == 's' ? ".part" : ".old") &&
          nr::platform::plainPart(it->get<std::string>()))
        files << QStringLiteral("staging/") + Decoded(it->get<std::string>());
  }
  // These names are listed whether or not the files exist: three documents, each plain and with
  // ".bad", make six, and the state's ".tmp" is the seventh.
  for (const char* doc : {"lattix-state.json", "lattix-job.json", "lattix-installed.json"})
    for (const char* end : {"", ".bad"}) files << QStringLiteral("chunk/%1%2").arg(QLatin1String(doc), QLatin1String(end));
  files << QStringLiteral("chunk/lattix-state.json.tmp");
  return files;
}

QStringList ChunkBlobFiles(const RootedFolder& root) {
  QStringList files;
  std::vector<nr::platform::FolderEntry> blobs;
  if (root.list("chunk/blobs", blobs) != 0) return files;
  for (const nr::platform::FolderEntry& e : blobs) {
    const QString name = Decoded(e.name);
    if (e.kind == nr::platform::EntryKind::File && ChunkBlobName(name)) files << QStringLiteral("chunk/blobs/") + name;
  }
  return files;
}

}  // namespace Nerith::Launcher::GameFiles
