#pragma once
// The Orrelis module: crash reporting for a host process. Hosts load it by
// name and look the entry points up; the pointer types below are what they
// call. Texts need to stay valid only during the call.
#if defined(NR_ORRELIS_BUILD)
#define NR_ORRELIS_API __attribute__((visibility("default")))
#else
#define NR_ORRELIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// folder: the host's modules folder; the integers are recorded only.
NR_ORRELIS_API void Orrelis_Init(const char* folder, int mode, int flags, int interval);
// JSON object describing the application; written into every crash file.
NR_ORRELIS_API void Orrelis_SetConfig(const char* config);
// JSON object: "dump_path" (folder of crash files), "enable_catch_exception"
// (false: nothing is installed), "is_launch_report". Installs the handlers of
// the fatal signals on an alternate stack.
NR_ORRELIS_API void Orrelis_InstallFaultrelay(const char* config);
NR_ORRELIS_API void Orrelis_Start(void);

typedef void (*Orrelis_Init_t)(const char*, int, int, int);
typedef void (*Orrelis_SetConfig_t)(const char*);
typedef void (*Orrelis_InstallFaultrelay_t)(const char*);
typedef void (*Orrelis_Start_t)(void);

#ifdef __cplusplus
}
#endif
