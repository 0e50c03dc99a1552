#pragma once
// Export macro of NRBase: the library's own symbols are hidden unless marked.
#define NR_BASE_EXPORT __attribute__((visibility("default")))
