// Shell integration: shortcuts, autorun, URL protocol, transacted move and
// application user model ids.
#include "Common/WinUtils.h"

#include "Common/CmdLineArgs.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Common/StringHelper.h"
#include "Common/WinRegistry.h"
#include "nrplatform/AppUserModel.h"
#include "nrplatform/ComApartment.h"
#include "nrplatform/FileMove.h"
#include "nrplatform/ShellLink.h"

#include <QGuiApplication>
#include <QString>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <sys/stat.h>

namespace Nerith::Common::WinUtils {
namespace {

// Relative to the current user's hive: both autorun functions open it under KeyCurrentUser, so an
// entry concerns one user only.
const std::string kAutoRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);        // E_INVALIDARG
constexpr int32_t kNotInitialized = static_cast<int32_t>(0x800401F0);    // CO_E_NOTINITIALIZED
constexpr size_t kMaxPathBytes = 4095;                                    // what a Linux path can hold
constexpr size_t kMaxDescriptionUnits = 1024;                             // INFOTIPSIZE
constexpr int kMaxShowCommand = 11;                                       // SW_MAX

// Puts the low 16 bits of a Win32 error under 0x80070000; 0 stays 0. The set top bit makes the
// result negative as an int32_t: 80 (0x50) becomes 0x80070050, which is -2147024816.
int32_t hresultFromWin32(unsigned long error) {
  return error == 0 ? 0 : static_cast<int32_t>(0x80070000u | (error & 0xFFFFu));
}

// The text as the shell keeps it: through UTF-16, up to its first NUL.
std::string shellText(const std::string& utf8) {
  // Without a NUL, find() returns npos and substr() keeps the whole text. With one, "ab", NUL,
  // "cd" becomes "ab".
  std::u16string units = StringHelper::Utf8ToUtf16(utf8);
  return StringHelper::Utf16ToUtf8(units.substr(0, units.find(u'\0')));
}

// Counts bytes, not characters: 4095 pass, 4096 do not. The result is 0 or a negative HRESULT, so
// a step can return it directly or test it as a condition.
int32_t checkPath(const std::string& path) { return path.size() > kMaxPathBytes ? kInvalidArg : 0; }

constexpr unsigned long kFileExists = 80;  // ERROR_FILE_EXISTS

}  // namespace

// Fills a link in memory step by step and writes it with one call at the end, so a failed required
// step returns before any file is touched. A failed optional step costs only its own property and
// a warning.
bool CreateShortcut(const std::string& targetPath, const std::string& arguments, const std::string& shortcutPath,
                    const std::string& description, int showCmd, const std::string& workingDirectory,
                    const std::string& iconPath, int iconIndex) {
  if (targetPath.empty() || shortcutPath.empty()) {
    NR_LOG_ERROR << "Invalid arguments";
    return false;
  }
  // Declared before the link and held until the function returns, so COM stays initialized through
  // every step and the save.
  COMGuard com;
  if (!com.isInitialized()) {
    NR_LOG_ERROR << "Failed to initialize COM environment";
    return false;
  }
  nr::platform::ShellLink link;
  // One property of the link. A step with `applies` false is skipped silently; `required` decides
  // whether a failure ends the function; `apply` returns an HRESULT, negative for failure. The
  // lambdas capture the arguments and the link by reference, so they must run within this call.
  struct Step {
    const char* method;
    bool applies;
    bool required;
    std::function<int32_t()> apply;
  };
  const Step steps[] = {
      {"SetPath", true, true,
       [&] {
         // Stored before the check, which only works because this step is required: a target that
         // is too long ends the function before the link is written.
         link.target = shellText(targetPath);
         return checkPath(link.target);
       }},
      {"SetArguments", true, true,
       [&] {
         // Runs for empty arguments too, and cannot fail.
         link.arguments = shellText(arguments);
         return 0;
       }},
      {"SetDescription", !description.empty(), false,
       [&] {
         std::string d = shellText(description);
         // The limit counts UTF-16 units, so the text is converted again to measure it. The
         // longest accepted description has 1023 units, and a character outside the basic plane
         // uses two of them.
         if (StringHelper::Utf8ToUtf16(d).size() >= kMaxDescriptionUnits) return kInvalidArg;
         link.description = d;
         return 0;
       }},
      {"SetShowCmd", showCmd > 0, false,
       [&] {
         // Values of 0 or less never get here and cause no warning; 1 to 11 are stored; 12 and
         // above are refused with a warning.
         if (showCmd > kMaxShowCommand) return kInvalidArg;
         link.showCommand = showCmd;
         return 0;
       }},
      {"SetWorkingDirectory", !workingDirectory.empty(), false,
       [&] {
         std::string w = shellText(workingDirectory);
         // Checked before it is stored, unlike the target: the save goes on after an optional step
         // fails, so a refused value must not be in the link by then.
         if (checkPath(w)) return kInvalidArg;
         link.workingDirectory = w;
         return 0;
       }},
      {"SetIconLocation", !iconPath.empty() && iconIndex >= 0, false,
       [&] {
         std::string i = shellText(iconPath);
         if (checkPath(i)) return kInvalidArg;
         link.iconPath = i;
         // Path and index are set together, so a refused path leaves the index alone as well. A
         // negative index skips the whole step, path included.
         link.iconIndex = iconIndex;
         return 0;
       }},
  };
  for (const Step& step : steps) {
    if (!step.applies) continue;
    int32_t hr = step.apply();
    // kInvalidArg has its top bit set and is therefore negative here; 0 counts as success.
    if (hr >= 0) continue;
    if (step.required) {
      NR_LOG_ERROR << "Failed at IShellLinkW::" << step.method << ". HRESULT:" << hr;
      return false;
    }
    NR_LOG_WARN << "Failed at IShellLinkW::" << step.method << ". HRESULT:" << hr;
  }
  // Cut at the first NUL like the other texts, but with no length check here: trouble with this
  // path shows up through `err` below.
  const std::string path = shellText(shortcutPath);
  int err = 0;
  if (!nr::platform::writeOwnShellLink(path, link, err)) {
    // An existing file that is not a shortcut to this target is kept, and the log says so, because
    // the HRESULT alone would not explain why nothing was written.
    if (err == EEXIST) {
      NR_LOG_ERROR << "Failed at IPersistFile::Save" << ". HRESULT:" << hresultFromWin32(kFileExists) << ", '"
                   << Log::Outside(path) << "' is there and is no shortcut to this target: kept";
      return false;
    }
    // `err` is an errno value, so it is turned into a Windows error first. ENOENT is mapped here
    // to 3, which gives 0x80070003; other values go through windowsError().
    NR_LOG_ERROR << "Failed at IPersistFile::Save" << ". HRESULT:"
                 << hresultFromWin32(err == ENOENT ? 3 : nr::platform::windowsError(err));
    return false;
  }
  return true;
}

