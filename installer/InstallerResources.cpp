/*
 * Loads the two resource sets once, using a function-local static as the guard.
 */
#include "InstallerResources.h"

#include <QtGlobal>

static void registerResources() {
  Q_INIT_RESOURCE(installer_style);
  Q_INIT_RESOURCE(installer_images);
}

void InitInstallerResources() {
  static const bool done = [] {
    registerResources();
    return true;
  }();
  (void)done;
}
