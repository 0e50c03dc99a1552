/*
 * Runs a text script of launcher calls, one step per line, and reports success or failure through
 * a callback. parse() checks the lines and turns them into steps; next() works through them until
 * a wait or sleep returns control to the event loop. onEvent() records incoming events, and
 * matchWait() pairs them with the current wait, whether they came before or after it began. The
 * event loop must be running for the script to start, sleep or time out.
 */
#include "QltScript.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Common/Logger.h"
#include "LauncherInterface.h"
#include "nrplatform/BoundedJson.h"

namespace Qlt {

namespace {

namespace L = Nerith::Launcher;
using Call = std::function<std::string(const std::string&)>;

// The exports a script may call; a call without a result gives "".
const std::map<std::string, Call>& calls() {
  // Built once, on first use. Each entry wraps an export in the same shape, text in and text out,
  // whatever its own signature is.
  static const std::map<std::string, Call> table = [] {
    std::map<std::string, Call> t;
    const auto none = [](void (*f)(const char*)) {
      return [f](const std::string& a) {
        f(a.c_str());
        return std::string();
      };
    };
    const auto noneText = [](void (*f)(const std::string&)) {
      return [f](const std::string& a) {
        f(a);
        return std::string();
      };
    };
    const auto text = [](std::string (*f)(const char*)) { return [f](const std::string& a) { return f(a.c_str()); }; };
    const auto textText = [](std::string (*f)(const std::string&)) {
      return [f](const std::string& a) { return f(a); };
    };
    t["SetGameIdMap"] = none(L::SetGameIdMap);
    t["StartDownload"] = none(L::StartDownload);
    t["PauseDownload"] = none(L::PauseDownload);
    t["ResumeDownload"] = none(L::ResumeDownload);
    t["RepairGame"] = none(L::RepairGame);
    t["RepairPlugin"] = none(L::RepairPlugin);
    t["CheckGameUpdate"] = noneText(L::CheckGameUpdate);
    t["SendBetaLoginCredential"] = none(L::SendBetaLoginCredential);
    t["LaunchGame"] = text(L::LaunchGame);
    t["StopGame"] = none(L::StopGame);
    t["UninstallGame"] = text(L::UninstallGame);
    t["ClearResource"] = [](const std::string& a) { return std::string(L::ClearResource(a.c_str()) ? "true" : "false"); };
    t["GetStorageInfo"] = text(L::GetStorageInfo);
    t["GetGameCrashDir"] = textText(L::GetGameCrashDir);
    t["GetGameLogsDir"] = textText(L::GetGameLogsDir);
    t["GetGameRootDir"] = textText(L::GetGameRootDir);
    t["GetGameScreenshotDir"] = textText(L::GetGameScreenshotDir);
    t["GetGameInstallInfo"] = none(L::GetGameInstallInfo);
    t["GetLocalGameInfo"] = text(L::GetLocalGameInfo);
    t["GetNativeInstalledGameSlug"] = [](const std::string&) { return L::GetNativeInstalledGameSlug(); };
    t["CreateDesktopShortcut"] = none(L::CreateDesktopShortcut);
    t["ExecuteAction"] = noneText(L::ExecuteAction);
    // Splits at the first space only: "abc x=1 y=2" passes "abc" and "x=1 y=2". Without a space
    // the second text is empty.
    t["UpdateDeeplinkParams"] = [](const std::string& a) {
      const auto space = a.find(' ');
      L::UpdateDeeplinkParams(a.substr(0, space), space == std::string::npos ? std::string() : a.substr(space + 1));
      return std::string();
    };
    t["UpdateGameConfig"] = none(L::UpdateGameConfig);
    t["UpdateLinkGameInfo"] = noneText(L::UpdateLinkGameInfo);
    return t;
  }();
  return table;
}

// Dropping '\r' lets files with Windows line ends parse, since std::getline cuts at '\n' alone.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// What the log may show of a call's argument.
std::string shown(const QltScript::Step& step) {
  return step.command == "SendBetaLoginCredential" ? std::string("(credential not logged)") : step.argument;
}

}  // namespace

// One timer serves both uses, and m_waiting tells them apart: set, the time limit of a wait has
// run out and the script fails; null, a sleep is over and the script goes on.
QltScript::QltScript(std::vector<Step> steps, int waitMs, std::function<void(bool)> done)
    : m_steps(std::move(steps)), m_waitMs(waitMs), m_done(std::move(done)) {
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, [this] {
    if (m_waiting) {
      const Step& step = *m_waiting;
      m_waiting = nullptr;
      finish(false, "line " + std::to_string(step.line) + ": no event " + step.argument + " within " +
                        std::to_string(m_waitMs) + " ms");
    } else {
      next();
    }
  });
}

// The payload holds the text as it is or, for a JSON payload, in its
// compact form (keys sorted), so one line can name several members.
bool QltScript::holds(const std::string& payload, const std::string& text) {
  // An empty text is found in every payload, so a wait that gives just a name takes any event of
  // that name. For the second try, {"b": 2, "a": 1} becomes {"a":1,"b":2}, which holds
  // "a":1,"b":2.
  if (payload.find(text) != std::string::npos) return true;
  const nlohmann::json value = nr::platform::parseJsonBounded(payload);
  return !value.is_discarded() && value.dump().find(text) != std::string::npos;
}

