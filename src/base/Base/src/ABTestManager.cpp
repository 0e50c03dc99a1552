/*
 * Sends AB-test requests through WebApiClient and keeps the accepted configs in AppDataStorage,
 * where loadResult reads them back by test key. Registered tests are requested once by initialize
 * and again on each timer tick, unless earlier requests are still open; requestABTest sends a
 * single one with a callback. Sending, counting and reply handling all happen on the main thread,
 * and calls from other threads are queued to it. The shared State holds the count of open requests
 * and also tells queued work and late replies whether the manager still exists.
 */
#include "Base/ABTestManager.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <utility>

#include "Base/AppDataStorage.h"
#include "Base/DataUploadReport.h"
#include "Base/DeviceManager.h"
#include "Common/AsyncTask.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"
#include "Crypto.h"

using Nerith::Common::Log::Outside;

template class Nerith::Common::StackSingleton<Nerith::Base::ABTestManager>;

namespace Nerith::Base {

using nlohmann::json;
using ApiMessage::GetABTestResultMessage;

namespace {

// One stored text holds the results of all tests, as a JSON object from test key to configs.
const char* const kResultKey = "abtest-result";

// False as well when no Qt application object exists; callers then queue their work instead of
// running it in place.
bool onMainThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

void report(const std::string& event, const json& content) {
  Common::StackSingleton<DataUploadReport>::getInstance().report(event, content);
}

std::string deviceId() { return Common::StackSingleton<DeviceManager>::getInstance().getDeviceId(); }

// Queues work for the main thread that runs only while the manager lives
// (it is made and destroyed there).
void onMain(std::weak_ptr<void> alive, std::function<void()> work) {
  // The check is made when the task runs, not when it is posted. As the manager is destroyed on
  // this same thread, it cannot vanish between the check and the work.
  Common::AsyncTask::PostMainTask([alive = std::move(alive), work = std::move(work)]() {
    if (!alive.expired()) work();
  });
}

// No entries give an empty array, not null, because the list starts as json::array().
json entriesJson(const std::vector<GetABTestResultMessage::CustomValue>& entries) {
  json list = json::array();
  for (const auto& entry : entries) list.push_back(entry);
  return list;
}

}  // namespace

// The count is a plain integer because only the main thread touches it. The manager holds the one
// lasting shared_ptr; everything else keeps a weak_ptr, so an expired pointer means that the
// manager is gone.
struct ABTestManager::State {
  int32_t pending = 0;
};

// Shared by the two handlers of one request. When both are dropped without
// either having run (the client was stopped or replaced), the request no
// longer counts as pending.
class ABTestManager::Ticket {
 public:
  explicit Ticket(std::weak_ptr<State> state) : m_state(std::move(state)) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  // Runs when the last handler copy is destroyed, which may be on another thread, so the count is
  // then lowered by a posted task. That task captures the state and not this, since the ticket no
  // longer exists when it runs.
  ~Ticket() {
    if (m_done) return;
    auto release = [state = m_state]() {
      if (auto s = state.lock()) {
        --s->pending;
        NR_LOG_WARN << "AB test request dropped without reply";
      }
    };
    if (onMainThread())
      release();
    else
      Common::AsyncTask::PostMainTask(release);
  }
  // Marks the request handled; false when it already was.
  bool finish() { return !std::exchange(m_done, true); }