// True only if the entry exists, is not empty and its first argument equals exePath, ignoring
// case. Every failure also returns false, so only the log tells an absent entry from an unreadable
// one.
bool IsAutoRunOnUserLoginEnabled(const std::string& name, const std::string& exePath) {
  if (name.empty()) {
    NR_LOG_ERROR << "Invalid auto run item name";
    return false;
  }
  // Reading the entry needs no write access to the key.
  WinRegistry key;
  long st = key.open(WinRegistry::KeyCurrentUser, kAutoRunKey, WinRegistry::AccessRead);
  // Status 2 means not found, the normal state while autorun is off, so it is logged as
  // information and not as an error.
  if (st == 2) {
    NR_LOG_INFO << "Reg path:" << kAutoRunKey << " not found, code:" << st;
    return false;
  }
  if (st != 0) {
    NR_LOG_ERROR << "Failed to open reg path:" << kAutoRunKey << ", error:" << st;
    return false;
  }
  std::string data;
  st = key.queryStringValue(name, data);
  if (st == 2) {
    NR_LOG_INFO << "Reg value:" << name << " not found in path:" << kAutoRunKey << ", code:" << st;
    return false;
  }
  if (st != 0) {
    NR_LOG_ERROR << "Failed to read reg value:" << name << " from path:" << kAutoRunKey << ", error:" << st;
    return false;
  }
  NR_LOG_INFO << "Reg value " << name << "=" << data;
  // An empty entry starts nothing (split alone it would name this program).
  if (data.empty()) return false;
  // Only the first argument is compared, so an entry that passes further switches to the same
  // program still counts as enabled.
  CmdLineArgs args(data);
  return StringHelper::StringCompareIgnoreCase(args.at(0), exePath);
}

// Enabling overwrites an entry of the same name. Disabling removes it by name alone, whatever
// program it starts, so exePath may then be empty.
bool SetEnableAutoRunOnUserLogin(const std::string& name, bool enable, const std::string& exePath) {
  if (name.empty()) {
    NR_LOG_ERROR << "Invalid auto run item name";
    return false;
  }
  if (enable && exePath.empty()) {
    NR_LOG_ERROR << "Invalid auto run item exe file path";
    return false;
  }
  // The quotes keep a path with spaces together as one argument when the entry is run or split.
  const std::string data = "\"" + exePath + "\"";
  WinRegistry key;
  long st = key.open(WinRegistry::KeyCurrentUser, kAutoRunKey, WinRegistry::AccessRead | WinRegistry::AccessWrite);
  if (st != 0) {
    NR_LOG_ERROR << "Failed to create/open reg key:" << kAutoRunKey << ", error:" << st;
    return false;
  }
  if (enable) {
    st = key.setStringValue(name, data, WinRegistry::REG_SZ);
  } else {
    st = key.deleteValue(name);
    // An entry that is already gone counts as removed, so disabling twice succeeds both times.
    if (st == 2) st = 0;
  }
  if (st != 0) {
    NR_LOG_ERROR << "Failed to " << (enable ? "add" : "remove") << " auto run item:" << name << ", error:" << st;
    return false;
  }
  NR_LOG_INFO << "Successfully " << (enable ? "added" : "removed") << " auto run item:" << name;
  return true;
}

