// NRUpdater: downloads, unpacks and puts in place a new launcher, then
// restarts it (visible update) or just ends (silent update).
//
//   NRUpdater --data=<update JSON> [--silent]
#include "Application.h"

int main(int argc, char** argv) { return Nerith::updaterMain(argc, argv); }
