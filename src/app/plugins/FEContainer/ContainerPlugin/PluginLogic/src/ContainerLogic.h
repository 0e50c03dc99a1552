/*
 * One ContainerLogic stands between the event bus and the container's UI controller. Its owner
 * calls init, then start, and finally uninit, which drops the controller and the subscriptions. In
 * between, the private handlers carry events towards the controller, and the two overrides carry
 * reports back to the bus.
 */
#pragma once
// The working part of the container plug-in: listens to the platform's
// events, drives the web container, and posts the container's reports.
#include <memory>
#include <nlohmann/json.hpp>

#include "NRContainer/ContainerUI.h"
#include "NREngine/Engine.h"

namespace Nerith::Container {

// The names down to the notification click are subscribed to in init; the last two are posted by
// the delegate overrides.
inline constexpr const char* kEventPlatStarted = "plt.platstarted";
inline constexpr const char* kEventLoginSuccess = "login.loginsuccess";
inline constexpr const char* kEventSingletonMessage = "app.singletonmessage";
inline constexpr const char* kEventActivateMainWindow = "systray.activatemainwindow";
inline constexpr const char* kEventExitApp = "systray.exitapp";
inline constexpr const char* kEventNotificationClicked = "systray.notificationclicked";
inline constexpr const char* kEventWindowStateChanged = "container.window.statgechanged";
inline constexpr const char* kEventFEAppInfo = "container.feappinfo";

// Needs shared ownership from the start, because init takes weak and shared pointers to the object
// itself.
class ContainerLogic : public UI::IContainerUIDelegate, public std::enable_shared_from_this<ContainerLogic> {
 public:
  bool init(const std::shared_ptr<Engine::Platform>& platform);
  bool start();
  void stop() {}
  void uninit();

  void onWindowStateChanged(const nlohmann::json& info) override;
  void onFEAppInfo(const nlohmann::json& info) override;

 private:
  using EventPtr = std::shared_ptr<Engine::Event>;
  void onEventPlatStarted(const EventPtr& event);
  void onEventLoginSuccess(const EventPtr& event);
  void onEventAppSingletonMessage(const EventPtr& event);
  void onEventActivateMainWindow(const EventPtr& event);
  void onEventExitApp(const EventPtr& event);
  void onEventNotificationClicked(const EventPtr& event);

  // One token per subscription, kept so that uninit can disconnect each of them.
  Engine::EventListenerToken m_platStartedToken;
  Engine::EventListenerToken m_loginSuccessToken;
  Engine::EventListenerToken m_singletonMessageToken;
  Engine::EventListenerToken m_activateMainWindowToken;
  Engine::EventListenerToken m_exitAppToken;
  Engine::EventListenerToken m_notificationClickedToken;
  // Null before init and again after uninit.
  std::shared_ptr<UI::IContainerUIController> m_controller;
};

}  // namespace Nerith::Container
