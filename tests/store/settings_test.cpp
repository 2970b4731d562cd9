/*
 * Checks the device id, alias and downloads folder as they pass between callers, the values held
 * in memory and the config table. A missing id or alias is made on first request and stored, which
 * leaves a new_device row in the events table or pushes a device_updated event to the platform.
 * Tests write to config directly to stand for values from an earlier run, and restart to prove
 * that a value was really stored. Native events are recorded by the platform layer, so a test can
 * count the announcements.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/aliases.h"
#include "platform/platform.h"
#include "store/config.h"
#include "store/store_fixture.h"

namespace {

namespace database = quorlin::database;
namespace settings = quorlin::settings;
namespace platform = quorlin::platform;
using store_test::exec_sql;
using store_test::rows;
using store_test::single;
using store_test::StoreTest;

// Compared as whole text with the recorded events, so even the space after the colon matters.
const std::string kDeviceUpdated = R"({"action": "device_updated"})";

// Gives id, date_created and the event's JSON, in that order, for each new_device row. The quotes
// in the pattern make it match the JSON string and not a longer word that contains it.
std::vector<std::vector<std::string>> new_device_events() {
  return rows("select id, date_created, event from events where event like '%\"new_device\"%'");
}

// Forgets everything held in memory and opens the store again, as a restart does.
void restart() {
  // The data folder stays the same, so stored values survive. Calling SetUp instead would move to
  // a new, empty folder.
  database::reset_store_for_tests();
  settings::reset_for_tests();
}

TEST_F(StoreTest, TheDeviceIdIsMadeOnceAndKeptAcrossARestart) {
  const std::string id = settings::get_deviceid();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  EXPECT_EQ(database::get_config("userid", true), id);
  EXPECT_EQ(settings::get_deviceid(), id);

  const auto events = new_device_events();
  ASSERT_EQ(events.size(), 1u);
  // One 13-digit time serves as the row's id, its date_created column and the date_created inside
  // the JSON, so all three must agree.
  const std::string& when = events[0][0];
  EXPECT_TRUE(std::regex_match(when, std::regex("[0-9]{13}")));
  EXPECT_EQ(events[0][1], when);
  EXPECT_EQ(events[0][2], R"({"date_created": ")" + when + R"(", "device_id": ")" + id +
                              R"(", "event": "new_device", "os": "linux", "version": "4.0.150"})");

  restart();
  EXPECT_EQ(settings::get_deviceid(), id);
  EXPECT_EQ(new_device_events().size(), 1u);
}

// Eight threads race to make the id. A second id would show up as a differing result, a stored
// value unlike the first result, or an extra new_device event. The vector has its full size before
// the threads start, so each writes to an element of its own that never moves.
TEST_F(StoreTest, ConcurrentFirstCallsShareOneIdAndOneEvent) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&id] { id = settings::get_deviceid(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), 8);
  EXPECT_EQ(database::get_config("userid", true), ids[0]);
  EXPECT_EQ(new_device_events().size(), 1u);
}

TEST_F(StoreTest, OnlyAStoredIdOfSixtyFourCharactersIsKept) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'a'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.size());
    // Each case needs a fresh folder and empty memory, or the id and event of the case before
    // would still be there.
    SetUp();
    database::set_config("userid", c.stored, true);
    const std::string id = settings::get_deviceid();
    EXPECT_EQ(id == c.stored, c.kept);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(database::get_config("userid", true), id);
    // A replaced id is announced as a new device, while a kept one adds no event. With 63
    // characters stored, for example, a new id of 64 is made, saved over the old one and announced
    // once.
    EXPECT_EQ(new_device_events().size(), c.kept ? 0u : 1u);
  }
}

// A stored value that could not be read is still there: reading must fail, never
// replace it with a new one.
TEST_F(StoreTest, AFailedReadOfTheIdOrAliasNeverMakesANewOne) {
  const struct {
    const char* key;
    std::string stored;
    std::string (*read)();
  } cases[] = {
      {"userid", std::string(64, 'b'), settings::get_deviceid},
      {"alias_pro", "Stored Alias", settings::get_alias},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    SetUp();
    database::set_config(c.key, c.stored, true);
    settings::reset_for_tests();
    platform::clear_recorded_native_events();
    // With the table renamed, the query itself fails although the row still exists. That differs
    // from a missing or empty value, for which a new one is made.
    exec_sql("alter table config rename to config_saved");
    EXPECT_THROW(c.read(), SQLite::Exception);
    exec_sql("alter table config_saved rename to config");

    EXPECT_EQ(database::get_config(c.key, true), c.stored);
    // The failed read must leave nothing behind in memory either: once the table is back, the same
    // call returns the stored value, with no new_device row and no native event.
    EXPECT_EQ(c.read(), c.stored);
    EXPECT_TRUE(new_device_events().empty());
    EXPECT_TRUE(platform::recorded_native_events().empty());
  }
}

TEST_F(StoreTest, ARandomAliasIsMadeStoredAndAnnouncedOnce) {
  const std::string alias = settings::get_alias();
  EXPECT_FALSE(alias.empty());
  EXPECT_EQ(database::get_config("alias_pro", true), alias);
  EXPECT_EQ(settings::get_alias(), alias);
  // The second get_alias returns the same name without announcing it again, so one event is
  // recorded for both calls.
  EXPECT_EQ(platform::recorded_native_events(), std::vector<std::string>{kDeviceUpdated});

  restart();
  EXPECT_EQ(settings::get_alias(), alias);
}

// Only spaces at the ends are removed: "\tName " loses its last space but keeps the leading tab.
// An alias read from the store is trimmed without an event, while one set by the user is stored in
// trimmed form and announced.
TEST_F(StoreTest, AliasesAreTrimmedOfBlanksOnly) {
  struct Case {
    std::string given, kept;
  };
  const std::vector<Case> cases = {
      {"  Name  ", "Name"},
      {"\tName ", "\tName"},
      {" A|B ", "A|B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Read from the store...
    SetUp();
    database::set_config("alias_pro", c.given, true);
    EXPECT_EQ(settings::get_alias(), c.kept);
    EXPECT_TRUE(platform::recorded_native_events().empty());
    // ...and set by the user.
    SetUp();
    settings::set_alias(c.given);
    EXPECT_EQ(settings::get_alias(), c.kept);
    EXPECT_EQ(database::get_config("alias_pro", true), c.kept);
    EXPECT_EQ(platform::recorded_native_events(), std::vector<std::string>{kDeviceUpdated});
  }
}

TEST_F(StoreTest, AnEmptyAliasGivesWayToANewRandomName) {
  settings::set_alias("Someone");
  settings::set_alias("   ");
  // Three spaces are trimmed to an empty alias, which is stored as such. The random name is made
  // only when the alias is next asked for.
  EXPECT_EQ(database::get_config("alias_pro", true), "");
  const std::string alias = settings::get_alias();
  EXPECT_FALSE(alias.empty());
  EXPECT_NE(alias, "Someone");
  EXPECT_EQ(database::get_config("alias_pro", true), alias);
  // One event each for setting "Someone", for setting the blank alias and for the random name made
  // by get_alias.
  EXPECT_EQ(platform::recorded_native_events().size(), 3u);
}

TEST_F(StoreTest, DeviceUpdatedIsPushedWithNoLockHeld) {
  // The page asks for the alias again while it handles the event.
  std::vector<std::string> seen;
  platform::install_native_sink([&](const std::string& event) {
    const bool settings_free = settings::_lock_settings.try_lock();
    if (settings_free) settings::_lock_settings.unlock();
    const bool store_free = quorlin::mutex_db.try_lock();
    if (store_free) quorlin::mutex_db.unlock();
    // The alias is asked for only when both locks were free and have been given back. Otherwise
    // "locked" is recorded, so the comparison below fails instead of the nested call hanging.
    seen.push_back(event + (settings_free && store_free ? " free " + settings::get_alias() : " locked"));
  });
  const std::string random = settings::get_alias();
  settings::set_alias("Renamed");
  settings::set_downloads_folder("/tmp/x");
  // Exactly three entries also show that get_alias called inside the handler pushes no further
  // event. The last one comes from the downloads folder, which is announced with the same event as
  // an alias.
  EXPECT_EQ(seen, (std::vector<std::string>{kDeviceUpdated + " free " + random,
                                            kDeviceUpdated + " free Renamed", kDeviceUpdated + " free Renamed"}));
}

TEST_F(StoreTest, TheDownloadsFolderIsReadOnceAndSetAtOnce) {
  database::set_config("downloads_folder", " /media/in ", true);
  EXPECT_EQ(settings::get_downloads_folder(), " /media/in ");
  // Written behind the settings' back, this value goes unseen because the first read is kept in
  // memory. The blanks around the path stay, unlike those of an alias.
  database::set_config("downloads_folder", "/elsewhere", true);
  EXPECT_EQ(settings::get_downloads_folder(), " /media/in ");
  EXPECT_TRUE(platform::recorded_native_events().empty());

  settings::set_downloads_folder("/home/u/Received");
  EXPECT_EQ(settings::get_downloads_folder(), "/home/u/Received");
  EXPECT_EQ(database::get_config("downloads_folder", true), "/home/u/Received");
  EXPECT_EQ(platform::recorded_native_events(), std::vector<std::string>{kDeviceUpdated});

  settings::set_downloads_folder("");
  EXPECT_EQ(settings::get_downloads_folder(), "");
  restart();
  // An empty folder is a value of its own: it is stored, survives a restart and is not replaced by
  // a default.
  EXPECT_EQ(settings::get_downloads_folder(), "");
}

TEST_F(StoreTest, FixedSettings) {
  settings::set_automatic_downloads(false);
  EXPECT_TRUE(settings::automatic_downloads());
  // The new_device event expected above carries the same version text, so the two have to change
  // together.
  EXPECT_EQ(settings::get_version(), "4.0.150");
}

// The own id is well formed but no peer. Capital F, a wrong length, a letter past f or a quote
// fails both checks.
TEST_F(StoreTest, PeerDeviceIdsAreSixtyFourLowercaseHexOtherThanOurs) {
  const std::string own = settings::get_deviceid();
  struct Case {
    std::string text;
    bool device_id, peer;
  };
  const std::vector<Case> cases = {
      {std::string(64, 'f'), true, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true, true},
      {own, true, false},
      {std::string(64, 'F'), false, false},
      {std::string(63, 'a'), false, false},
      {std::string(65, 'a'), false, false},
      {std::string(63, 'a') + "g", false, false},
      {std::string(63, 'a') + "'", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings::is_device_id(c.text), c.device_id) << c.text;
    EXPECT_EQ(settings::is_peer_device_id(c.text), c.peer) << c.text;
  }
}

}  // namespace
