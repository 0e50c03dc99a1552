#pragma once
// The flat interface of the device fingerprint library NerithDeviceFpSDK,
// shared by the library and the programs that load it by file name at run
// time and look its functions up by name.
//
// Texts are zero-terminated 8-bit strings. A text returned by DeviceFp() is
// owned by the library and must be handed back through Release(). A text
// passed to a callback belongs to the library and is valid only during the
// call.
#include <cstdint>

#if defined(NERITH_DEVICEFP_BUILD)
#define NERITH_DEVICEFP_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define NERITH_DEVICEFP_EXPORT extern "C"
#endif

// The id that NerithDeviceFpSDK_GetClassObject hands the object out for.
#define NERITH_DEVICEFP_IID "182EB5E0-4815-4372-8994-DC0500D417EF"

// The set-up record, read once by Setup(). Shorter texts are filled up with
// zero bytes; every text field ends with a zero byte inside its width.
struct DeviceFpConfig {
  int32_t environment;  // index of the service endpoints
  int32_t platform;
  char appName[256];
  char deviceId[256];
  char appVersion[128];
  char company[256];    // with product, selects the library's registry key
  char product[256];
  char engineName[64];
};

// Called on a worker thread of the library when a refresh ended (also after
// a failure or a time-out) with the current fingerprint.
typedef void (*DeviceFpRefreshCallback)(const char* deviceFp);
// One report event of the library; the texts are never null.
typedef void (*DeviceFpReportLogHandler)(const char* event, int code, const char* message, const char* extra);

class INerithSDKDeviceFp {
 public:
  virtual void Setup(const DeviceFpConfig* config) = 0;
  virtual void Refresh(DeviceFpRefreshCallback callback) = 0;
  // A heap copy of the current fingerprint, or null.
  virtual char* DeviceFp() = 0;
  virtual void Release(char* text) = 0;
  virtual void RegisterReportLogHander(DeviceFpReportLogHandler handler) = 0;
  virtual ~INerithSDKDeviceFp() {}
};

// Stores the library's one reference-counted object in *object and counts a
// reference when iid is NERITH_DEVICEFP_IID and object is not null;
// otherwise leaves *object as it was.
NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_GetClassObject(const char* iid, INerithSDKDeviceFp** object);
// Gives one reference back and sets *object to null when it holds the
// library's object; anything else is ignored.
NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_ReleaseObject(INerithSDKDeviceFp** object);

// The same operations for callers that do not hold the object.
NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_Setup(const DeviceFpConfig* config);
NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_Refresh(DeviceFpRefreshCallback callback);
NERITH_DEVICEFP_EXPORT char* NerithDeviceFpSDK_DeviceFp();
NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_Release(char* text);
NERITH_DEVICEFP_EXPORT void NerithDeviceFpSDK_RegisterReportLogHander(DeviceFpReportLogHandler handler);

// Signatures of the two functions as looked up by name.
typedef void (*NerithDeviceFpSDK_GetClassObjectFn)(const char* iid, INerithSDKDeviceFp** object);
typedef void (*NerithDeviceFpSDK_ReleaseObjectFn)(INerithSDKDeviceFp** object);
