#pragma once
// The flat key-value API of the core library: opaque store handles, plain
// pointers, zero-terminated UTF-8 texts and integer result codes in front
// of the store engine.
//
// A handle counts as open from its first successful open until as many
// closes, or until kvUninitialize(); every other call on it answers
// KvBadHandle. Closing a handle or uninitialising while other threads are
// inside calls on it waits for those calls to leave.
#include <cstddef>
#include <cstdint>

namespace nrcore {

enum KvResult : int32_t {
  KvOk = 0,
  KvFailed = 1,     // a write (set or removal) was refused
  KvBadHandle = 2,  // not open (never opened, closed, or uninitialised)
  KvNoKey = 3,      // null key, or no value for it
  KvNoOutput = 4,   // null output pointer
  KvTooSmall = 5,   // the destination cannot hold the whole value
};

// An opaque token of the registry; a closed handle is never given out again.
using KvHandle = void*;
// (level, source file name, line, function name, message).
using KvLogSink = void (*)(int level, const char* file, int line, const char* function, const char* message);

// Store id used when an open gets none.
extern const char kKvDefaultStoreId[];

// Levels 0 debug, 1 info, 2 warning, 3 error, 4 none. False (and nothing
// done) for an empty root folder.
bool kvInitialize(const char* rootDir, int32_t logLevel, KvLogSink sink);
void kvUninitialize();
// Valid until the next kvRootDir() call.
const char* kvRootDir();

// Null arguments are empty texts; an empty id is the default store, an
// empty crypt key an unenciphered store, an empty root folder the engine's.
KvHandle kvOpen(const char* id, const char* cryptKey, const char* rootDir, bool multiProcess);
KvHandle kvOpenDefault(const char* cryptKey, bool multiProcess);
// Mode 1 single process, 2 multi process.
KvHandle kvOpenWithMode(const char* id, const char* cryptKey, const char* rootDir, int32_t mode);
void kvClose(KvHandle handle);

bool kvContains(KvHandle handle, const char* key);
int32_t kvRemove(KvHandle handle, const char* key);
void kvClearAll(KvHandle handle);
void kvDropLoadedState(KvHandle handle);
// Makes what the store holds durable (its files written back and synced).
int32_t kvSync(KvHandle handle);
// The keys, valid until this thread calls kvAllKeys() again; null (and
// `*count` untouched) for a bad handle, a null count or an empty store.
const char* const* kvAllKeys(KvHandle handle, size_t* count);
// Valid while the store is open.
const char* kvStoreId(KvHandle handle);

// On KvOk `*out` holds the value; on any other code it is untouched.
int32_t kvGetBool(KvHandle handle, const char* key, bool* out, bool def);
int32_t kvGetInt32(KvHandle handle, const char* key, int32_t* out, int32_t def);
int32_t kvGetUInt32(KvHandle handle, const char* key, uint32_t* out, uint32_t def);
int32_t kvGetInt64(KvHandle handle, const char* key, int64_t* out, int64_t def);
int32_t kvGetUInt64(KvHandle handle, const char* key, uint64_t* out, uint64_t def);
int32_t kvGetFloat(KvHandle handle, const char* key, float* out, float def);
int32_t kvGetDouble(KvHandle handle, const char* key, double* out, double def);
// Length of a byte run (string or byte array).
int32_t kvGetValueSize(KvHandle handle, const char* key, size_t* size);
// Copies the first min(capacity, length) bytes of a byte run; `dst` may be
// null only with a capacity of 0, `copied` may be null.
int32_t kvGetBytes(KvHandle handle, const char* key, void* dst, size_t capacity, size_t* copied);
// Reads a byte run of unknown length in one look-up: `*length` is the run's
// length; KvOk when all of it was copied, KvTooSmall when it is longer than
// `capacity` (then only the first `capacity` bytes were copied). A writer
// that lengthens the value between two calls is never taken for the whole
// value. `dst` may be null only with a capacity of 0.
int32_t kvReadBytes(KvHandle handle, const char* key, void* dst, size_t capacity, size_t* length);

int32_t kvSetBool(KvHandle handle, const char* key, bool value);
int32_t kvSetInt32(KvHandle handle, const char* key, int32_t value);
int32_t kvSetUInt32(KvHandle handle, const char* key, uint32_t value);
int32_t kvSetInt64(KvHandle handle, const char* key, int64_t value);
int32_t kvSetUInt64(KvHandle handle, const char* key, uint64_t value);
int32_t kvSetFloat(KvHandle handle, const char* key, float value);
int32_t kvSetDouble(KvHandle handle, const char* key, double value);
// `bytes` may be null only with a length of 0.
int32_t kvSetBytes(KvHandle handle, const char* key, const void* bytes, size_t length);

}  // namespace nrcore
