#include "store/devices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/sessions.h"
#include "store/chats.h"
#include "store/downloads.h"
#include "store/settings.h"
#include "store/transfer_files.h"
#include "store/uploads.h"
#include "store/store_fixture.h"
#include "support/page_events.h"

namespace {

namespace database = quorlin::database;
using quorlin::Json;
using store_test::exec_sql;
using store_test::rows;
using store_test::single;
using store_test::StoreTest;
using Rows = std::vector<std::vector<std::string>>;

const std::string kPeer = std::string(63, 'a') + "1";

Rows device_row(const std::string& id) {
  return rows("select alias, sysinfo, last_ip, last_message, date_last_message, unread, date_updated "
              "from devices where id = '" + id + "'");
}

class DevicesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Sessions that set off nothing when registered (no refresh, no page event, no
    // wake-up): what the store does is all that shows.
    auto options = quorlin::session_table::program_options();
    options.store.refresh_device = [](const std::string&) {};
    options.tell_page = [](const std::string&) {};
    options.wake_delivery = [] {};
    options.wake_downloads = [] {};
    quiet_sessions_ = std::make_shared<quorlin::session_table>(std::move(options));
    quorlin::sessions::use_session_table(quiet_sessions_);
  }
  void set_session(const std::string& id, const std::string& address) {
    quiet_sessions_->register_session(id, address);
  }

 private:
  std::shared_ptr<quorlin::session_table> quiet_sessions_;
};

// A known peer's new name or system is what its row and open chat show: the page
// is told of it, as of a first record made once the peer's session has told the
// page; an unchanged record tells nothing, so repeats cost no page work.
TEST_F(DevicesTest, APeerIsRewrittenOnlyWhenItsRecordChangesAndANewNameOrSystemTellsThePage) {
  database::create_device(kPeer, "Linux A / B", "Alice", "10.0.0.2");
  ASSERT_EQ(device_row(kPeer).size(), 1u);
  EXPECT_EQ(device_row(kPeer)[0][6].size(), 13u);
  // A first record made before the peer's session: the session tells the page.
  EXPECT_EQ(test_support::page_events("peers_updated").size(), 0u);
  // One made after it (the session told the page before there was a row to list).
  const std::string later = std::string(63, 'd') + "4";
  set_session(later, "10.0.0.4");
  database::create_device(later, "Linux", "Dora", "10.0.0.4");
  EXPECT_EQ(test_support::page_events("peers_updated").size(), 1u);
  database::delete_device(later);
  // Pin the row's stamp and chat summary so that a rewrite shows.
  exec_sql("update devices set date_updated = 5, last_message = 'hi', date_last_message = 7, unread = 2");

  struct Change {
    const char* sys_info;
    const char* alias;
    const char* address;
    bool rewritten;
    std::size_t told;
  };
  const Change changes[] = {
      {"Linux A / B", "Alice", "10.0.0.2", false, 0},  // the same again
      {"Linux C", "Alice", "10.0.0.2", true, 1},       // a new system
      {"Linux C", "Alicia", "10.0.0.2", true, 1},      // a new name
      {"Linux C", "Alicia", "[fe80::1]", true, 0},     // a new address: its session tells
      {"Linux D", "Alice", "10.0.0.3", true, 1},       // everything at once
      {"Linux D", "Alice", "10.0.0.3", false, 0},
  };
  for (const Change& change : changes) {
    quorlin::platform::clear_recorded_native_events();
    database::create_device(kPeer, change.sys_info, change.alias, change.address);
    const Rows row = device_row(kPeer);
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(Rows({std::vector<std::string>(row[0].begin(), row[0].begin() + 6)}),
              (Rows{{change.alias, change.sys_info, change.address, "hi", "7", "2"}}));
    EXPECT_EQ(row[0][6] != "5", change.rewritten) << change.alias << " " << change.sys_info << " " << change.address;
    EXPECT_EQ(test_support::page_events("peers_updated").size(), change.told)
        << change.alias << " " << change.sys_info << " " << change.address;
    exec_sql("update devices set date_updated = 5");
  }

  // An unknown peer with neither alias nor address is not stored.
  database::create_device(std::string(64, 'c'), "Linux", "", "");
  EXPECT_EQ(single("select count(*) from devices"), "1");
}

