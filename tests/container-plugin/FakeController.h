#pragma once
// A controller that records its calls, in place of the web container.
#include <memory>
#include <string>
#include <vector>

#include "NRContainer/ContainerUI.h"

namespace nr::test {

struct FakeControllerLog {
  std::vector<std::string> calls;
  std::weak_ptr<Nerith::UI::IContainerUIDelegate> delegate;
  int argc = 0;
};

// The log of the controllers made by createContainerUIController.
FakeControllerLog& fakeControllerLog();

}  // namespace nr::test
