// The bounded JSON parse (nrplatform/BoundedJson.h): its DOM, SAX, yes-or-no
// and Qt forms, and NRCommon's wrappers, on any text. What is taken keeps
// the depth bound, round-trips through its dump, and the forms agree (Qt's
// document with the value, for a text both take).
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <string>
#include <utility>
#include <vector>

#include "Common/Json.h"
#include "FuzzTarget.h"
#include "nrplatform/BoundedJson.h"
#include "nrplatform/BoundedJsonQt.h"

namespace nr::fuzz::json_target {

using nlohmann::json;

// Deepest nesting of arrays and objects, counted without recursion.
int depthOf(const json& root) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const json& child : *value) todo.push_back({&child, depth + 1});
  }
  return deepest;
}

int depthOf(const QJsonValue& root) {
  int deepest = 0;
  std::vector<std::pair<QJsonValue, int>> todo{{root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (value.isArray()) {
      deepest = std::max(deepest, depth + 1);
      for (const QJsonValue child : value.toArray()) todo.push_back({child, depth + 1});
    } else if (value.isObject()) {
      deepest = std::max(deepest, depth + 1);
      for (const QJsonValue child : value.toObject()) todo.push_back({child, depth + 1});
    }
  }
  return deepest;
}

// Counts events and the nesting the SAX parse reports.
struct Counter : nlohmann::json_sax<json> {
  int depth = 0, deepest = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth >= 0; }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return --depth >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
};

}  // namespace nr::fuzz::json_target

NR_FUZZ_TARGET(json) {
  using namespace nr::fuzz::json_target;
  using nr::platform::JsonBounds;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  nr::platform::JsonRefusal why = nr::platform::JsonRefusal::None;
  std::string reason;
  const json value = nr::platform::parseJsonBounded(text, {}, false, &why, &reason);
  const bool taken = !value.is_discarded();
  NR_FUZZ_CHECK(taken == nr::platform::acceptJsonBounded(text), "the parse and the yes-or-no form differ");
  NR_FUZZ_CHECK(taken == (why == nr::platform::JsonRefusal::None), "a refusal without its reason");
  NR_FUZZ_CHECK(taken || !reason.empty(), "a refusal without its text");
  if (taken) {
    NR_FUZZ_CHECK(depthOf(value) <= nr::platform::kJsonMaxDepth, "a value deeper than the bound");
    const std::string dumped = value.dump();
    const json again = nr::platform::parseJsonBounded(dumped);
    NR_FUZZ_CHECK(again == value, "the dump does not read back as the value: " + dumped);
    NR_FUZZ_CHECK(Nerith::Common::Json::Safe(value).sdump() == dumped, "the safe dump differs");
    NR_FUZZ_CHECK(Nerith::Common::Json::Safe::sparse(std::string(text)) == value, "the safe parse differs");
  } else {
    NR_FUZZ_CHECK(Nerith::Common::Json::Safe::sparse(std::string(text)).is_null(), "the safe parse took a refusal");
  }

  Counter counter;
  const bool saxTaken = nr::platform::saxParseJsonBounded(text, &counter);
  NR_FUZZ_CHECK(saxTaken == taken, "the SAX parse and the DOM parse differ");
  // (A repeated key's earlier values are seen by the SAX parse only.)
  NR_FUZZ_CHECK(!saxTaken || counter.deepest == depthOf(value) ||
                    (counter.deepest > depthOf(value) && nr::platform::jsonMayRepeatKey(text)),
                "the SAX parse nests otherwise");

  // A tight bound, with and without comments, holds as the default one does.
  for (const bool comments : {false, true}) {
    const JsonBounds tight{size, 3};
    const json small = nr::platform::parseJsonBounded(text, tight, comments);
    NR_FUZZ_CHECK(small.is_discarded() || depthOf(small) <= 3,
                  std::string("a value deeper than a bound of 3, comments ") + (comments ? "on" : "off"));
    if (!comments) NR_FUZZ_CHECK(small.is_discarded() || small == value, "a tight bound changed the value");
  }
  if (size > 0) {
    const JsonBounds shorter{size - 1, nr::platform::kJsonMaxDepth};
    NR_FUZZ_CHECK(nr::platform::parseJsonBounded(text, shorter).is_discarded(), "a text longer than the bound taken");
  }

  // Qt's document: the same bounds hold.
  QJsonParseError error{};
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QJsonDocument doc = nr::platform::parseQJsonBounded(bytes, &error);
  if (!doc.isNull()) {
    const QJsonValue top = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
    NR_FUZZ_CHECK(depthOf(top) <= nr::platform::kJsonMaxDepth, "a Qt document deeper than the bound");
    // A text that may repeat a key is read by the other parse: both read a
    // strict text alike.
    if (taken) NR_FUZZ_CHECK(nr::platform::qjsonDocumentOf(value) == doc, "Qt's document and the value differ");
  }
  const QJsonDocument tightDoc = nr::platform::parseQJsonBounded(bytes, &error, JsonBounds{size, 3});
  if (!tightDoc.isNull()) {
    const QJsonValue top = tightDoc.isArray() ? QJsonValue(tightDoc.array()) : QJsonValue(tightDoc.object());
    NR_FUZZ_CHECK(depthOf(top) <= 3, "a Qt document deeper than a bound of 3");
  }
}
