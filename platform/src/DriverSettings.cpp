/*
 * Answers the NvAPI driver-settings calls from two files under the root: a plain text file that
 * stands for the driver and a JSON database of profiles. NvAPI_Initialize has to succeed first;
 * then a session is created and loaded, which copies the database into memory under new handles.
 * Profile calls read and change that copy, and only NvAPI_DRS_SaveSettings writes it back. One
 * mutex guards the state of the process, and a file lock orders access to the database between
 * processes. Handles are plain numbers cast to pointer types and are looked up, not dereferenced.
 */
#include "nrplatform/DriverSettings.h"

#include "nrplatform/BoundedJson.h"
#include "nrplatform/FileWrite.h"
#include "nrplatform/Paths.h"
#include "nrplatform/Utf8.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace nr::platform {
namespace {

using drs::Application;
using drs::Profile;
using drs::Setting;
using ordered_json = nlohmann::ordered_json;

std::string nvidiaDir() { return root() + "/nvidia"; }

// The driver file: its presence is the driver; "fail <Call>" lines make a
// call fail, "name <hex id> <text>" lines name settings.
struct Driver {
  bool present = false;
  std::vector<std::string> failing;
  std::map<uint32_t, std::string> names;
};

// A missing file gives a Driver that is not present, while an empty one is a present driver with
// no failing calls and no names. Lines that start with another word are ignored.
Driver readDriver() {
  Driver d;
  std::ifstream in(nvidiaDir() + "/driver");
  if (!in) return d;
  d.present = true;
  std::string line;
  while (std::getline(in, line)) {
    // Without this, a file with CRLF line ends would leave the carriage return at the end of a
    // setting's name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "fail") {
      std::string call;
      if (words >> call) d.failing.push_back(call);
    } else if (word == "name") {
      std::string id;
      words >> id;
      std::string rest;
      std::getline(words, rest);
      // Leading spaces go but inner ones stay: "name 1A  Foo bar" stores "Foo bar" under id 26. An
      // id with trailing characters that are not hex drops the line, and a repeated id keeps the
      // last text.
      const size_t b = rest.find_first_not_of(' ');
      char* end = nullptr;
      unsigned long v = std::strtoul(id.c_str(), &end, 16);
      if (!id.empty() && end && *end == 0) d.names[static_cast<uint32_t>(v)] = b == std::string::npos ? "" : rest.substr(b);
    }
  }
  return d;
}

// A profile as a session holds it. The handle belongs to this load only and is not written to the
// database.
struct StoredProfile {
  uintptr_t handle = 0;
  Profile p;
};

struct Session {
  // False between creating the session and its first successful load; until then the profile calls
  // answer NVAPI_SETTINGS_NOT_LOADED.
  bool loaded = false;
  std::vector<StoredProfile> profiles;
};

struct State {
  // Held for the whole of each API call, because the helpers hand out pointers into sessions and
  // their profile vectors.
  std::mutex mutex;
  bool initialized = false;
  Driver driver;
  std::map<uintptr_t, Session> sessions;
  // Shared by sessions and profiles, so the two kinds of handle do not collide. It starts at 1
  // because 0 would be the null handle, which lookups refuse.
  uintptr_t nextHandle = 1;
};

State& state() {
  static State s;
  return s;
}

// Tells whether the driver file has a "fail" line with exactly this call name. Only functions that
// ask can be made to fail, and most ask after checking their handles and pointers, so a bad
// argument is reported first.
bool failing(const State& s, const char* call) {
  for (const auto& f : s.driver.failing)
    if (f == call) return true;
  return false;
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// Ignores case for ASCII letters alone and independently of the locale: "Game.EXE" equals
// "game.exe", but accented letters must match byte for byte. This is the equality behind unique
// profile and application names.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

// UTF-8 (possibly malformed) to UTF-16 units; bad bytes give U+FFFD.
std::u16string utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    // A sequence that fails the checks below consumes one byte only, and decoding resumes at the
    // next. A text ending in the cut-off sequence E2 82 therefore gives two U+FFFD, one for each
    // byte.
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      if (need && i + need <= s.size()) {
        char32_t v = c & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          const unsigned char cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) ok = false;
          v = (v << 6) | (cc & 0x3F);
        }
        // The smallest value that needs this length, which refuses overlong forms: E0 80 AF
        // decodes to 0x2F, below 0x800, and is not taken as a slash.
        const char32_t min = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
        if (ok && v >= min && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits 0x3D give D83D and its low ten bits 0x200
      // give DE00.
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += len;
  }
  return out;
}

