// The library file also loads as a Qt Designer custom-widget plug-in.
#include "UiKit/AutoElideLabel.h"
#include "nrtest/TempEnv.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>

namespace {

// The shared library in the build's binary directory; the tests open it as a plug-in or as a plain
// library.
QString libraryPath() { return QString::fromStdString(nr::test::binDir()) + "/libNRUiKit.so"; }

TEST(DesignerPlugin, MetadataNamesTheCollectionInterface) {
  QPluginLoader loader(libraryPath());
  // Read from the library file without creating the plug-in object.
  const QJsonObject meta = loader.metaData();
  EXPECT_EQ(meta.value("IID").toString(), "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface");
  EXPECT_EQ(meta.value("className").toString(), "ZaZozePlugin");
#ifdef QT_NO_DEBUG
  // The expected flag follows this test's own build mode, so the test and the library have to be
  // built alike.
  EXPECT_FALSE(meta.value("debug").toBool());
#else
  EXPECT_TRUE(meta.value("debug").toBool());
#endif
  EXPECT_TRUE(meta.value("MetaData").toObject().isEmpty());
}

TEST(DesignerPlugin, OffersTheElidingLabel) {
  QPluginLoader loader(libraryPath());
  QObject* instance = loader.instance();
  ASSERT_TRUE(instance) << loader.errorString().toStdString();
  EXPECT_TRUE(instance->inherits("ZaZozePlugin"));
  // The interface must be found under its identifier as well as under its class name; the
  // qobject_cast below relies on the identifier.
  EXPECT_TRUE(instance->qt_metacast("org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface"));
  EXPECT_TRUE(instance->qt_metacast("QDesignerCustomWidgetCollectionInterface"));
  auto* collection = qobject_cast<QDesignerCustomWidgetCollectionInterface*>(instance);
  ASSERT_TRUE(collection);
  const auto widgets = collection->customWidgets();
  ASSERT_EQ(widgets.size(), 1);
  QDesignerCustomWidgetInterface* label = widgets.front();
  EXPECT_EQ(label->name(), "AutoElideLabel");
  EXPECT_EQ(label->group(), "ZaZozeCustomWidget");
  EXPECT_EQ(label->domXml(), R"(<widget class="AutoElideLabel" name="autoelidelabel"/>)");
  EXPECT_TRUE(label->toolTip().isEmpty() && label->whatsThis().isEmpty() && label->includeFile().isEmpty());
  EXPECT_TRUE(label->codeTemplate().isEmpty());
  EXPECT_TRUE(label->icon().isNull());
  EXPECT_FALSE(label->isContainer());
  EXPECT_FALSE(label->isInitialized());
  // A null form editor is accepted, and the call alone flips the initialized state.
  label->initialize(nullptr);
  EXPECT_TRUE(label->isInitialized());

  QWidget parent;
  QWidget* made = label->createWidget(&parent);
  // qobject_cast compares meta-objects, so it succeeds only if the library and this test share one
  // AutoElideLabel class.
  auto* elide = qobject_cast<UiKit::AutoElideLabel*>(made);
  ASSERT_TRUE(elide);
  EXPECT_EQ(elide->parentWidget(), &parent);
  EXPECT_EQ(elide->textElideMode(), Qt::ElideMiddle);
}

TEST(DesignerPlugin, InstanceIsMadeOnceAndRemadeAfterDeletion) {
  QLibrary library(libraryPath());
  using Instance = QObject* (*)();
  // Qt's exported entry point for a plug-in, called directly to bypass QPluginLoader and its
  // handling of the instance.
  auto instance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
  ASSERT_TRUE(instance) << library.errorString().toStdString();
  QObject* first = instance();
  ASSERT_TRUE(first);
  EXPECT_EQ(instance(), first);
  // The library keeps a guarded pointer to its instance, so deleting the object clears it and the
  // next call makes a new one.
  delete first;
  QObject* again = instance();
  ASSERT_TRUE(again);
  // Checked by type and not by address, because the new object may land where the old one was.
  EXPECT_TRUE(again->inherits("ZaZozePlugin"));
  delete again;
}

}  // namespace
