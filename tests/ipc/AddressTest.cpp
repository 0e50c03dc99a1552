/*
 * Checks how an IPC address turns a node id, flag bits and the session into a pipe name, and how
 * addresses are ordered. Automatic ids come from one counter per process, so the tests compare ids
 * with each other, or ask a fresh helper process when absolute numbers matter. The session comes
 * from a file in the test's folder, which has to be written before the address is constructed.
 */
#include "Common/IPCAddress.h"
#include "nrtest/TempEnv.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Nerith::Common::IPCAddress;
using nr::test::TempEnvTest;

// Every valid name starts with this prefix; the session, node and process parts follow in that
// order.
const std::string P = "\\\\.\\pipe\\{32234789-7fc8-48bd-a98c-3186e6c8768e}";

TEST_F(TempEnvTest, FreshProcessCountsAutomaticIdsFromOne) {
  QProcess helper;
  helper.start(QString::fromStdString(nr::test::binDir() + "/nr_ipc_helper"), {"names"});
  ASSERT_TRUE(helper.waitForFinished(20000));
  ASSERT_EQ(helper.exitCode(), 0);
  // Each line is a label, a space and the rest. Reading the label stops at the space, so substr(1)
  // removes it; the rest may end in a space, as for "connection", whose name is empty.
  std::istringstream out(helper.readAllStandardOutput().toStdString());
  std::map<std::string, std::string> lines;
  std::string label, rest;
  while (out >> label && std::getline(out, rest)) lines[label] = rest.substr(1);
  const std::string pid = lines["pid"];
  ASSERT_FALSE(pid.empty());

  // label -> "nodeId valid name"
  const std::map<std::string, std::string> expected = {
      {"first", "1 1 " + P + "#sid_1#nid_1#pid_" + pid},
      {"fixed", "7 1 " + P + "#sid_1#nid_7"},
      {"connection", "0 0 "},
      {"second", "2 1 " + P + "#sid_1#nid_2#pid_" + pid},
      {"copy", "1 1 " + P + "#sid_1#nid_1#pid_" + pid},
      {"third", "3 1 " + P + "#sid_1#nid_3#pid_" + pid},
  };
  // The automatic addresses get 1, 2 and 3 although a fixed one, a connection and a copy are made
  // too, so those take no number. A label missing from the output reads as empty and fails here.
  for (const auto& [name, want] : expected) EXPECT_EQ(lines[name], want) << name;
}

TEST_F(TempEnvTest, KindsGiveTheirValidityAndPipeNames) {
  struct Case {
    uint64_t node;
    uint8_t flags;
    bool valid;
    std::string name;
  };
  // Flag bit 0 makes an address invalid and its name empty, whatever bit 1 says; bit 1 drops the
  // session part. The largest node id is invalid as well, the one below it is not. 0xF6 has bit 1
  // set and bit 0 clear, 0xF4 has both clear.
  const Case cases[] = {
      {7, 0, true, P + "#sid_1#nid_7"},
      {7, 2, true, P + "#nid_7"},
      {7, 1, false, ""},
      {7, 3, false, ""},
      {0, 1, false, ""},
      {UINT64_MAX, 0, false, ""},
      {UINT64_MAX - 1, 0xF6, true, P + "#nid_18446744073709551614"},  // bit 1 set, other bits inert
      {UINT64_MAX - 1, 0xF4, true, P + "#sid_1#nid_18446744073709551614"},
  };
  for (const Case& c : cases) {
    IPCAddress a(c.node, c.flags);
    EXPECT_EQ(a.isValid(), c.valid) << c.node << "/" << int(c.flags);
    EXPECT_EQ(a.formatPipeName(), c.name) << c.node << "/" << int(c.flags);
    // Invalid addresses keep their node and flags too. No case pairs node 0 with a clear bit 0, as
    // that would draw an automatic id.
    EXPECT_EQ(a.nodeId(), c.node);
    EXPECT_EQ(a.flags(), c.flags);
  }
  // Flag bit 1 does not drop the session of an automatic address.
  IPCAddress automatic(0, 2);
  EXPECT_EQ(automatic.formatPipeName(), P + "#sid_1#nid_" + std::to_string(automatic.nodeId()) + "#pid_" +
                                            std::to_string(::getpid()));
}

TEST_F(TempEnvTest, ConnectionAndFixedAddressesTakeNoCounterValue) {
  IPCAddress before;
  IPCAddress connection(0, 1);
  IPCAddress fixed(5);
  IPCAddress copy(before);
  IPCAddress assigned(9);
  assigned = before;
  IPCAddress after;
  // If `before` drew 5, `after` must draw 6, whatever earlier tests in this process used up.
  EXPECT_EQ(after.nodeId(), before.nodeId() + 1);
  EXPECT_EQ(copy.nodeId(), before.nodeId());
  EXPECT_EQ(assigned.formatPipeName(), before.formatPipeName());
  EXPECT_EQ(connection.nodeId(), 0u);
}

TEST_F(TempEnvTest, SessionQueryDecidesTheSessionPart) {
  struct Case {
    std::string file;  // contents of <root>/session/id
    std::string part;
  };
  // A session that cannot be read as a number counts as 0, and so does 99999999999, which does not
  // fit in 32 bits. The closing "#" in each part keeps session 3 from matching 30.
  const Case cases[] = {{"3\n", "#sid_3#"}, {"fail", "#sid_0#"}, {"", "#sid_0#"}, {"99999999999", "#sid_0#"}};
  for (const Case& c : cases) {
    env.writeFile("platform/session/id", c.file);
    EXPECT_EQ(IPCAddress(7).formatPipeName(), P + c.part + "nid_7") << c.file;
    EXPECT_NE(IPCAddress().formatPipeName().find(c.part), std::string::npos) << c.file;
  }
}

TEST_F(TempEnvTest, OrderingComparesFlagsThenNodeThenSessionButNotProcess) {
  // The lower node id has the higher flags, so only a comparison that looks at flags first passes.
  IPCAddress low(9, 0), high(1, 1);
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);

  EXPECT_TRUE(IPCAddress(3) < IPCAddress(4));
  EXPECT_FALSE(IPCAddress(4) < IPCAddress(4));

  // An automatic address and the fixed address of its node id are one key.
  IPCAddress automatic;
  IPCAddress fixed(automatic.nodeId());
  // Neither is less, so a std::map or std::set would treat them as the same key although their
  // pipe names differ by the process part.
  EXPECT_FALSE(automatic < fixed);
  EXPECT_FALSE(fixed < automatic);
  EXPECT_NE(automatic.formatPipeName(), fixed.formatPipeName());

  // The addresses above keep session 1, taken when they were constructed; only the one made next
  // sees 2.
  env.writeFile("platform/session/id", "2");
  IPCAddress otherSession(automatic.nodeId());
  EXPECT_TRUE(fixed < otherSession);
  EXPECT_FALSE(otherSession < fixed);
}

TEST(IPCAddressConcurrency, ConcurrentConstructionNeverRepeatsAnId) {
  constexpr int kThreads = 8, kEach = 2000;
  std::vector<std::vector<uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      // Each thread appends only to its own inner vector, and the outer one already has its full
      // size, so no lock is needed.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(IPCAddress().nodeId());
    });
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (const auto& v : ids) {
    // Sorted allows equal neighbours; repeats are caught by the size of the set below.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // With 16000 distinct ids, a span of 15999 leaves no gap, for example 101 to 16100. This holds
  // only while nothing else in the process makes automatic addresses.
  EXPECT_EQ(*all.rbegin() - *all.begin(), uint64_t(kThreads * kEach - 1));
}

}  // namespace