// Fills a caller's field: cut at 2047 units (never inside a surrogate pair)
// and always terminated.
void toField(const std::string& text, char16_t* field) {
  std::u16string u = utf8ToUtf16(text);
  size_t n = std::min<size_t>(u.size(), NVAPI_UNICODE_STRING_MAX - 1);
  // Only a cut can leave a high surrogate last, when its low half would be the first unit dropped;
  // the field then ends one unit earlier.
  if (n > 0 && n < u.size() && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) --n;
  // Clearing the whole field first supplies the terminator and removes whatever the caller's
  // buffer held beyond the new text.
  std::fill(field, field + NVAPI_UNICODE_STRING_MAX, u'\0');
  std::copy(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(n), field);
}

// Stands in for a database that does not exist yet. It meets the rule of exactly one global
// profile, so a session loaded from it can be saved and read again.
Profile defaultGlobal() {
  Profile p;
  p.name = "Base Profile";
  p.global = true;
  p.predefined = true;
  p.gpuSupport = 7;
  return p;
}

// Holds flock on <root>/nvidia/drs.lock.
class DatabaseLock {
 public:
  // A writer creates the folder and the lock file; a reader creates neither, so before the first
  // save it finds nothing to lock and ok() is false. Waiting for the lock blocks, and a signal
  // that interrupts the wait just restarts it.
  DatabaseLock(bool exclusive) {
    const std::string dir = exclusive ? ensureRootDir("nvidia") : nvidiaDir();
    if (dir.empty()) return;
    fd_ = ::open((dir + "/drs.lock").c_str(), (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    int rc;
    do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    ok_ = rc == 0;
  }
  ~DatabaseLock() {
    // Closing the descriptor also releases the flock, so the lock lasts as long as the object's
    // scope.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Strict on purpose of the result: one bad application or setting fails the whole profile, which
// readLocked reports as a corrupt database. On false, p may be partly filled and has to be
// discarded.
bool fromJson(const nlohmann::json& j, Profile& p) {
  if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) return false;
  nr::platform::JsonFields fields(j);
  p.name = fields.text("name");
  p.global = fields.flag("global");
  p.predefined = fields.flag("predefined");
  p.gpuSupport = static_cast<NvU32>(fields.count("gpuSupport", 0, 0xFFFFFFFFu));
  if (const nlohmann::json* apps = fields.array("applications")) {
    for (const auto& a : *apps) {
      nr::platform::JsonFields app(a);
      p.applications.push_back({app.text("appName"), app.text("userFriendlyName"), app.text("launcher")});
      if (app.damaged()) return false;
    }
  }
  if (fields.damaged()) return false;
  // A profile without "settings" is accepted as having none, but a "settings" that is not an array
  // is refused.
  if (j.contains("settings")) {
    if (!j["settings"].is_array()) return false;
    for (const auto& s : j["settings"]) {
      if (!s.is_object() || !s.contains("id") || !s["id"].is_number_unsigned() || !s.contains("value")) return false;
      Setting st;
      st.id = s["id"].get<uint32_t>();
      nr::platform::JsonFields setting(s);
      st.type = static_cast<NvU32>(setting.count("type", 0, 0xFFFFFFFFu));
      if (setting.damaged()) return false;
      // The value must have the JSON kind its type calls for: a DWORD setting holding a string
      // fails the profile, as does any type other than these two.
      if (st.type == NVDRS_DWORD_TYPE && s["value"].is_number_unsigned()) st.dword = s["value"].get<uint32_t>();
      else if (st.type == NVDRS_WSTRING_TYPE && s["value"].is_string()) st.text = s["value"].get<std::string>();
      else return false;
      p.settings.push_back(st);
    }
  }
  return !p.name.empty();
}

// The counterpart of fromJson. Both kinds of setting store their data under "value", and "type"
// tells the reader which kind to expect. "global" is written only when true.
ordered_json toJson(const Profile& p) {
  ordered_json j;
  j["name"] = p.name;
  if (p.global) j["global"] = true;
  j["predefined"] = p.predefined;
  j["gpuSupport"] = p.gpuSupport;
  j["applications"] = ordered_json::array();
  for (const auto& a : p.applications)
    j["applications"].push_back({{"appName", a.appName}, {"userFriendlyName", a.userFriendlyName}, {"launcher", a.launcher}});
  j["settings"] = ordered_json::array();
  for (const auto& s : p.settings) {
    ordered_json o;
    o["id"] = s.id;
    o["type"] = s.type;
    if (s.type == NVDRS_WSTRING_TYPE) o["value"] = s.text;
    else o["value"] = s.dword;
    j["settings"].push_back(o);
  }
  return j;
}

// Reads and checks the database without locking, so that a caller already holding the lock can use
// it. On failure, out may hold the profiles read before the bad one and should not be used.
NvAPI_Status readLocked(std::vector<Profile>& out) {
  out.clear();
  const std::string path = nvidiaDir() + "/drs.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st {};
    // If the file cannot be opened but stat finds it, that is an I/O failure. Only when stat fails
    // too is the database taken as not yet created and the default profile returned.
    if (::stat(path.c_str(), &st) == 0) return NVAPI_DATABASE_IO_FAILED;
    out.push_back(defaultGlobal());
    return NVAPI_OK;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return NVAPI_DATABASE_IO_FAILED;
  nlohmann::json j = parseJsonBounded(text.str());
  nr::platform::JsonFields doc(j);
  const bool ours = doc.textIs("format", "nr-drs") && doc.integer("version") == 1;
  if (!ours || doc.damaged() || !doc.array("profiles")) return NVAPI_DATABASE_CORRUPT;
  int globals = 0;
  for (const auto& pj : j["profiles"]) {
    Profile p;
    if (!fromJson(pj, p)) return NVAPI_DATABASE_CORRUPT;
    // Names that differ only in ASCII case count as duplicates, since NvAPI_DRS_FindProfileByName
    // could reach only the first of them.
    for (const auto& q : out)
      if (sameName(q.name, p.name)) return NVAPI_DATABASE_CORRUPT;
    globals += p.global ? 1 : 0;
    out.push_back(std::move(p));
  }
  // Sessions rely on exactly one global profile: NvAPI_DRS_GetCurrentGlobalProfile returns the
  // first it meets, and NvAPI_DRS_DeleteProfile refuses to remove it.
  if (globals != 1) return NVAPI_DATABASE_CORRUPT;
  return NVAPI_OK;
}

template <typename T>
T* handleCast(uintptr_t v) {
  return reinterpret_cast<T*>(v);
}

// Looks up an open, loaded session (lock held).
NvAPI_Status loadedSession(State& s, NvDRSSessionHandle h, Session*& out) {
  // The order of checks fixes which error a caller sees: not initialized, then an unknown or null
  // handle, then not loaded. The pointer given out stays valid only while the lock is held, as
  // another call may destroy the session.
  if (!s.initialized) return NVAPI_NOT_INITIALIZED;
  auto it = s.sessions.find(reinterpret_cast<uintptr_t>(h));
  if (!h || it == s.sessions.end()) return NVAPI_INVALID_HANDLE;
  if (!it->second.loaded) return NVAPI_SETTINGS_NOT_LOADED;
  out = &it->second;
  return NVAPI_OK;
}

// Searches this session only, so a handle from another session or an earlier load gives null.
// Adding or erasing a profile invalidates the returned pointer, because it points into the vector.
StoredProfile* findProfile(Session& session, NvDRSProfileHandle h) {
  for (auto& p : session.profiles)
    if (p.handle == reinterpret_cast<uintptr_t>(h)) return &p;
  return nullptr;
}

}  // namespace

namespace drs {

// Stops at the first null unit or after the given count, so a field without a terminator is not
// overrun. A surrogate pair is joined, D83D DE00 giving U+1F600, and a half without its partner
// becomes U+FFFD.
std::string fieldToUtf8(const char16_t* field, size_t units) {
  std::string out;
  for (size_t i = 0; i < units && field[i]; ++i) {
    char32_t c = field[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (field[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

// Takes the file lock but not the state mutex, which lets NvAPI_DRS_LoadSettings call it while
// holding that mutex. The result of locking is not needed: without a lock file the read still goes
// ahead.
NvAPI_Status readDatabase(std::vector<Profile>& out) {
  DatabaseLock lock(false);
  return readLocked(out);
}

// Takes the state mutex, which is not recursive, so calling this from inside one of the API
// functions would deadlock.
size_t openSessions() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.sessions.size();
}

}  // namespace drs

// Reads the driver file anew, so edits to it take effect at the next call here and not before. A
// failed repeat leaves the process uninitialized, but open sessions stay in the map and work again
// after a later success.
NvAPI_Status NvAPI_Initialize() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.driver = readDriver();
  s.initialized = false;
  if (!s.driver.present) return NVAPI_NO_DRIVER;
  if (failing(s, "NvAPI_Initialize")) return NVAPI_FAILED;
  s.initialized = true;
  return NVAPI_OK;
}

// The new session is empty and has to be loaded before its profiles can be used.
NvAPI_Status NvAPI_DRS_CreateSession(NvDRSSessionHandle* session) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.initialized) return NVAPI_NOT_INITIALIZED;
  if (!session) return NVAPI_INVALID_ARGUMENT;
  if (failing(s, "NvAPI_DRS_CreateSession")) return NVAPI_FAILED;
  const uintptr_t h = s.nextHandle++;
  s.sessions[h] = Session{};
  *session = handleCast<NvDRSSession>(h);
  return NVAPI_OK;
}

NvAPI_Status NvAPI_DRS_LoadSettings(NvDRSSessionHandle session) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.initialized) return NVAPI_NOT_INITIALIZED;
  auto it = s.sessions.find(reinterpret_cast<uintptr_t>(session));
  if (!session || it == s.sessions.end()) return NVAPI_INVALID_HANDLE;
  if (failing(s, "NvAPI_DRS_LoadSettings")) return NVAPI_FAILED;
  // Reading into a local list keeps the session's former profiles and handles intact if the
  // database cannot be read.
  std::vector<Profile> profiles;
  NvAPI_Status st = drs::readDatabase(profiles);
  if (st != NVAPI_OK) return st;
  Session& ses = it->second;
  ses.profiles.clear();
  // Loading again numbers the profiles anew, so handles from the earlier load are no longer found,
  // and unsaved changes are replaced by what the file holds.
  for (auto& p : profiles) ses.profiles.push_back({s.nextHandle++, std::move(p)});
  ses.loaded = true;
  return NVAPI_OK;
}

NvAPI_Status NvAPI_DRS_GetCurrentGlobalProfile(NvDRSSessionHandle session, NvDRSProfileHandle* profile) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  // NVAPI_OK is zero, so the condition is true only for an error; the other calls that need a
  // loaded session use the same form.
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (!profile) return NVAPI_INVALID_ARGUMENT;
  if (failing(s, "NvAPI_DRS_GetCurrentGlobalProfile")) return NVAPI_FAILED;
  for (const auto& p : ses->profiles)
    if (p.p.global) {
      *profile = handleCast<NvDRSProfile>(p.handle);
      return NVAPI_OK;
    }
  return NVAPI_PROFILE_NOT_FOUND;
}