 private:
  // Weak on purpose: a strong reference would keep the State alive after the manager, and the
  // alive checks would then pass wrongly.
  std::weak_ptr<State> m_state;
  bool m_done = false;
};

ABTestManager::ABTestManager() : m_state(std::make_shared<State>()) {}

ABTestManager::~ABTestManager() {
  m_timer = Common::Timer();
  std::lock_guard<std::mutex> lock(m_registrationsMutex);
  m_registrations.clear();
}

// Builds the request signature as the lower-case MD5 of a fixed text, so field order matters. With
// experiment e1, scene s1, uid u1 and key k1 the text is
// "experiment_id=e1&scene_id=s1&uid=u1&key=k1". The key enters only this digest and is not passed
// on with the request; app_id and the extra params are not covered by it.
std::string ABTestManager::sign(const ABTestParam& param) {
  const std::string text = "experiment_id=" + param.experiment_id + "&scene_id=" + param.scene_id +
                           "&uid=" + param.uid + "&key=" + param.key;
  std::string digest = nrcore::md5Hex(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return digest;
}

// Tests registered before this call are requested at once; those registered later wait for a timer
// tick. Always returns true, whatever becomes of the requests.
bool ABTestManager::initialize() {
  // The pending count is kept exact by the handlers (dropped requests
  // included), so it is not reset here: a reset while requests are in
  // flight would leave it below zero and stop every later refresh.
  requestAllABTest();
  // The timer thread only hands the refresh to the main thread.
  std::weak_ptr<State> alive = m_state;
  // The timer callback itself does not touch the manager; this is used only inside the queued
  // task, after the alive check.
  m_timer = Common::Timer::repeat(m_refreshIntervalMs, [this, alive]() {
    NR_LOG_INFO << "On Timer: Request requestAllABTest";
    onMain(alive, [this]() { requestAllABTest(); });
  });
  return true;
}

// A second registration under the same key replaces the first and takes effect with the next
// refresh. Nothing is sent from here.
void ABTestManager::registerABTest(const std::string& key, const ABTestParam& param) {
  std::lock_guard<std::mutex> lock(m_registrationsMutex);
  m_registrations[key] = param;
}

// Sends even while other requests are open, and the new request also holds back refreshes until it
// is settled. From another thread the arguments are copied into the task, since the caller's
// references may be gone by the time it runs. If the manager is destroyed first, the callback
// never runs.
void ABTestManager::requestABTest(const ABTestParam& param, const std::string& key,
                                  const std::unordered_map<std::string, std::string>& params, Callback callback) {
  if (onMainThread()) {
    send(param, key, params, std::move(callback));
    return;
  }
  onMain(m_state, [this, param, key, params, callback = std::move(callback)]() mutable {
    send(param, key, params, std::move(callback));
  });
}

void ABTestManager::requestAllABTest() {
  if (!onMainThread()) {
    onMain(m_state, [this]() { requestAllABTest(); });
    return;
  }
  // A refresh is skipped, not postponed, while any request is open, including those of
  // requestABTest. With three tests registered the count rises to 3; if one is still unanswered at
  // the next tick, it is 1 and that tick sends nothing.
  if (m_state->pending != 0) return;
  std::vector<std::pair<std::string, ABTestParam>> all;
  {
    // The registrations are copied so that the mutex is not held while the requests go out.
    std::lock_guard<std::mutex> lock(m_registrationsMutex);
    all.assign(m_registrations.begin(), m_registrations.end());
  }
  // Refreshes pass an empty callback: their results reach callers only through the store and
  // loadResult.
  for (const auto& [key, param] : all) send(param, key, {}, Callback());
}

void ABTestManager::send(const ABTestParam& param, const std::string& key,
                         const std::unordered_map<std::string, std::string>& params, Callback callback) {
  // Each increment is matched by one decrement, made by onGetABResult, onGetABTimeOut or, when
  // neither handler runs, the Ticket destructor. A missed one would block every later refresh.
  ++m_state->pending;
  const std::string app_sign = sign(param);
  const std::string did = deviceId();
  report("qlt_abtestrequest",
         json{{"app_id", param.app_id}, {"did", did}, {"scene_id", param.scene_id}, {"game_key", "qlt"}});
  // Both handlers hold this ticket, so it is destroyed only once both are gone.
  auto ticket = std::make_shared<Ticket>(m_state);
  std::weak_ptr<State> alive = m_state;
  Common::StackSingleton<WebApiClient>::getInstance().getABTestResult(
      param.app_id, app_sign, param.uid, param.scene_id, param.experiment_id, params,
      [this, alive, ticket, param, key, callback, did](
          WebApiError error, const std::string&, const std::vector<GetABTestResultMessage::CustomValue>& entries) {
        // The alive check must come first, as everything after it uses this. finish() then lets
        // only the first of the two handlers go on, so the count drops once.
        if (alive.expired() || !ticket->finish()) return;
        const json list = entriesJson(entries);
        // The reported "success" means only that the request went well; the reply may still hold
        // no entry that onGetABResult accepts.
        report("qlt_abtestrequestresult",
               json{{"app_id", param.app_id},
                    {"did", did},
                    {"scene_id", param.scene_id},
                    {"result", error == WebApiError::Success ? "success" : "fail"},
                    {"configs", list},
                    {"game_key", "qlt"}});
        onGetABResult(error, key, entries, callback);
        NR_LOG_INFO << "Get ab test result, configs: " << Outside(Common::Json::Safe(list).sdump());
      },
      [this, alive, ticket, param, callback, did]() {
        if (alive.expired() || !ticket->finish()) return;
        report("qlt_abtestrequestresult", json{{"app_id", param.app_id},
                                               {"did", did},
                                               {"scene_id", param.scene_id},
                                               {"result", "fail"},
                                               {"configs", ""},
                                               {"game_key", "qlt"}});
        onGetABTimeOut(callback);
        NR_LOG_ERROR << "Failed to get ab test result: timeout";
      });
}

// Takes the first entry with code 1000 and type 2 and ignores the rest. For entries (1000, 1),
// (1000, 2) and (1000, 2) in that order, the first is passed over, the second is stored and the
// third is never looked at. The callback runs in every case, with a default result when nothing
// was accepted.
void ABTestManager::onGetABResult(WebApiError error, const std::string& key,
                                  const std::vector<GetABTestResultMessage::CustomValue>& entries,
                                  const Callback& callback) {
  // Lowered before the callback runs, so a refresh started from the callback does not count this
  // request as open.
  --m_state->pending;
  ABTestResult result;
  if (error == WebApiError::Success) {
    for (const auto& entry : entries) {
      if (entry.code == 1000 && entry.type == 2) {
        // An accepted entry without configs carries no result: the stored
        // one stays.
        if (entry.configs.is_null()) {
          NR_LOG_WARN << "AB test entry accepted without configs, stored result kept";
          break;
        }
        // The callback gets the configs as JSON text, while the store keeps them as a JSON value
        // inside the shared object.
        result.configs = Common::Json::Safe(entry.configs).sdump();
        saveResult(key, entry.configs);
        result.success = true;
        result.updated = true;
        break;
      }
    }
  }
  if (callback) callback(result);
}

void ABTestManager::onGetABTimeOut(const Callback& callback) {
  --m_state->pending;
  if (callback) callback(ABTestResult());
}

// Reads the whole object, replaces one key and writes it all back, so results of other tests
// survive. There is no lock around this; it relies on replies being handled on the main thread.
void ABTestManager::saveResult(const std::string& key, const json& configs) {
  AppDataStorage& store = Common::StackSingleton<AppDataStorage>::getInstance();
  const std::string text = store.loadStringData(kResultKey);
  json all = text.empty() ? json::object() : Common::Json::Safe::sparse(text);
  // Stored text that does not yield an object is given up, and the store starts again with this
  // one result.
  if (!all.is_object()) all = json::object();
  all[key] = configs;
  store.storeStringData(kResultKey, Common::Json::Safe(all).sdump());
}

// Returns an empty string when nothing is stored, the stored text is not an object or the key is
// unknown; callers cannot tell these cases apart.
std::string ABTestManager::loadResult(const std::string& key) {
  const std::string text = Common::StackSingleton<AppDataStorage>::getInstance().loadStringData(kResultKey);
  if (text.empty()) return "";
  const json all = Common::Json::Safe::sparse(text);
  if (!all.is_object()) return "";
  const auto it = all.find(key);
  return it == all.end() ? std::string() : Common::Json::Safe(*it).sdump();
}

}  // namespace Nerith::Base
