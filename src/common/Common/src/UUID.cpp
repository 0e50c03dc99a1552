/*
 * Makes a random UUID as text, with or without the surrounding braces.
 */
#include "Common/UUID.h"

#include <QUuid>

namespace Nerith::Common::UUID {

std::string CreateUuid(bool withBraces) {
  return QUuid::createUuid().toString(withBraces ? QUuid::WithBraces : QUuid::WithoutBraces).toStdString();
}

}  // namespace Nerith::Common::UUID