NvAPI_Status NvAPI_DRS_GetProfileInfo(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_PROFILE* info) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (!info) return NVAPI_INVALID_ARGUMENT;
  // The caller has to set the version before the call, even though the struct is otherwise filled
  // here; a mismatch means its layout may differ.
  if (info->version != NVDRS_PROFILE_VER) return NVAPI_INCOMPATIBLE_VERSION;
  StoredProfile* p = findProfile(*ses, profile);
  if (!p) return NVAPI_INVALID_HANDLE;
  if (failing(s, "NvAPI_DRS_GetProfileInfo")) return NVAPI_FAILED;
  toField(p->p.name, info->profileName);
  info->gpuSupport = p->p.gpuSupport;
  info->isPredefined = p->p.predefined ? 1 : 0;
  info->numOfApps = static_cast<NvU32>(p->p.applications.size());
  info->numOfSettings = static_cast<NvU32>(p->p.settings.size());
  return NVAPI_OK;
}

NvAPI_Status NvAPI_DRS_FindProfileByName(NvDRSSessionHandle session, const NvAPI_UnicodeString name,
                                         NvDRSProfileHandle* profile) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (!name || !profile) return NVAPI_INVALID_ARGUMENT;
  if (failing(s, "NvAPI_DRS_FindProfileByName")) return NVAPI_FAILED;
  const std::string wanted = drs::fieldToUtf8(name);
  for (const auto& p : ses->profiles)
    if (sameName(p.p.name, wanted)) {
      *profile = handleCast<NvDRSProfile>(p.handle);
      return NVAPI_OK;
    }
  return NVAPI_PROFILE_NOT_FOUND;
}

