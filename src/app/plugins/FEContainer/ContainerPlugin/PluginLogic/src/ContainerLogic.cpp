/*
 * Platform events and web container calls are translated into each other here. init subscribes
 * handlers on the platform's event bus, then creates the controller, hands it this object as its
 * delegate and initialises it. From then on events reach the controller through the handlers, and
 * the container's own reports come back through the delegate methods and go out on the bus. Every
 * handler that drives the controller checks it for null first, since it exists only between init
 * and uninit.
 */
#include "ContainerLogic.h"

#include "Common/CmdLineArgs.h"
#include "Common/Json.h"
#include "Common/LogText.h"
#include "Common/Logger.h"

using Nerith::Common::Log::Outside;

namespace Nerith::Container {
namespace {

// The text member `key` of the event's data, or nothing (logged).
bool textMember(const nlohmann::json& info, const char* key, std::string& out) {
  // The order of the tests matters: at() throws on a missing key or a value that is not an object,
  // so it is reached only after the first two have passed. On failure `out` keeps its old value
  // and the caller drops the event.
  if (!info.is_object() || !info.contains(key) || !info.at(key).is_string()) {
    NR_LOG_ERROR << "Event without a text `" << key << "`, ignored:" << Outside(Common::Json::Safe(info).sdump());
    return false;
  }
  out = info.at(key).get<std::string>();
  return true;
}

}  // namespace

// The object must already be owned by a shared_ptr. Without one shared_from_this throws, and the
// weak pointer held by the listeners would be empty, so no event would arrive.
bool ContainerLogic::init(const std::shared_ptr<Engine::Platform>& platform) {
  std::shared_ptr<Engine::EventBus> bus = platform->platformEventBus();
  // Bound weakly: a listener that outlives the logic does nothing.
  std::weak_ptr<ContainerLogic> self = weak_from_this();
  // Turns a member function into a listener. The locked pointer lives until the handler returns,
  // so the logic cannot be destroyed in the middle of an event.
  auto bind = [self](void (ContainerLogic::*handler)(const EventPtr&)) {
    return [self, handler](const EventPtr& event) {
      if (std::shared_ptr<ContainerLogic> logic = self.lock()) ((*logic).*handler)(event);
    };
  };
  m_platStartedToken = bus->registerEventListener(kEventPlatStarted, bind(&ContainerLogic::onEventPlatStarted));
  m_loginSuccessToken = bus->registerEventListener(kEventLoginSuccess, bind(&ContainerLogic::onEventLoginSuccess));
  m_singletonMessageToken =
      bus->registerEventListener(kEventSingletonMessage, bind(&ContainerLogic::onEventAppSingletonMessage));
  m_activateMainWindowToken =
      bus->registerEventListener(kEventActivateMainWindow, bind(&ContainerLogic::onEventActivateMainWindow));
  m_exitAppToken = bus->registerEventListener(kEventExitApp, bind(&ContainerLogic::onEventExitApp));
  m_notificationClickedToken =
      bus->registerEventListener(kEventNotificationClicked, bind(&ContainerLogic::onEventNotificationClicked));
  m_controller = UI::createContainerUIController();
  // The delegate is passed weakly because this object owns the controller; a strong pointer back
  // would form a cycle and keep both alive.
  m_controller->setDelegate(std::weak_ptr<UI::IContainerUIDelegate>(shared_from_this()));
  m_controller->init(platform->argv(), platform->argc());
  return true;
}

bool ContainerLogic::start() {
  if (m_controller) m_controller->start();
  return true;
}

// The controller goes first, so an event delivered before its token is disconnected finds a null
// controller and has no effect.
void ContainerLogic::uninit() {
  m_controller.reset();
  m_platStartedToken.disconnect();
  m_loginSuccessToken.disconnect();
  m_singletonMessageToken.disconnect();
  m_activateMainWindowToken.disconnect();
  m_exitAppToken.disconnect();
  m_notificationClickedToken.disconnect();
}

void ContainerLogic::onWindowStateChanged(const nlohmann::json& info) {
  Engine::Platform::getInstance()->platformEventBus()->postEvent(kEventWindowStateChanged, info);
}

void ContainerLogic::onFEAppInfo(const nlohmann::json& info) {
  Engine::Platform::getInstance()->platformEventBus()->postEvent(kEventFEAppInfo, info);
}

void ContainerLogic::onEventPlatStarted(const EventPtr&) {}

void ContainerLogic::onEventLoginSuccess(const EventPtr&) {
  if (m_controller) m_controller->onLoginSuccess();
}

void ContainerLogic::onEventAppSingletonMessage(const EventPtr& event) {
  NR_LOG_DEBUG << "info:" << Common::Log::Outside(Common::Json::Safe(event->info()).sdump());
  std::string message;
  if (!textMember(event->info(), "message", message)) return;
  const std::string game = Common::CmdLineArgs(message).getOptionValue("game");
  if (!m_controller) return;
  m_controller->activateMainWindow();
  // An empty `game` still brings the window forward but leaves the current route alone.
  if (!game.empty()) {
    NR_LOG_INFO << "command line args:game=" << Common::Log::Outside(game) << ", update FE route";
    m_controller->updateFERoute(game);
  }
}

void ContainerLogic::onEventActivateMainWindow(const EventPtr&) {
  if (m_controller) m_controller->activateMainWindow();
}

void ContainerLogic::onEventExitApp(const EventPtr&) {
  if (m_controller) m_controller->exitApp();
}

void ContainerLogic::onEventNotificationClicked(const EventPtr& event) {
  std::string gameSlug;
  if (!textMember(event->info(), "gameSlug", gameSlug)) return;
  if (!m_controller) return;
  // The route is changed before the window is activated, the reverse of the singleton message
  // handler.
  m_controller->updateFERoute(gameSlug);
  m_controller->activateMainWindow();
}

}  // namespace Nerith::Container
