// Built into a folder of its own beside a fake fingerprint library: once the
// library delivered a fingerprint, every request carries it.
#include "WebApiFixture.h"

namespace webapi {
namespace {

using Nerith::Common::HttpMethod;
using nr::test::HttpRoute;

TEST_F(WebApiTest, FingerprintFromTheLibraryGoesOutOnceDelivered) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  setenv("NR_FAKE_DEVICEFP", "fp-7f3a9c", 1);
  auto& devices = Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance();
  devices.init();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !devices.getDeviceFp().empty(); }, 4000));
  // Headers are taken when the client is made.
  client.initialize(server.baseUrl());
  Outcome<std::string> out;
  client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 2000);
  ASSERT_TRUE(out.wait());
  EXPECT_EQ(onlyRequest().headerValues("x-nr-device_fp"), std::vector<std::string>{"fp-7f3a9c"});
  unsetenv("NR_FAKE_DEVICEFP");
}

}  // namespace
}  // namespace webapi