NvAPI_Status NvAPI_DRS_DeleteProfile(NvDRSSessionHandle session, NvDRSProfileHandle profile) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  StoredProfile* p = findProfile(*ses, profile);
  if (!p) return NVAPI_INVALID_HANDLE;
  // Removing the global profile would break the rule readLocked enforces, and the saved database
  // would be refused as corrupt.
  if (p->p.global) return NVAPI_CANNOT_DELETE_GLOBAL;
  if (failing(s, "NvAPI_DRS_DeleteProfile")) return NVAPI_FAILED;
  // The pointer's distance from the start of the vector is its index. The profile's applications
  // go with it, so their names can be used again in this session.
  ses->profiles.erase(ses->profiles.begin() + (p - ses->profiles.data()));
  return NVAPI_OK;
}

NvAPI_Status NvAPI_DRS_CreateProfile(NvDRSSessionHandle session, NVDRS_PROFILE* info, NvDRSProfileHandle* profile) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (!info || !profile) return NVAPI_INVALID_ARGUMENT;
  if (info->version != NVDRS_PROFILE_VER) return NVAPI_INCOMPATIBLE_VERSION;
  if (failing(s, "NvAPI_DRS_CreateProfile")) return NVAPI_FAILED;
  Profile p;
  p.name = drs::fieldToUtf8(info->profileName);
  // An empty name is refused here because fromJson refuses it too; once saved, it would make the
  // whole database unreadable.
  if (p.name.empty()) return NVAPI_INVALID_ARGUMENT;
  // Keeps names unique without regard to ASCII case, the same rule readLocked applies to the file.
  for (const auto& q : ses->profiles)
    if (sameName(q.p.name, p.name)) return NVAPI_PROFILE_NAME_IN_USE;
  p.gpuSupport = info->gpuSupport;
  p.predefined = info->isPredefined != 0;
  const uintptr_t h = s.nextHandle++;
  ses->profiles.push_back({h, std::move(p)});
  *profile = handleCast<NvDRSProfile>(h);
  return NVAPI_OK;
}

