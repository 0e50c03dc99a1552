#include "NRQComm/StringOperator.h"

#include "nrplatform/VersionText.h"

int StringOperator::VersionCompare(const QString& a, const QString& b) {
  return nr::platform::compareVersionTexts(a.toStdString(), b.toStdString());
}
