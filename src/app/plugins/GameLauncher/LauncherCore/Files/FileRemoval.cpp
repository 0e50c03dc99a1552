/*
 * Deletes named files below an open folder, tidies away the folders this empties, and can then
 * list what is still there. Each name is normalised by LayerName and encoded before the
 * RootedFolder sees it, and the listing decodes names the same way back. The removal has two
 * stages: folders are tried while the names are worked through, then again in a final
 * deepest-first pass. A name that fails is skipped without a report, so a caller learns the
 * outcome from Remaining.
 */
#include "Files/FileRemoval.h"

#include <algorithm>
#include <string>
#include <vector>

#include "nrplatform/PathRules.h"

namespace Nerith::Launcher::GameFiles {
namespace {

using nr::platform::EntryKind;
using nr::platform::FolderEntry;

constexpr int kMaxWalkDepth = 256;

int PartCount(const QString& name) { return name.count(QLatin1Char('/')) + 1; }

void Walk(const RootedFolder& root, const std::string& folder, int depth, QStringList& out) {
  std::vector<FolderEntry> entries;
  const int err = folder.empty() ? root.listRoot(entries) : root.list(folder, entries);
  if (err) return;
  for (const FolderEntry& e : entries) {
    const std::string name = folder.empty() ? e.name : folder + "/" + e.name;
    if (e.kind == EntryKind::Folder && nr::platform::plainPart(e.name)) {
      if (depth < kMaxWalkDepth) Walk(root, name, depth + 1, out);
    } else if (e.kind != EntryKind::None) {
      out << Decoded(name);
    }
  }
}

std::function<void(const QString& name)>& RemovalHook() {
  static std::function<void(const QString&)> hook;
  return hook;
}

}  // namespace

void SetRemovalHookForTest(std::function<void(const QString& name)> hook) { RemovalHook() = std::move(hook); }

void NoteRemoval(const QString& name) {
  if (RemovalHook()) RemovalHook()(name);
}

void RemoveFilesAndEmptyFolders(RootedFolder& root, const QStringList& names) {
  // The folders that held a removed file.
  QStringList emptied;
  // A folder is removed as soon as the names move on from it, so that a
  // removal cut off leaves no emptied folder that no list names any more.
  QString pending;
  // Climbs from a folder towards the root until a removal fails: for "a/b/c" it tries "a/b/c",
  // "a/b" and "a". With no slash left, lastIndexOf gives -1, max turns that into 0 and the empty
  // text ends the loop.
  const auto removeEmptied = [&root](QString folder) {
    while (!folder.isEmpty() && root.removeEmptyFolder(Encoded(folder)) == 0)
      folder = folder.left(std::max(0, int(folder.lastIndexOf(QLatin1Char('/')))));
  };
  for (const QString& text : names) {
    const QString name = LayerName(text);
    if (name.isEmpty()) continue;
    const QString parent = name.left(std::max(0, int(name.lastIndexOf(QLatin1Char('/')))));
    // Names that share a parent are taken as one run: with "a/x", "a/y", "b/z", folder "a" is
    // tried when "b/z" comes up. The last run has no successor and is left to the final pass.
    if (!pending.isEmpty() && pending != parent) removeEmptied(pending), pending.clear();
    NoteRemoval(name);
    if (root.removeFile(Encoded(name)) != 0) continue;
    pending = parent;
    // Records each folder above the file: "a/b/c.txt" adds "a/b" and "a".
    for (int slash = name.lastIndexOf(QLatin1Char('/')); slash > 0; slash = name.lastIndexOf(QLatin1Char('/'), slash - 1))
      emptied << name.left(slash);
  }
  emptied.removeDuplicates();
  // Deepest first; a folder that still holds something stays.
  std::stable_sort(emptied.begin(), emptied.end(),
                   [](const QString& a, const QString& b) { return PartCount(a) > PartCount(b); });
  for (const QString& folder : emptied) root.removeEmptyFolder(Encoded(folder));
}

QStringList Remaining(const RootedFolder& root) {
  QStringList out;
  if (root.isOpen()) Walk(root, std::string(), 0, out);
  out.sort();
  return out;
}

}  // namespace Nerith::Launcher::GameFiles
