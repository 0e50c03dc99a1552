#pragma once
// Qt Designer side of the library: the same file loads as a custom-widget
// plug-in that offers the toolkit's AutoElideLabel.
#include <QtUiPlugin/QDesignerCustomWidgetCollectionInterface>
#include <QtUiPlugin/QDesignerCustomWidgetInterface>

#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>

// One widget class offered to Designer under a name.
template <class WidgetClass>
class ZaZozeWidgetPlugin : public QDesignerCustomWidgetInterface {
 public:
  explicit ZaZozeWidgetPlugin(const QString& name) : m_name(name) {}
  ~ZaZozeWidgetPlugin() override = default;

  QString name() const override { return m_name; }
  QString group() const override { return QStringLiteral("ZaZozeCustomWidget"); }
  QString toolTip() const override { return QString(); }
  QString whatsThis() const override { return QString(); }
  QString includeFile() const override { return QString(); }
  QIcon icon() const override { return QIcon(); }
  bool isContainer() const override { return m_container; }
  QWidget* createWidget(QWidget* parent) override { return new WidgetClass(parent); }
  bool isInitialized() const override { return m_initialised; }
  void initialize(QDesignerFormEditorInterface*) override { m_initialised = true; }
  QString domXml() const override {
    return QStringLiteral("<widget class=\"%1\" name=\"%2\"/>").arg(m_name, m_name.toLower());
  }
  QString codeTemplate() const override { return QString(); }

 private:
  bool m_initialised = false;
  bool m_container = false;
  QString m_name;
};

class ZaZozePlugin : public QObject, public QDesignerCustomWidgetCollectionInterface {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QDesignerCustomWidgetCollectionInterface")
  Q_INTERFACES(QDesignerCustomWidgetCollectionInterface)

 public:
  explicit ZaZozePlugin(QObject* parent = nullptr);
  // A copy of the library's widget list.
  QList<QDesignerCustomWidgetInterface*> customWidgets() const override;
};
