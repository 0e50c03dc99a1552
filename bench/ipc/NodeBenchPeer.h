#pragma once
// The protocol between the throughput benchmark and its peer processes.
// A peer connects, says "hello", then on "go N" sends N payloads, never
// more than two windows ahead of the receiver's "ack" (one per window);
// "quit" ends it. The raw pump and the node speak it over the same frames.
#include <cstdint>

namespace nr::bench::ipc {

constexpr uint32_t kWindow = 64;
constexpr const char* kHello = "hello";
constexpr const char* kAck = "ack";
constexpr const char* kQuit = "quit";
constexpr const char* kGo = "go ";

}  // namespace nr::bench::ipc
