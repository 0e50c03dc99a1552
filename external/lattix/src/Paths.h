#pragma once
// The engine's rules for names: a package or branch, a manifest's paths,
// the engine's own folders inside the install folder.
#include <string>
#include <string_view>

namespace lattix::detail {

// A package id or branch: one plain name of letters, digits, ".", "_", "-".
bool safeSegment(const std::string& s);

// A manifest path: relative, "/"-separated, no empty, "." or ".." part.
bool safeRelPath(const std::string& p);

std::string lowerAscii(std::string s);

// Whether `path` is `folder` or lies below it, ASCII letters compared
// without case (the game's file system may not tell them apart).
bool isAtOrBelow(const std::string& path, const std::string& folder);

// The folder part of a relative path ("" for a name at the top).
std::string parentOf(std::string_view rel);

// `dir` relative to `base` when it lies below it ("" otherwise).
std::string relativeBelow(std::string dir, std::string base);

}  // namespace lattix::detail
