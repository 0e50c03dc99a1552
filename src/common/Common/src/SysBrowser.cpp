#include "Common/SysBrowser.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace Nerith::Common::SysBrowser {

void LaunchUrlWithDefaultBrowser(const std::string& url) {
  // Qt asks a handler registered for the scheme first, then the desktop
  // (xdg-open here). The result is of no use to the caller.
  (void)QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
}

}  // namespace Nerith::Common::SysBrowser
