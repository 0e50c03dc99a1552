// launcher: starts the main program of the installed version.
#include "Bootstrap.h"

#include "nrplatform/CommandLine.h"

int main() { return Bootstrap::Run(nr::platform::commandLineTail(nr::platform::processCommandLine())); }
