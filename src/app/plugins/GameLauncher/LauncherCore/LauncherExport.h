#pragma once
// Export macro of NRLauncher: the library's own symbols are hidden unless marked.
#define NR_LAUNCHER_EXPORT __attribute__((visibility("default")))
