#pragma once
// Names and liveness of the named kernel-object stand-ins (events, mutexes,
// mappings). Shared by NamedEvent, NamedMutex and SharedMapping only.
#include <string>

namespace nr::platform {

// Keeps [A-Za-z0-9._-], writes every other byte as %XX (so distinct names
// stay distinct); a result longer than 120 bytes is cut and followed by "~"
// and 16 hex digits of a hash of the whole name.
std::string sanitizeObjectName(const std::string& name);

// "<runtimeDir>/<kind>.<sanitized>" plus suffix; empty without a runtime dir.
// Every file of an object (its lock, ref and ctl files, an event's
// semaphore, a mapping's bytes) lies there, where only the user makes names.
std::string objectFilePath(const std::string& kind, const std::string& name, const std::string& suffix);

// Windows error number for an errno value (2 not found, 5 access denied,
// 8 no memory, 87 invalid parameter, 183 already exists, 193 bad format...).
int windowsErrorFromErrno(int err);

// Holders of one named object. Every handle holds a shared flock on the
// object's ".ref" file; a ".ctl" lock serialises creating, opening and the
// last close, so an object whose ref file nobody locks is a leftover of a
// crashed process and is made anew. File descriptors are close-on-exec.
class ObjectRefs {
 public:
  ObjectRefs(std::string kind, std::string name);
  ~ObjectRefs();  // releases the ctl lock when still held
  // The ctl file stays open between lockCtl() calls.
  ObjectRefs(const ObjectRefs&) = delete;
  ObjectRefs& operator=(const ObjectRefs&) = delete;

  // Takes the ctl lock (blocking). False (err set) when it cannot.
  bool lockCtl(int* err);
  void unlockCtl();
  // Under ctl: whether some handle holds the ref file now.
  bool live() const;
  // Under ctl: opens (create: makes) the ref file and takes a shared lock
  // on it. Returns the descriptor or -1 (err set). `tag` is written to a
  // new ref file; `tagOut` receives the tag of an existing one.
  int takeRef(bool create, const std::string& tag, std::string* tagOut, int* err);
  // Closes refFd; when no holder is left, runs cleanup() and removes the
  // ref file. Takes and drops the ctl lock itself.
  template <class F>
  void dropRef(int refFd, F cleanup) {
    int err = 0;
    bool ctl = lockCtl(&err);
    closeFd(refFd);
    if (ctl && !live()) {
      cleanup();
      removeRef();
    }
    if (ctl) unlockCtl();
  }
  // Removes the ref file (under ctl).
  void removeRef();

  const std::string& refPath() const { return refPath_; }

 private:
  static void closeFd(int fd);
  std::string refPath_;
  std::string ctlPath_;
  int ctlFd_ = -1;
  bool locked_ = false;
};

}  // namespace nr::platform
