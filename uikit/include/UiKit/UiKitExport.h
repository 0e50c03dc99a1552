#pragma once
// Marks the classes and functions that NRUiKit exports (the library is built
// with hidden visibility).
#define NR_UIKIT_EXPORT __attribute__((visibility("default")))
