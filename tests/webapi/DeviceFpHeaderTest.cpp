// Built into a folder of its own beside a fake fingerprint library: once the
// library delivered a fingerprint, every request carries its current value.
#include "WebApiFixture.h"

namespace webapi {
namespace {

using Nerith::Common::HttpMethod;
using nr::test::HttpRoute;

TEST_F(WebApiTest, FingerprintFromTheLibraryGoesOutOnceDeliveredAlsoAfterInitialize) {
  server.route("GET", "/echo", HttpRoute::json(R"({"data":"ok"})"));
  auto send = [&]() {
    server.clearRequests();
    Outcome<std::string> out;
    client.requestGameApi("/echo", HttpMethod::GET, "", {}, {}, out.callback(), out.timeout(), 20000);
    EXPECT_TRUE(out.wait());
    return onlyRequest().headerValues("x-nr-device_fp");
  };
  // The client is made before the library has delivered anything.
  client.initialize(server.baseUrl());
  EXPECT_TRUE(send().empty());

  setenv("NR_FAKE_DEVICEFP", "fp-7f3a9c", 1);
  auto& devices = Nerith::Common::StackSingleton<Nerith::Base::DeviceManager>::getInstance();
  devices.init();
  ASSERT_TRUE(nr::test::waitUntil([&] { return !devices.getDeviceFp().empty(); }, 30000));
  EXPECT_EQ(send(), std::vector<std::string>{"fp-7f3a9c"});

  // A refreshed fingerprint replaces the one sent before.
  setenv("NR_FAKE_DEVICEFP", "fp-00d1e2", 1);
  EXPECT_EQ(send(), std::vector<std::string>{"fp-00d1e2"});

  // A client made once the fingerprint is known carries it from the start.
  client.initialize(server.baseUrl());
  EXPECT_EQ(send(), std::vector<std::string>{"fp-00d1e2"});
  unsetenv("NR_FAKE_DEVICEFP");
}

}  // namespace
}  // namespace webapi
