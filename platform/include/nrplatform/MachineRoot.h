#pragma once
// The machine state of an installation's elevated runs. An installation for
// several users is made by an administrator, whose machine state (root())
// is the machine's; the installer records it in the installation, which
// only administrators write, and an elevated run takes it from there, never
// from the user who asked for the run (whose root is, by default, a folder
// of the user's own). Format: platform/README.md, "Paths".
#include <string>

namespace nr::platform {

// The record's file name in the installation folder.
constexpr char kMachineRootRecord[] = "machine-root";

// The record's text: root() (made when missing), in its canonical form, one
// line. Empty, with the reason, when there is none.
std::string machineRootRecordText(std::string* why = nullptr);

// Records machineRootRecordText() in `installFolder`, written whole. False,
// with the reason, when it cannot be written.
bool recordMachineRoot(const std::string& installFolder, std::string* why = nullptr);

// The machine state of the installation `installFolder`'s elevated runs: the
// folder its record names, in canonical form, when the installation folder,
// the record and that folder are root's alone along their whole path
// (othersMayChange). Empty, with the reason, otherwise.
std::string administratorsRoot(const std::string& installFolder, std::string* why);

}  // namespace nr::platform
