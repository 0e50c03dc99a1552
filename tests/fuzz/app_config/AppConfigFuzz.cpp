// The application configuration "app.conf.dat" behind its signature
// (NRBase's AppConfigManager and its loader). The first byte picks the form
// of the rest (its value modulo 4):
//   0  the whole file;
//   1  the plain text, enciphered and signed with the build's keys;
//   2  the signed part (IV and cipher text), signed with the build's key;
//   3  the plain text, read into the model without the file.
// A file is taken exactly when its signature holds, its cipher text
// deciphers and the text is a configuration the model's checks pass.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

#include "Base/AppConfigManager.h"
#include "Common/Json.h"
#include "Crypto.h"
#include "Details/ConfigFileLoader.h"
#include "FuzzTarget.h"

namespace nr::fuzz::app_config_target {

using Nerith::Base::AppConfigManager;

// Reaches the protected steps.
struct Config : AppConfigManager {
  using AppConfigManager::initialize;
  using AppConfigManager::validateModel;
};

const std::string& keyFile(const char* path) {
  static std::vector<std::pair<std::string, std::string>> read;
  for (const auto& [name, text] : read)
    if (name == path) return text;
  read.emplace_back(path, nr::fuzz::readFile(path));
  return read.back().second;
}

const std::string& privateKey() { return keyFile(NR_TEST_PRIVATE_KEY); }
const std::string& aesKey() {
  static const std::string key = [] {
    std::string k = keyFile(NR_TEST_AES_KEY);
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r' || k.back() == ' ')) k.pop_back();
    return k;
  }();
  return key;
}

std::vector<uint8_t> signedFile(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> file = nrcore::rsaSign(privateKey(), body);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Whether the text is a configuration the model's checks take.
bool acceptable(const std::string& text) {
  try {
    const nlohmann::json value = Nerith::Common::Json::parseBounded(text);
    if (value.is_discarded()) return false;
    AppConfigManager::Model model;
    Nerith::Base::from_json(value, model);
    return Config::validateModel(model);
  } catch (const std::exception&) {
    return false;
  }
}

bool load(const std::vector<uint8_t>& file) {
  const std::string path = nr::fuzz::freshFolder("app_config") + "/app.conf.dat";
  nr::fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
  std::vector<uint8_t> plain;
  const bool loaded = Nerith::Base::Details::ConfigFileLoader::LoadConfig(plain, path);
  NR_FUZZ_CHECK(!loaded || !plain.empty(), "a file taken with no text");
  return Config::initialize(path);
}

}  // namespace nr::fuzz::app_config_target

NR_FUZZ_TARGET(app_config) {
  using namespace nr::fuzz::app_config_target;
  nr::fuzz::Bytes in(data, size);
  const int form = in.byte() % 4;
  const std::string_view rest = in.rest();
  const std::vector<uint8_t> bytes(rest.begin(), rest.end());
  const std::string text(rest);
  switch (form) {
    case 0:
      load(bytes);
      return;
    case 1: {
      if (privateKey().empty() || bytes.size() > (256u << 10)) return;
      std::vector<uint8_t> body = nrcore::randomBytes(16);
      const std::vector<uint8_t> cipher = nrcore::aesCbcEncrypt(bytes.data(), bytes.size(), aesKey(), body);
      body.insert(body.end(), cipher.begin(), cipher.end());
      const bool taken = load(signedFile(body));
      NR_FUZZ_CHECK(taken == (!bytes.empty() && acceptable(text)), "a signed configuration taken otherwise than its text");
      return;
    }
    case 2: {
      if (privateKey().empty() || bytes.size() > (256u << 10)) return;
      load(signedFile(bytes));
      return;
    }
    default: {
      acceptable(text);
      AppConfigManager::Model model;
      Nerith::Base::from_json(Nerith::Common::Json::parseBounded(text), model);
      nlohmann::json out;
      Nerith::Base::to_json(out, model);
      return;
    }
  }
}
