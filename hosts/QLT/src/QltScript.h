#pragma once
// Runs the launcher core's exported calls from a script file, one line each,
// on the main loop:
//
//   # a comment; blank lines are skipped
//   SetGameIdMap {"games":[{"gameSlug":"g1","gameId":"1"}]}
//   CheckGameUpdate g1
//   wait checkGameUpdate "gameSlug":"g1"
//   sleep 200
//
// A call line is an export's name and its argument (the rest of the line;
// UpdateDeeplinkParams takes the gameSlug, a space and the parameter text).
// "wait EVENT [TEXT]" waits for an event of that name whose payload holds
// TEXT; events count from the start of the script, so one raised inside the
// call before it is found too, the earliest one not yet taken is taken, and
// each event satisfies one wait at most. A JSON payload also matches in its
// compact form with sorted keys ({"gameSlug":"g1","status":"stopped"}).
// "forget" takes every event so far, so that a later wait sees only newer
// ones. initlize, uninitialize and SetLauncherCallback belong to the host
// and cannot be called. The credential of SendBetaLoginCredential is never
// logged.
#include <QObject>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace Qlt {

class QltScript : public QObject {
  Q_OBJECT
 public:
  struct Step {
    int line = 0;
    std::string command;  // an export's name, "wait" or "sleep"
    std::string argument;
  };

  // `done(ok)` runs on the main loop once the script has ended.
  QltScript(std::vector<Step> steps, int waitMs, std::function<void(bool)> done);

  // False and `error` set for a file that cannot be read or holds a line
  // that is no known command.
  static bool parse(const std::string& text, std::vector<Step>& steps, std::string& error);
  static bool load(const std::string& file, std::vector<Step>& steps, std::string& error);
  // True for the calls a script may make.
  static bool holds(const std::string& payload, const std::string& text);
  static bool isCall(const std::string& name);

  // Starts on the next turn of the main loop.
  void start();
  // Every host event; a running wait may be waiting for it.
  void onEvent(const std::string& event, const std::string& payload);

 private:
  void next();
  void runCall(const Step& step);
  bool matchWait();
  void finish(bool ok, const std::string& error = std::string());

  std::vector<Step> m_steps;
  size_t m_at = 0;
  int m_waitMs;
  std::function<void(bool)> m_done;
  struct Event {
    std::string name;
    std::string payload;
    bool taken = false;
  };
  std::vector<Event> m_events;  // of the whole run
  const Step* m_waiting = nullptr;
  bool m_finished = false;
  QTimer m_timer;  // the wait's time-out, or the sleep
};

}  // namespace Qlt