// Writes the scheme's own key first, then the command key below it. Values written before a
// failure stay in place.
bool RegisterAppProtocolHandler(const std::string& scheme, const std::filesystem::path& exePath) {
  if (scheme.empty()) return false;
  if (!std::filesystem::exists(exePath)) return false;
  const std::string keyPath = "Software\\Classes\\" + scheme;
  WinRegistry key;
  long st = key.create(WinRegistry::KeyCurrentUser, keyPath, 3, false, nullptr);
  if (st != 0) {
    NR_LOG_ERROR << "Failed to create/open reg key:" << keyPath << ", error:" << st;
    return false;
  }
  // A failed value on the scheme key is remembered here but does not stop the command from being
  // registered; the caller still gets false at the end.
  bool result = true;
  // Windows treats a class key as a URL scheme only if it has a value of this name.
  st = key.setStringValue("URL Protocol", scheme, WinRegistry::REG_SZ);
  if (st != 0) {
    NR_LOG_ERROR << "Failed to set value[URL Protocol] for key:" << keyPath << ", error:" << st;
    result = false;
  }
  st = key.setDWORDValue("UseOriginalUrlEncoding", 1);
  if (st != 0) {
    NR_LOG_ERROR << "Failed to set value[UseOriginalUrlEncoding] for key:" << keyPath << ", error:" << st;
    result = false;
  }
  const std::string commandPath = keyPath + "\\shell\\open\\command";
  WinRegistry command;
  st = command.create(WinRegistry::KeyCurrentUser, commandPath, 3, false, nullptr);
  if (st != 0) {
    NR_LOG_ERROR << "Failed to create/open reg key:" << commandPath << ", error:" << st;
    return false;
  }
  // The empty name addresses the key's default value, where the shell looks for the command. It
  // replaces %1 with the opened URL, so the program receives it as --url=<the URL>.
  st = command.setStringValue("", "\"" + exePath.u8string() + "\" \"--url=%1\"", WinRegistry::REG_SZ);
  if (st != 0) {
    NR_LOG_ERROR << "Failed to set value[Default] for key:" << commandPath << ", error:" << st;
    return false;
  }
  return result;
}

bool MoveFileAsTransaction(const std::filesystem::path& source, const std::filesystem::path& destination,
                           bool replaceExisting) {
  nr::platform::MoveResult r = nr::platform::moveFileAtomically(source.string(), destination.string(), replaceExisting);
  if (r.ok) return true;
  // The stage only selects the message; both kinds of failure return false.
  if (r.failedAt == nr::platform::MoveStage::Prepare)
    NR_LOG_ERROR << "Failed to add file moving operation to transaction:" << r.error;
  else
    NR_LOG_ERROR << "Failed to commit file moving transaction:" << r.error;
  return false;
}

// The desktop file name, by which Qt lets the desktop match windows to an application, is set only
// after the platform accepts the id, so a refused id leaves it unchanged.
bool SetProcessAppUserModelID(const std::string& id) {
  std::string text = StringHelper::Utf16ToUtf8(StringHelper::Utf8ToUtf16(id));
  if (!nr::platform::setProcessAppUserModelId(text)) return false;
  QGuiApplication::setDesktopFileName(QString::fromStdString(text));
  return true;
}

// Needs a window and three non-empty texts. True means that these and the COM check passed.
bool SetWindowAppUserModelInfo(void* hWnd, const std::string& appUserModelId, const std::string& appUserModelName,
                               const std::filesystem::path& target) {
  if (!hWnd) {
    NR_LOG_ERROR << "Invalid arguments: hWnd";
    return false;
  }
  if (appUserModelId.empty()) {
    NR_LOG_ERROR << "Invalid arguments: appUserModelId";
    return false;
  }
  if (appUserModelName.empty()) {
    NR_LOG_ERROR << "Invalid arguments: appUserModelName";
    return false;
  }
  if (target.empty()) {
    NR_LOG_ERROR << "Invalid arguments: target";
    return false;
  }
  // Unlike CreateShortcut, this function does not initialize COM itself: the caller must have done
  // so and still hold it.
  if (nr::platform::comInitCount() <= 0) {
    NR_LOG_ERROR << "Faild to property store" << ". HRESULT:" << kNotInitialized;
    return false;
  }
  nr::platform::setWindowAppUserModel(
      hWnd, {shellText(appUserModelId), shellText(appUserModelName), shellText(target.u8string())});
  return true;
}

}  // namespace Nerith::Common::WinUtils
