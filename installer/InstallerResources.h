#pragma once
// Registers the installer's style sheets and images (":/qss", ":/icon",
// ":/bg"), a resource of a static library; safe to call any number of times.
void InitInstallerResources();
