#pragma once
// What an elevated run of the updater works on, settled before anything of
// it starts: the installation it runs from (the folder above the version
// folder of this program, root's alone along its whole path), the machine
// state recorded there at install time, and folders of its own there for
// its home, data, caches, log, run-time objects and temporary files. Of the
// user who asked for it only the request counts: the environment is the
// elevation's fresh one, and a request for another folder is refused.
#include <string>

namespace Nerith::ElevatedRun {

// Exit code of an elevated run that refused to work: its installation or the
// machine state recorded there is not the administrators' alone, or the
// update names another folder. It changed nothing.
constexpr int kRefusedCode = 4;

// Sets this process up as the elevated run of the update whose --data text
// is `data`: 0 when it is ready, kRefusedCode (with the reason in `why`,
// nothing changed) or -1 when its own folders cannot be made.
int Prepare(const std::string& data, std::string* why);

// The installation this run updates, in canonical form; "" before Prepare.
const std::string& Installation();

}  // namespace Nerith::ElevatedRun
