#pragma once
// Named kernel objects and COM initialisation without Windows headers.
// Handles are opaque (`void*`); the objects own them and move, never copy.
#include <chrono>
#include <filesystem>
#include <string>

#include "Common/CommonExport.h"

namespace Nerith::Common::WinUtils {

// A named event; the kernel object is named after the base name plus "-evt".
class NR_COMMON_EXPORT WinEvent {
 public:
  WinEvent();
  ~WinEvent();  // close()
  WinEvent(const WinEvent&) = delete;
  WinEvent& operator=(const WinEvent&) = delete;
  WinEvent(WinEvent&& other) noexcept;
  WinEvent& operator=(WinEvent&& other) noexcept;

  // Creates the event or opens the existing one.
  bool create(const std::string& name, bool manualReset, bool initialState);
  // Opens an existing event to set or reset it (it cannot be waited on).
  bool open(const std::string& name);
  bool set();
  bool reset();
  void close();
  operator void*() const { return m_handle; }

 private:
  void* m_handle = nullptr;
};

// A named mutex (base name plus "-mtx") that knows whether this object
// holds it. Ownership belongs to the object; release from the thread that
// acquired.
class NR_COMMON_EXPORT WinMutex {
 public:
  WinMutex();
  ~WinMutex();  // release(), then close()
  WinMutex(const WinMutex&) = delete;
  WinMutex& operator=(const WinMutex&) = delete;
  WinMutex(WinMutex&& other) noexcept;
  WinMutex& operator=(WinMutex&& other) noexcept;

  // Creates the mutex (not owned) or opens the existing one.
  bool create(const std::string& name);
  // tryOnly: a single try; otherwise waits without limit. Returns owned().
  bool acquire(bool tryOnly) const;
  // Waits at most `timeout`. Returns owned().
  bool acquire(std::chrono::milliseconds timeout) const;
  bool owned() const { return m_owned; }
  void release() const;
  void close();
  operator void*() const { return m_handle; }

 private:
  void* m_handle = nullptr;
  mutable bool m_owned = false;
};

// Holds a WinMutex for a scope; ask the mutex's owned() whether it got it.
class NR_COMMON_EXPORT WinMutexGuard {
 public:
  WinMutexGuard(const WinMutex& mutex, bool tryOnly);
  WinMutexGuard(const WinMutex& mutex, std::chrono::milliseconds timeout);
  ~WinMutexGuard();
  WinMutexGuard(const WinMutexGuard&) = delete;
  WinMutexGuard& operator=(const WinMutexGuard&) = delete;

 private:
  const WinMutex& m_mutex;
};

// COM (single-threaded apartment) for the lifetime of a scope.
class NR_COMMON_EXPORT COMGuard {
 public:
  COMGuard();
  ~COMGuard();
  COMGuard(const COMGuard&) = delete;
  COMGuard& operator=(const COMGuard&) = delete;
  bool isInitialized() const { return m_initialized; }

 private:
  bool m_initialized = false;
};

// ---- Shell integration ----
// Texts are UTF-8. Every failure is logged; only RegisterAppProtocolHandler
// throws (std::filesystem::filesystem_error when the executable's status
// cannot be read for a reason other than "not found").

// Writes the shortcut file `shortcutPath` (a ".lnk" path, written exactly
// there) pointing at `targetPath`. Empty strings, showCmd 0 and a negative
// iconIndex leave those settings out. It is written only where nothing of
// that name is, or over a shortcut to the same target with the same
// arguments; anything else there (the user's own file or link, a folder)
// is left as it is and the call fails.
NR_COMMON_EXPORT bool CreateShortcut(const std::string& targetPath, const std::string& arguments,
                                     const std::string& shortcutPath, const std::string& description, int showCmd,
                                     const std::string& workingDirectory, const std::string& iconPath,
                                     int iconIndex);

// Whether the autorun entry `name` under HKEY_CURRENT_USER
// "Software\Microsoft\Windows\CurrentVersion\Run" starts `exePath`
// (compared ignoring ASCII case).
NR_COMMON_EXPORT bool IsAutoRunOnUserLoginEnabled(const std::string& name, const std::string& exePath);
// Writes the entry `name` = the quoted `exePath` (enable) or removes it; an
// entry that is not there counts as removed.
NR_COMMON_EXPORT bool SetEnableAutoRunOnUserLogin(const std::string& name, bool enable, const std::string& exePath);

// Registers `exePath` as the handler of URLs of `scheme` under
// HKEY_CURRENT_USER "Software\Classes\<scheme>". False, writing nothing,
// for an empty scheme or an executable that does not exist.
NR_COMMON_EXPORT bool RegisterAppProtocolHandler(const std::string& scheme, const std::filesystem::path& exePath);

// Moves a file (or, on one file system, a folder) completely or not at all.
NR_COMMON_EXPORT bool MoveFileAsTransaction(const std::filesystem::path& source,
                                            const std::filesystem::path& destination, bool replaceExisting);

// The application user model id of the process (also Qt's desktop file
// name, which Linux desktops group windows by). No logging.
NR_COMMON_EXPORT bool SetProcessAppUserModelID(const std::string& id);
// The id, relaunch name and relaunch command of a window. The calling thread
// must have COM initialised.
NR_COMMON_EXPORT bool SetWindowAppUserModelInfo(void* hWnd, const std::string& appUserModelId,
                                                const std::string& appUserModelName,
                                                const std::filesystem::path& target);

}  // namespace Nerith::Common::WinUtils
