#pragma once
// Log texts shared by the data service's units.
namespace Nerith {
namespace Launcher {

constexpr const char* kInfoPrefix = " [local game info] ";

}  // namespace Launcher
}  // namespace Nerith
