#pragma once
// Symbols of NRQComm seen by the programs and libraries that link it.
#define NRQCOMM_EXPORT __attribute__((visibility("default")))
