#pragma once
// The engine's rules for names: a package or branch, a manifest's paths,
// the engine's own folders inside the install folder. A path's parts follow
// the platform's one rule (nrplatform/PathRules.h); two paths are one file
// when their identities (nameKey) are equal.
#include <string>
#include <string_view>

namespace lattix::detail {

// A package id or branch: one plain name of letters, digits, ".", "_", "-".
bool safeSegment(const std::string& s);

// A path in the rooted layer's form ("/"-separated, relative), every part
// one Windows opens as the plain file it names.
bool safeRelPath(std::string_view p);

std::string lowerAscii(std::string s);

// Whether the identity `key` is the identity `folder` or lies below it.
bool keyAtOrBelow(std::string_view key, std::string_view folder);

// The identity of `dir` relative to `base` when it lies below it by
// identity ("" otherwise): "/g/Game./chunk" below "/g/game" is "chunk".
std::string keyBelow(std::string_view dir, std::string_view base);

// A name for the engine's words: control characters and bytes that are
// not UTF-8 written as \xNN.
std::string shownName(std::string_view name);

// The folder part of a relative path ("" for a name at the top).
std::string parentOf(std::string_view rel);
// The same as a view of `rel`.
std::string_view parentView(std::string_view rel);

// The engine's name in its staging folder for `path` with `suffix`
// (".part" a file being built, ".old" an installed file set aside): the MD5
// of the path, then "-<n>" for the n-th other name tried.
std::string engineNameBase(std::string_view path);
// Whether `name` is one of the engine's names for `path` with `suffix`.
bool isEngineName(std::string_view path, std::string_view name, std::string_view suffix);

// `dir` relative to `base` when it lies below it ("" otherwise).
std::string relativeBelow(std::string dir, std::string base);

}  // namespace lattix::detail
