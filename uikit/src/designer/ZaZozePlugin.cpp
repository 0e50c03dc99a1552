#include "designer/ZaZozePlugin.h"

#include "UiKit/AutoElideLabel.h"

#include <memory>

namespace {

// The widget interfaces, made when the library is loaded and destroyed when
// it is unloaded.
struct WidgetList {
  WidgetList() : label(std::make_unique<ZaZozeWidgetPlugin<UiKit::AutoElideLabel>>(QStringLiteral("AutoElideLabel"))) {
    if (label) widgets.append(label.get());
  }
  std::unique_ptr<QDesignerCustomWidgetInterface> label;
  QList<QDesignerCustomWidgetInterface*> widgets;
};

const WidgetList s_widgetList;

}  // namespace

ZaZozePlugin::ZaZozePlugin(QObject* parent) : QObject(parent) {}

QList<QDesignerCustomWidgetInterface*> ZaZozePlugin::customWidgets() const { return s_widgetList.widgets; }