NvAPI_Status NvAPI_DRS_CreateApplication(NvDRSSessionHandle session, NvDRSProfileHandle profile,
                                         NVDRS_APPLICATION_V4* application) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (!application) return NVAPI_INVALID_ARGUMENT;
  if (application->version != NVDRS_APPLICATION_VER_V4) return NVAPI_INCOMPATIBLE_VERSION;
  StoredProfile* p = findProfile(*ses, profile);
  if (!p) return NVAPI_INVALID_HANDLE;
  if (failing(s, "NvAPI_DRS_CreateApplication")) return NVAPI_FAILED;
  Application a{drs::fieldToUtf8(application->appName), drs::fieldToUtf8(application->userFriendlyName),
                drs::fieldToUtf8(application->launcher)};
  if (a.appName.empty()) return NVAPI_INVALID_ARGUMENT;
  // An application name may occur once in the whole session, not once for each profile, so adding
  // it again to the same profile fails as well. The friendly name and the launcher play no part.
  for (const auto& q : ses->profiles)
    for (const auto& qa : q.p.applications)
      if (sameName(qa.appName, a.appName)) return NVAPI_EXECUTABLE_ALREADY_IN_USE;
  p->p.applications.push_back(std::move(a));
  return NVAPI_OK;
}

NvAPI_Status NvAPI_DRS_SetSetting(NvDRSSessionHandle session, NvDRSProfileHandle profile, NVDRS_SETTING* setting) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (!setting) return NVAPI_INVALID_ARGUMENT;
  if (setting->version != NVDRS_SETTING_VER) return NVAPI_INCOMPATIBLE_VERSION;
  // Only the two types that fromJson can read back are accepted; another one would make the saved
  // database count as corrupt.
  if (setting->settingType != NVDRS_DWORD_TYPE && setting->settingType != NVDRS_WSTRING_TYPE)
    return NVAPI_INVALID_ARGUMENT;
  StoredProfile* p = findProfile(*ses, profile);
  if (!p) return NVAPI_INVALID_HANDLE;
  if (failing(s, "NvAPI_DRS_SetSetting")) return NVAPI_FAILED;
  Setting st;
  st.id = setting->settingId;
  st.type = setting->settingType;
  if (st.type == NVDRS_DWORD_TYPE) st.dword = setting->u32CurrentValue;
  else st.text = drs::fieldToUtf8(setting->wszCurrentValue);
  // An id occurs once in a profile as set through this call. Replacing the entry whole changes its
  // type as well, so no old number or text is left behind.
  for (auto& old : p->p.settings)
    if (old.id == st.id) {
      old = st;
      return NVAPI_OK;
    }
  p->p.settings.push_back(st);
  return NVAPI_OK;
}

