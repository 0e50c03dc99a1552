#pragma once
// The bounded parse of nrplatform/BoundedJson.h for Qt's JSON documents:
// the same size and depth bounds, checked before QJsonDocument sees the
// text. Header only, for the libraries that use Qt Core.
//
// Qt's own parser loses memory on an object that names one key twice when
// the earlier value is an array or an object, so a text that may repeat a
// key is read by the JSON parse of BoundedJson.h instead (strict JSON only,
// the last of the repeated keys taken, as Qt takes it) and handed over as a
// Qt document.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nrplatform/BoundedJson.h"

namespace nr::platform {

// True when some object of the text may name a key twice: two keys of one
// object alike byte for byte, or a key written with an escape (which may
// spell the same key otherwise). Keys of a text that is not JSON are judged
// as far as it reads as JSON.
inline bool jsonMayRepeatKey(std::string_view text) {
  struct Frame {
    bool object = false;
    bool expectKey = false;
    std::unordered_set<std::string_view> keys;
  };
  std::vector<Frame> frames;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = i + 1;
      bool escaped = false;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          escaped = true;
          ++i;
        }
      }
      if (frames.empty() || !frames.back().object || !frames.back().expectKey) continue;
      Frame& frame = frames.back();
      frame.expectKey = false;
      if (escaped || !frame.keys.insert(text.substr(start, i - start)).second) return true;
    } else if (c == '{' || c == '[') {
      frames.emplace_back();
      frames.back().object = frames.back().expectKey = c == '{';
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
    } else if (c == ',' && !frames.empty() && frames.back().object) {
      frames.back().expectKey = true;
    }
  }
  return false;
}

// A parsed array or object as Qt's document: Qt reads the value's compact
// text (which names no key twice), so that every number is kept as Qt's
// own parse keeps it (an integer of 64 signed bits whole, which a document
// built value by value would round to a double past 2^53).
inline QJsonDocument qjsonDocumentOf(const nlohmann::json& value) {
  const std::string text = value.dump();
  return QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(text.size())));
}

// The document, or a null document when the text is refused by the bounds
// (`error` then says DocumentTooLarge or DeepNesting at offset 0) or does
// not parse (`error` as QJsonDocument::fromJson gives it; for a text that
// may repeat a key, IllegalValue at the byte where it stops being JSON or
// at 0 when its top is neither an array nor an object, IllegalNumber for a
// number out of range).
inline QJsonDocument parseQJsonBounded(const QByteArray& text, QJsonParseError* error = nullptr,
                                       const JsonBounds& bounds = {}) {
  const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
  const JsonRefusal refusal = jsonBoundsRefusal(view, bounds);
  if (refusal != JsonRefusal::None) {
    if (error) {
      error->offset = 0;
      error->error = refusal == JsonRefusal::TooLarge ? QJsonParseError::DocumentTooLarge : QJsonParseError::DeepNesting;
    }
    return QJsonDocument();
  }
  // Qt's own parse reads past a NUL (and refuses what trails the value);
  // nlohmann's would stop there.
  if (!jsonMayRepeatKey(view)) return QJsonDocument::fromJson(text, error);
  if (const std::size_t nul = jsonNulAt(view); nul != std::string_view::npos) {
    if (error) {
      error->offset = int(nul);
      error->error = QJsonParseError::IllegalValue;
    }
    return QJsonDocument();
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(view.begin(), view.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (error) {
      error->offset = e.byte > 0 ? int(e.byte - 1) : 0;
      error->error = QJsonParseError::IllegalValue;
    }
    return QJsonDocument();
  } catch (const nlohmann::json::exception&) {  // a number out of range
    if (error) {
      error->offset = 0;
      error->error = QJsonParseError::IllegalNumber;
    }
    return QJsonDocument();
  }
  if (!value.is_structured()) {
    if (error) {
      error->offset = 0;
      error->error = QJsonParseError::IllegalValue;
    }
    return QJsonDocument();
  }
  if (error) {
    error->offset = 0;
    error->error = QJsonParseError::NoError;
  }
  return qjsonDocumentOf(value);
}

}  // namespace nr::platform