// The digest a device was first confirmed with stays in its row, and only a device
// that shows it moves the stored address: the next start looks for the device there.
TEST_F(DevicesTest, TheFirstCertificateStaysAndOnlyItsHolderMovesTheStoredAddress) {
  const std::string first(64, '1'), other(64, '2');
  struct Step {
    const char* what;
    const char* alias;
    const char* address;
    std::string certificate;
    Rows row;  // alias, last_ip, certificate afterwards
  };
  const Step steps[] = {
      {"met, without a digest (a record of before)", "Bob", "10.0.0.2", "", {{"Bob", "10.0.0.2", ""}}},
      {"confirmed: the row takes the digest", "Bob", "10.0.0.2", first, {{"Bob", "10.0.0.2", first}}},
      {"another certificate elsewhere", "Mallory", "10.0.0.66", other, {{"Mallory", "10.0.0.2", first}}},
      {"no certificate elsewhere", "Bob", "10.0.0.67", "", {{"Bob", "10.0.0.2", first}}},
      {"its own certificate elsewhere", "Bob", "10.0.0.3", first, {{"Bob", "10.0.0.3", first}}},
  };
  for (const Step& step : steps) {
    database::create_device(kPeer, "Linux", step.alias, step.address, step.certificate);
    EXPECT_EQ(rows("select alias, last_ip, (select certificate from device_certificates where id = devices.id) "
                   "from devices where id = '" + kPeer + "'"),
              step.row)
        << step.what;
    EXPECT_EQ(database::get_device_certificate(kPeer), step.row[0][2]) << step.what;
  }
  // A device whose row is gone keeps its pin, and is held to it when met again.
  database::delete_device(kPeer);
  EXPECT_EQ(database::get_device_certificate(kPeer), first);
  database::create_device(kPeer, "Linux", "Bob", "10.0.0.4", first);
  EXPECT_EQ(database::get_last_ip_for_device(kPeer), "10.0.0.4");
  EXPECT_EQ(database::get_device_certificate(kPeer), first);
  database::create_device(kPeer, "Linux", "Mallory", "10.0.0.66", other);
  EXPECT_EQ(database::get_last_ip_for_device(kPeer), "10.0.0.4");
  EXPECT_EQ(database::get_device_certificate(kPeer), first);

  // A row without a digest gets one once, and keeps it; no row is made for it.
  const std::string older = std::string(63, 'b') + "1";
  database::create_device(older, "Linux", "Old", "10.0.0.8");
  database::keep_device_certificate(older, first);
  database::keep_device_certificate(older, other);
  database::keep_device_certificate(std::string(64, 'e'), other);
  EXPECT_EQ(database::get_device_certificate(older), first);
  EXPECT_EQ(database::get_device_certificate(std::string(64, 'e')), "");
  EXPECT_EQ(single("select count(*) from devices"), "2");
}

TEST_F(DevicesTest, ValuesAreBoundNotPasted) {
  const std::string odd = "x'); delete from devices; --";
  database::create_device(kPeer, odd, odd, odd);
  database::create_device(odd, "s", "a", "b");
  EXPECT_EQ(single("select count(*) from devices"), "2");
  EXPECT_EQ(database::get_last_ip_for_device(kPeer), odd);
  EXPECT_EQ(quorlin::json::get_string(database::get_device(odd), "alias"), "a");
}

TEST_F(DevicesTest, ListingsReportTheLiveAddressNotTheStoredOne) {
  const std::string other = std::string(64, 'b');
  database::create_device(kPeer, "Linux A", "Alice", "10.0.0.2");
  database::create_device(other, "Linux B", "Bob", "10.0.0.3");
  exec_sql("update devices set date_updated = 0, last_message = 'hello', date_last_message = 42, unread = 3 "
           "where id = '" + other + "'");
  exec_sql("update devices set date_updated = 1000 where id = '" + kPeer + "'");
  set_session(kPeer, "10.0.0.9");

  auto listed = database::get_new_devices(0);
  std::sort(listed.begin(), listed.end(), [](const Json& a, const Json& b) {
    return quorlin::json::get_string(a, "id") < quorlin::json::get_string(b, "id");
  });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(quorlin::json::dump(listed[0]),
            R"({"alias": "Alice", "date_last_message": "0", "date_updated": "1000", "id": ")" + kPeer +
                R"(", "ip": "10.0.0.9", "last_message": "", "sys_info": "Linux A", "unread": "0"})");
  EXPECT_EQ(quorlin::json::dump(listed[1]),
            R"({"alias": "Bob", "date_last_message": "42", "date_updated": "0", "id": ")" + other +
                R"(", "ip": "", "last_message": "hello", "sys_info": "Linux B", "unread": "3"})");

  // Strictly after the time stamp.
  EXPECT_EQ(database::get_new_devices(999).size(), 1u);
  EXPECT_TRUE(database::get_new_devices(1000).empty());

  EXPECT_EQ(quorlin::json::dump(database::get_device(kPeer)),
            R"({"alias": "Alice", "date_updated": "1000", "id": ")" + kPeer +
                R"(", "ip": "10.0.0.9", "sys_info": "Linux A"})");
  EXPECT_EQ(quorlin::json::get_string(database::get_device(other), "ip"), "");
  EXPECT_TRUE(database::get_device(std::string(64, 'e')).is_null());
  EXPECT_EQ(database::get_last_ip_for_device(other), "10.0.0.3");
  EXPECT_EQ(database::get_last_ip_for_device(std::string(64, 'e')), "");
}

