#pragma once
// Marks the classes and functions that NRCommon exports; everything else in
// the library stays hidden, as it would behind a Windows DLL boundary.
#define NR_COMMON_EXPORT __attribute__((visibility("default")))
