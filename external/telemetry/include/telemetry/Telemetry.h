#pragma once
// The telemetry module: delivers JSON records to upload endpoints. Hosts load
// it by name and look the entry points up; the pointer types below are what
// they call. Every text is a NUL-terminated narrow string that needs to stay
// valid only during the call; the module copies what it keeps. No entry
// point returns a result, blocks on the network or throws.
#include <stdbool.h>

#if defined(NR_TELEMETRY_BUILD)
#define NR_TELEMETRY_API __attribute__((visibility("default")))
#else
#define NR_TELEMETRY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// folder: the host's modules folder; the two integers are recorded only.
NR_TELEMETRY_API void Telemetry_InitEnv(const char* folder, int mode, int flags);
// JSON object; the member "area" is sent with every batch as "X-Telemetry-Area".
NR_TELEMETRY_API void Telemetry_SetConfig(const char* config);
// A service is one upload URL of one kind (log upload or Kibana). Records of
// a service that is not started are dropped; stopping discards its queue.
NR_TELEMETRY_API void Telemetry_StartLogUploadService(const char* url);
NR_TELEMETRY_API void Telemetry_StopLogUploadService(const char* url);
// record: one JSON value (UTF-8). The integer and the flag are recorded only.
NR_TELEMETRY_API void Telemetry_ReportToLogUpload(const char* url, const char* record, int priority, bool realtime);
NR_TELEMETRY_API void Telemetry_StartKibanaService(const char* url);
NR_TELEMETRY_API void Telemetry_StopKibanaService(const char* url);
NR_TELEMETRY_API void Telemetry_ReportToKibana(const char* url, const char* record, int priority, bool realtime);

typedef void (*Telemetry_InitEnv_t)(const char*, int, int);
typedef void (*Telemetry_SetConfig_t)(const char*);
typedef void (*Telemetry_ServiceCall_t)(const char*);
typedef void (*Telemetry_Report_t)(const char*, const char*, int, bool);

#ifdef __cplusplus
}
#endif
