#pragma once
// The host's main window, for dialogs that need an owner. The pointer reads
// as null once the window is destroyed. GUI thread only.
#include "Gui/GuiExport.h"

class QWidget;

namespace Nerith::Gui {

NR_GUI_EXPORT void SetMainWindow(QWidget* window);
NR_GUI_EXPORT QWidget* GetMainWindow();

}  // namespace Nerith::Gui
