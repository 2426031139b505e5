// The guard the unit tests use to put process-wide settings back: every
// variable of the option table is among those it saves, and each kind of
// setting (number, text, pointer, signal flag, option source) comes back.
#include "tests/support/globals_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/ia_config.h"
#include "common/ia_globals.h"
#include "common/ia_startup.h"

namespace {

using velmor::testing::GlobalsGuard;

// A variable added to the option table but not to the guard would leak from
// one test into the next.
TEST(GlobalsGuard, SavesEveryVariableOfTheOptionTable) {
  const GlobalsGuard guard;
  for (const ia_switch* sw = ia_switches; sw->letter != 0; ++sw) {
    EXPECT_TRUE(guard.keeps(sw->value)) << sw->long_name;
  }
}

TEST(GlobalsGuard, PutsBackEveryKindOfSetting) {
  ia_switch* cache_row = find_switch("cachesize");
  ASSERT_NE(cache_row, nullptr);
  const GlobalsGuard outer;  // leaves this test's own changes to no other
  debug_level = 3;
  std::snprintf(ia_logger_socaddr, sizeof ia_logger_socaddr, "%s", "10.0.0.1:7000");
  ia_own_x509 = nullptr;
  ia_shutdown = 0;
  cache_row->source = CFG_DEFAULT;
  {
    const GlobalsGuard guard;
    debug_level = 0x1000;
    std::snprintf(ia_logger_socaddr, sizeof ia_logger_socaddr, "%s", "192.168.1.1:1");
    ia_own_x509 = reinterpret_cast<X509*>(&debug_level);
    ia_shutdown = 1;
    cache_row->source = CFG_CFILE;
  }
  EXPECT_EQ(debug_level, 3);
  EXPECT_STREQ(ia_logger_socaddr, "10.0.0.1:7000");
  EXPECT_EQ(ia_own_x509, nullptr);
  EXPECT_EQ(ia_shutdown, 0);
  EXPECT_EQ(cache_row->source, CFG_DEFAULT);
}

}  // namespace