// After a restart the page reads a peer's state from these listings alone: a last
// message that says only that files came names the transfer, so that its row can
// tell how that transfer really stands.
TEST_F(DevicesTest, ALastMessageOfFilesNamesItsTransfer) {
  const std::string self = quorlin::settings::get_deviceid();
  database::create_device(kPeer, "Linux A", "Alice", "10.0.0.2");
  const auto last_transfer = [] {
    const std::vector<Json> listed = database::get_new_devices(0);
    return listed.size() == 1 && listed[0].contains("last_transfer")
               ? quorlin::json::get_string(listed[0], "last_transfer")
               : std::string("<none>");
  };
  EXPECT_EQ(last_transfer(), "<none>");
  const struct {
    const char* id;
    const char* type;
    const char* named;
  } chats[] = {{"d1", "download", "d1"}, {"d2", "download", "d2"}, {"t1", "text", "<none>"},
               {"u1", "upload", "u1"}, {"d3", "download", "d3"}};
  int stamp = 0;
  for (const auto& chat : chats) {
    const std::string type = chat.type;
    const bool incoming = type != "upload";
    ASSERT_TRUE(database::create_chat("", chat.id, incoming ? kPeer : self, incoming ? self : kPeer, type, "hi"));
    const std::vector<Json> files{store_test::transfer_file(std::string(chat.id) + "f", "a.bin", "3", "/tmp/a.bin")};
    if (type == "download") database::create_download("", chat.id, kPeer, self, files);
    if (type == "upload") database::create_upload("", chat.id, self, kPeer, files);
    // Transfers made within one millisecond: their order is set here.
    ++stamp;
    for (const char* table : {"downloads", "uploads"})
      exec_sql(std::string("update ") + table + " set date_created = " + std::to_string(stamp) + " where id = '" +
               chat.id + "'");
    EXPECT_EQ(last_transfer(), chat.named) << chat.id;
  }
}

TEST_F(DevicesTest, UnreadCountsAreSummedAndCleared) {
  EXPECT_EQ(database::sum_unread(), 0);
  database::create_device(kPeer, "s", "Alice", "10.0.0.2");
  database::create_device(std::string(64, 'b'), "s", "Bob", "10.0.0.3");
  exec_sql("update devices set unread = 2, date_updated = 5");
  EXPECT_EQ(database::sum_unread(), 4);

  database::clear_unread(kPeer);
  EXPECT_EQ(database::sum_unread(), 2);
  EXPECT_NE(device_row(kPeer)[0][6], "5");

  database::refresh_device(std::string(64, 'b'));
  EXPECT_NE(device_row(std::string(64, 'b'))[0][6], "5");

  // An id without a row changes nothing and creates nothing.
  database::clear_unread(std::string(64, 'e'));
  database::refresh_device(std::string(64, 'e'));
  EXPECT_EQ(single("select count(*) from devices"), "2");
}

TEST_F(DevicesTest, OldAddressesAreDistinctNewestFirstAndAtMostTen) {
  for (int i = 0; i < 14; ++i) {
    const std::string id = std::string(62, 'a') + (i < 10 ? "0" : "") + std::to_string(i);
    const std::string address = i == 3 ? "" : i == 4 ? "10.0.0.5" : "10.0.0." + std::to_string(i);
    database::create_device(id, "s", "alias" + std::to_string(i), address);
    exec_sql("update devices set date_updated = " + std::to_string(100 + i) + " where id = '" + id + "'");
  }
  const std::vector<std::string> expected = {"10.0.0.13", "10.0.0.12", "10.0.0.11", "10.0.0.10", "10.0.0.9",
                                             "10.0.0.8",  "10.0.0.7",  "10.0.0.6",  "10.0.0.5",  "10.0.0.2"};
  EXPECT_EQ(database::get_old_ips(), expected);
}

TEST_F(DevicesTest, AcquaintanceTellsWhetherTheDeviceAndTheAddressAreKnown) {
  database::create_device(kPeer, "s", "Alice", "10.0.0.2");
  database::create_device(std::string(64, 'b'), "s", "Bob", "");
  const struct {
    std::string id, address;
    bool device, address_known;
  } cases[] = {
      {kPeer, "10.0.0.2", true, true},
      {kPeer, "10.0.0.3", true, false},
      {std::string(64, 'e'), "10.0.0.2", false, true},  // another device's last address
      {std::string(64, 'e'), "10.0.0.3", false, false},
      {std::string(64, 'b'), "", true, false},  // an empty address is nobody's
  };
  for (const auto& c : cases) {
    const database::acquaintance known = database::acquaintance_of(c.id, c.address);
    EXPECT_EQ(known.device, c.device) << c.id << " " << c.address;
    EXPECT_EQ(known.address, c.address_known) << c.id << " " << c.address;
  }
}

TEST_F(DevicesTest, DeletingAPeerRemovesOnlyItsRow) {
  database::create_device(kPeer, "os", "Phone", "10.0.0.2");
  database::create_device("fake_device", "fake operating system", "fake device", "");
  database::delete_device("fake_device");
  EXPECT_EQ(rows("select id from devices"), (Rows{{kPeer}}));
  database::delete_device("nobody");
  EXPECT_EQ(rows("select id from devices"), (Rows{{kPeer}}));
}

}  // namespace
