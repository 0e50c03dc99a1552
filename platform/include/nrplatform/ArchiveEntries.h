#pragma once
// The entries of a 7-Zip technical listing ("7z l -slt") and the check that
// keeps an unpacking inside its target folder. Debian's 7-Zip rewrites or
// drops such entries on its own; every 7-Zip driver of the system refuses
// the whole archive first, through this one check.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nr::platform {

struct ArchiveEntry {
  std::string path;
  bool folder = false;
  bool symlink = false;     // a symbolic link ("Attributes"/"Mode" l..., or "Symbolic Link")
  int64_t size = 0;
  std::string linkTarget;   // "Symbolic Link" of the listing, when it names one
  std::string hardLink;     // "Hard Link": a path inside the archive
};

// The entries after the "----------" line (the archive's own block before it
// is skipped); LF or CR LF lines. False when the text has no such line.
bool parseArchiveListing(const std::string& listing, std::vector<ArchiveEntry>& entries);

// The symbolic links among `entries` whose listing names no target (the 7z
// format keeps a link's target as the entry's data), by index.
std::vector<size_t> linksWithoutTarget(const std::vector<ArchiveEntry>& entries);

// The targets of those links from what 7-Zip wrote for `7z x -so -spd --`
// and their paths: it writes the data of every file entry a path names, the
// entry itself and each one below it, in the listing's order, so that each
// link's own bytes are found by the sizes of the listing. False when the
// output is not as long as those entries.
bool linkTargetsFromOutput(const std::vector<ArchiveEntry>& entries, const std::vector<size_t>& links,
                           const std::string& output, std::map<size_t, std::string>& targets);

// The first entry whose unpacking would reach outside the target folder, as
// "<path>: <reason>": an absolute path (also a drive letter), a ".."
// component, a place below another entry that is a link, a hard link to
// such a path, or a symbolic link whose target is absolute, climbs out of
// the folder or passes through another link. The 7z format keeps a link's
// target as the entry's data: `linkTargets` holds, by entry index, the
// targets of symbolic links whose listing names none; a link without a
// target is refused too. An entry is unsafe too when a part of its name is
// one the rule of names refuses (PathRules.h: a device, a stream, a
// trailing dot or blank, a short name, a refused character), or when it is
// one file on Windows with an earlier entry written another way
// ("readme.txt" and "README.TXT", "data/maps/a" and "data/Maps/b"). ""
// when every entry stays inside.
std::string firstUnsafeArchiveEntry(const std::vector<ArchiveEntry>& entries,
                                    const std::map<size_t, std::string>& linkTargets = {});

}  // namespace nr::platform
