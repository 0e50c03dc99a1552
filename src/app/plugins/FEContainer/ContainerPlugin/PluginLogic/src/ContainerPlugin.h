/*
 * The plug-in object is a thin shell that passes the engine's initialize, start and uninitialize
 * calls to a ContainerLogic it creates in its constructor. It is reached by interface id through
 * the table from interfaces(), and lives by reference count.
 */
#pragma once
// The container plug-in class of the module: the engine's plug-in interface
// over ContainerLogic.
#include <memory>
#include <string>
#include <vector>

#include "ContainerLogic.h"
#include "NREngine/Engine.h"
#include "VorrelModule.h"

namespace Nerith::Container {

inline constexpr const char* kModuleId = "{303a2b6d-fd44-4d2a-a2e6-e7a14d41bd93}";
inline constexpr const char* CLSID_ContainerPlugin = "{cd87a620-d35f-4c4e-9365-e9391489d6b2}";
inline constexpr const char* IID_IContainerPlugin = "{9e8c70b1-02f1-495e-bf56-2dab87bc6b5c}";

// A marker interface.
class IContainerPlugin : public Vorrel::IUnknown {};

class ContainerPlugin : public Engine::IPlugin, public IContainerPlugin {
 public:
  // make_shared is required, not just convenient: the logic's init calls shared_from_this.
  ContainerPlugin() : m_logic(std::make_shared<ContainerLogic>()) {}

  const std::string& name() override;
  bool initialize(const std::shared_ptr<Engine::Platform>& platform) override { return m_logic->init(platform); }
  bool start() override { return m_logic->start(); }
  void stop() override {}
  void uninitialize() override { m_logic->uninit(); }

  static const std::vector<Vorrel::InterfaceEntry>& interfaces();

 protected:
  // Protected, so holders of the class cannot delete it directly and must give it up through
  // Release.
  ~ContainerPlugin() override = default;

 private:
  std::shared_ptr<ContainerLogic> m_logic;
};

}  // namespace Nerith::Container
