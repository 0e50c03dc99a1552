/*
 * Hands version comparison to the platform library after converting both texts.
 */
#include "StringOperator.h"

#include "nrplatform/VersionText.h"

int StringOperator::VersionCompare(const QString& first, const QString& second) {
  return nr::platform::compareVersionTexts(first.toStdString(), second.toStdString());
}