bool QltScript::isCall(const std::string& name) { return calls().count(name) != 0; }

// Stops at the first bad line, leaving the steps before it in the vector, so callers should use
// steps only when this returns true. Line numbers count blank lines and comments too, to agree
// with the file.
bool QltScript::parse(const std::string& text, std::vector<Step>& steps, std::string& error) {
  std::istringstream in(text);
  int number = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++number;
    const std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find_first_of(" \t");
    Step step;
    step.line = number;
    step.command = line.substr(0, space);
    step.argument = space == std::string::npos ? std::string() : trim(line.substr(space));
    if (step.command == "wait") {
      if (step.argument.empty()) {
        error = "line " + std::to_string(number) + ": wait needs an event name";
        return false;
      }
    } else if (step.command == "sleep") {
      const std::string& ms = step.argument;
      // Seven digits allow up to 9999999 ms, about 2.8 hours, and keep std::stoi in next() from
      // throwing.
      if (ms.empty() || ms.size() > 7 || ms.find_first_not_of("0123456789") != std::string::npos) {
        error = "line " + std::to_string(number) + ": sleep needs milliseconds";
        return false;
      }
    } else if (step.command == "forget") {
      if (!step.argument.empty()) {
        error = "line " + std::to_string(number) + ": forget takes no argument";
        return false;
      }
    } else if (!isCall(step.command)) {
      error = "line " + std::to_string(number) + ": unknown call " + step.command;
      return false;
    }
    steps.push_back(step);
  }
  return true;
}

bool QltScript::load(const std::string& file, std::vector<Step>& steps, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file;
    return false;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse(text, steps, error);
}

void QltScript::start() {
  NR_LOG_INFO << "Script started, steps:" << m_steps.size();
  // Deferred to the event loop, so no call runs inside start(). With this as the context object,
  // the timer does nothing once the script is destroyed.
  QTimer::singleShot(0, this, [this] { next(); });
}

void QltScript::next() {
  // Calls run one after the other; a wait or a sleep leaves the loop.
  while (!m_finished && m_at < m_steps.size()) {
    // m_at moves on before the step runs, so a later next() resumes with the step after a wait or
    // sleep.
    const Step& step = m_steps[m_at++];
    if (step.command == "wait") {
      NR_LOG_INFO << "Script wait: " << step.argument;
      // Points into m_steps, which must not change while the script runs.
      m_waiting = &step;
      // The event may have arrived already, for example during the call just before; then the loop
      // carries on and no timer is started.
      if (matchWait()) continue;
      m_timer.start(m_waitMs);
      return;
    }
    if (step.command == "sleep") {
      m_timer.start(std::stoi(step.argument));
      return;
    }
    if (step.command == "forget") {
      // Marks the events so far as used, so that a later wait needs a fresh one.
      for (Event& e : m_events) e.taken = true;
      continue;
    }
    runCall(step);
  }
  if (!m_finished) finish(true);
}

void QltScript::runCall(const Step& step) {
  NR_LOG_INFO << "Script call: " << step.command << " " << shown(step);
  // The result is only logged: a call that returns "false" does not fail the script.
  const std::string result = calls().at(step.command)(step.argument);
  if (!result.empty()) NR_LOG_INFO << "Script result: " << step.command << " " << result;
}

void QltScript::onEvent(const std::string& event, const std::string& payload) {
  if (m_finished) return;
  // Recorded even when nothing is waiting, since a later wait may ask for it.
  m_events.push_back({event, payload, false});
  if (m_waiting && matchWait()) {
    m_timer.stop();
    // Not from inside the callback: the next call may raise events itself.
    QTimer::singleShot(0, this, [this] { next(); });
  }
}

// Takes the oldest unused event that fits and marks it taken, so it satisfies one wait only: two
// waits for the same name need two events. For "done ok" the name is "done" and the payload must
// hold "ok". On a match m_waiting is cleared, which tells the timer and onEvent() that no wait is
// open.
bool QltScript::matchWait() {
  const std::string& spec = m_waiting->argument;
  const auto space = spec.find(' ');
  const std::string name = spec.substr(0, space);
  const std::string text = space == std::string::npos ? std::string() : trim(spec.substr(space));
  for (Event& e : m_events) {
    if (e.taken || e.name != name || !holds(e.payload, text)) continue;
    e.taken = true;
    m_waiting = nullptr;
    NR_LOG_INFO << "Script event arrived: " << name;
    return true;
  }
  return false;
}

// Setting m_finished first makes next() and onEvent() ignore whatever still arrives, including
// anything raised from m_done.
void QltScript::finish(bool ok, const std::string& error) {
  m_finished = true;
  m_timer.stop();
  if (ok) {
    NR_LOG_INFO << "Script finished";
  } else {
    NR_LOG_ERROR << "Script failed: " << error;
  }
  if (m_done) m_done(ok);
}

}  // namespace Qlt
