#pragma once
// A fresh machine state with the record store "gamedata.dat" opened in it.
// Data centers live as long as the process, and CTest runs every test in a
// process of its own, so each test sees only its own.
#include <gtest/gtest.h>

#include <QString>

#include <string>

#include "Common/KVStore.h"
#include "DataCenter/DataCenter.h"
#include "nrtest/TempEnv.h"

namespace dc_test {

class StoreTest : public nr::test::TempEnvTest {
 protected:
  void SetUp() override { ASSERT_TRUE(Nerith::Common::KVStore::initialize(env.makeDir("kv"))); }
  void TearDown() override { Nerith::Common::KVStore::uninitialize(); }

  Nerith::Common::KVStore Store() const { return Nerith::Common::KVStore::getStore("gamedata.dat", "", "", true); }
  std::string Stored(const std::string& slug) const { return Store().getString(slug); }
};

}  // namespace dc_test
