#pragma once
// Export macro of NRGui: the library's own symbols are hidden unless marked.
#define NR_GUI_EXPORT __attribute__((visibility("default")))
