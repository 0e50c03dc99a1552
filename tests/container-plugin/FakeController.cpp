/*
 * Gives createContainerUIController a controller that has no window and appends an entry to one
 * static log for each call, also keeping the delegate and argc it is handed. Tests read and reset
 * that log through fakeControllerLog(). It lives outside the controller, so the entry "destroyed"
 * can still be read once the object is gone.
 */
#include "FakeController.h"

namespace nr::test {

FakeControllerLog& fakeControllerLog() {
  static FakeControllerLog log;
  return log;
}

namespace {

class FakeController : public Nerith::UI::IContainerUIController {
 public:
  ~FakeController() override { fakeControllerLog().calls.push_back("destroyed"); }
  void setDelegate(std::weak_ptr<Nerith::UI::IContainerUIDelegate> delegate) override {
    fakeControllerLog().delegate = delegate;
    fakeControllerLog().calls.push_back("setDelegate");
  }
  bool init(char**, int argc) override {
    fakeControllerLog().argc = argc;
    fakeControllerLog().calls.push_back("init");
    return true;
  }
  bool start() override { return record("start"); }
  // The slug becomes part of the entry: "x" is logged as "route x".
  void updateFERoute(const std::string& gameSlug) override { record("route " + gameSlug); }
  void onLoginSuccess() override { record("login"); }
  void activateMainWindow() override { record("activate"); }
  void exitApp() override { record("exit"); }

 private:
  bool record(const std::string& call) {
    fakeControllerLog().calls.push_back(call);
    return true;
  }
};

}  // namespace
}  // namespace nr::test

namespace Nerith::UI {
std::shared_ptr<IContainerUIController> createContainerUIController() {
  return std::make_shared<nr::test::FakeController>();
}
}  // namespace Nerith::UI
