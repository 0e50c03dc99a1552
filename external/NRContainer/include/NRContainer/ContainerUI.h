#pragma once
// The web container's user interface: one main window that shows the web
// front end, driven through a controller; reports go to a delegate.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#define NR_CONTAINER_EXPORT __attribute__((visibility("default")))

namespace Nerith::UI {

class IContainerUIDelegate {
 public:
  virtual ~IContainerUIDelegate() = default;
  // {"state": "normal"|"minimized"|"maximized"|"hidden", "visible": bool}
  virtual void onWindowStateChanged(const nlohmann::json& info) = 0;
  // What the front end says about itself once loaded ({"name", "version", "route"}).
  virtual void onFEAppInfo(const nlohmann::json& info) = 0;
};

class IContainerUIController {
 public:
  virtual ~IContainerUIController() = default;
  virtual void setDelegate(std::weak_ptr<IContainerUIDelegate> delegate) = 0;
  // Reads "--fe-url=<url>" (the front end; default: the built-in page)
  // and builds the window. Needs the Qt application object.
  virtual bool init(char** argv, int argc) = 0;
  // Shows the window.
  virtual bool start() = 0;
  // Takes the front end to the game's route ("#/game/<slug>").
  virtual void updateFERoute(const std::string& gameSlug) = 0;
  // Tells the front end (event "login.success").
  virtual void onLoginSuccess() = 0;
  // Shows the window, restored, and raises it.
  virtual void activateMainWindow() = 0;
  // Closes the window and ends the event loop.
  virtual void exitApp() = 0;
};

NR_CONTAINER_EXPORT std::shared_ptr<IContainerUIController> createContainerUIController();

}  // namespace Nerith::UI
