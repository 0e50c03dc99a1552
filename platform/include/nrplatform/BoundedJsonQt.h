#pragma once
// The bounded parse of nrplatform/BoundedJson.h for Qt's JSON documents:
// the same size and depth bounds, checked before QJsonDocument sees the
// text. Header only, for the libraries that use Qt Core.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <string_view>

#include "nrplatform/BoundedJson.h"

namespace nr::platform {

// The document, or a null document when the text is refused by the bounds
// (`error` then says DocumentTooLarge or DeepNesting at offset 0) or does
// not parse (`error` as QJsonDocument::fromJson gives it).
inline QJsonDocument parseQJsonBounded(const QByteArray& text, QJsonParseError* error = nullptr,
                                       const JsonBounds& bounds = {}) {
  const JsonRefusal refusal =
      jsonBoundsRefusal(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), bounds);
  if (refusal != JsonRefusal::None) {
    if (error) {
      error->offset = 0;
      error->error = refusal == JsonRefusal::TooLarge ? QJsonParseError::DocumentTooLarge : QJsonParseError::DeepNesting;
    }
    return QJsonDocument();
  }
  return QJsonDocument::fromJson(text, error);
}

}  // namespace nr::platform