// Names come from the driver file as last read by NvAPI_Initialize, so no session is needed, only
// a successful initialization.
NvAPI_Status NvAPI_DRS_GetSettingNameFromId(NvU32 settingId, NvAPI_UnicodeString* name) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.initialized) return NVAPI_NOT_INITIALIZED;
  if (!name) return NVAPI_INVALID_ARGUMENT;
  auto it = s.driver.names.find(settingId);
  if (it == s.driver.names.end()) return NVAPI_SETTING_NOT_FOUND;
  toField(it->second, *name);
  return NVAPI_OK;
}

// Writes the session's copy as the complete new database. The file's present content is read only
// to detect corruption and is not merged, so profiles absent from the session are absent
// afterwards.
NvAPI_Status NvAPI_DRS_SaveSettings(NvDRSSessionHandle session) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  Session* ses = nullptr;
  if (NvAPI_Status st = loadedSession(s, session, ses)) return st;
  if (failing(s, "NvAPI_DRS_SaveSettings")) return NVAPI_FAILED;
  ordered_json doc;
  doc["format"] = "nr-drs";
  doc["version"] = 1;
  doc["profiles"] = ordered_json::array();
  for (const auto& p : ses->profiles) doc["profiles"].push_back(toJson(p.p));
  DatabaseLock lock(true);
  if (!lock.ok()) return NVAPI_DATABASE_IO_FAILED;
  // A corrupt database is kept for repair, never replaced.
  std::vector<Profile> current;
  // Uses readLocked and not drs::readDatabase: that one would ask for a shared flock through a
  // second descriptor and wait forever on the exclusive lock held here.
  if (readLocked(current) == NVAPI_DATABASE_CORRUPT) return NVAPI_DATABASE_CORRUPT;
  int error = 0;
  if (!writeFileWhole(nvidiaDir() + "/drs.json", doc.dump(1) + "\n", 0600, error)) return NVAPI_DATABASE_IO_FAILED;
  return NVAPI_OK;
}

// Changes not saved are dropped with the session. Initialization is not checked, so a session can
// still be closed after a failed repeat of NvAPI_Initialize.
NvAPI_Status NvAPI_DRS_DestroySession(NvDRSSessionHandle session) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.sessions.find(reinterpret_cast<uintptr_t>(session));
  if (!session || it == s.sessions.end()) return NVAPI_INVALID_HANDLE;
  s.sessions.erase(it);
  return NVAPI_OK;
}

}  // namespace nr::platform
