// Devices meeting for the first time: every device confirmed on the link is
// recorded in the store with the certificate it showed, and listed by the page,
// within seconds; a room of devices started together as well as a newcomer beside
// a host that makes up ids, whose ids take no place of anyone else's.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices.h"
#include "foundation/json.h"
#include "foundation/text.h"
#include "transfer_files.h"

namespace {

namespace json = quorlin::json;
using e2e::eventually;
using e2e::told_new_chat;
using quorlin::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAddressA = "10.200.0.1";
const std::string kAddressB = "10.200.0.2";
const std::string kAddressC = "10.200.0.3";

long long ms(Clock::duration span) { return std::chrono::duration_cast<std::chrono::milliseconds>(span).count(); }

// The first file called name under the folder; "" when there is none yet.
std::string find_file(const std::string& folder, const std::string& name) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == name) return it->path().string();
  }
  return "";
}

// The SHA-256 digest (lower-case hex) of the certificate a device serves with, as
// peers pin it; "" when it cannot be read.
std::string certificate_digest(const std::string& home) {
  const std::string identity = find_file(home + "/data", "quorlin.pem");
  FILE* in = identity.empty() ? nullptr : std::fopen(identity.c_str(), "r");
  if (!in) return "";
  X509* certificate = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!certificate) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const bool made = X509_digest(certificate, EVP_sha256(), digest, &size) == 1;
  X509_free(certificate);
  return made ? quorlin::string_utils::to_hex(digest, size) : "";
}

// Every device row of a store, with the certificate digest pinned to it ("" for
// none), read while its device runs; empty while the store cannot be read.
std::map<std::string, std::string> stored_pins(const std::string& store) {
  std::map<std::string, std::string> pins;
  try {
    SQLite::Database db(store, SQLite::OPEN_READONLY);
    SQLite::Statement select(
        db, "select id, coalesce((select certificate from device_certificates c where c.id = devices.id), '') "
            "from devices");
    while (select.executeStep()) pins[select.getColumn(0).getString()] = select.getColumn(1).getString();
  } catch (const std::exception& error) {
    std::cout << "store " << store << " not read now: " << error.what() << std::endl;
    pins.clear();
  }
  return pins;
}

// How many device rows of a store were last seen at each address; empty while the
// store cannot be read.
std::map<std::string, int> rows_by_address(const std::string& store) {
  std::map<std::string, int> rows;
  try {
    SQLite::Database db(store, SQLite::OPEN_READONLY);
    SQLite::Statement select(db, "select last_ip, count(*) from devices group by last_ip");
    while (select.executeStep()) rows[select.getColumn(0).getString()] = select.getColumn(1).getInt();
  } catch (const std::exception& error) {
    std::cout << "store " << store << " not read now: " << error.what() << std::endl;
  }
  return rows;
}

// Whether the ids of a page's list (each followed by a space) hold id.
bool lists(const std::string& page, const std::string& id) { return page.find(id + " ") != std::string::npos; }

// A device of a test with what its peers should pin of it.
struct Member {
  std::unique_ptr<e2e::Device> device;
  std::string digest;
  std::string store;
};

// Starts the device, has its page follow the list of peers from then on, and
// reads its certificate's digest and where its store is; false when it did not come up.
bool start_following(Member& member) {
  // A room starting at once under a sanitizer takes the machine a while.
  if (member.device->start(e2e::long_patience).empty() || member.device->command("follow-peers") != "following") return false;
  member.digest = certificate_digest(member.device->home());
  member.store = e2e::store_file(member.device->home());
  return member.digest.size() == 64 && !member.store.empty();
}

// What one device holds of the others: how many it has a row of with the right
// certificate pinned, and how many of them its page lists.
struct Known {
  int pinned = 0;
  int listed = 0;
};

// The page is asked only once every other is pinned, unless always.
Known known_by(Member& member, const std::vector<Member*>& others, bool always = false) {
  Known known;
  const std::map<std::string, std::string> pins = stored_pins(member.store);
  for (const Member* other : others) {
    const auto row = pins.find(other->device->id());
    known.pinned += row != pins.end() && row->second == other->digest;
  }
  if (!always && known.pinned < static_cast<int>(others.size())) return known;
  const std::string page = member.device->command("page-peers");
  for (const Member* other : others) known.listed += lists(page, other->device->id());
  return known;
}

// The lines of all the devices that hold text.
int count_all(std::vector<Member>& members, const std::string& text) {
  int n = 0;
  for (Member& member : members) n += member.device->count(text);
  return n;
}

// How long the room may take under load or a sanitizer before it counts as stuck.
constexpr auto kRoomPatience = 90s;

struct Room {
  const char* name;
  int devices;
  // How soon after all serve every pair must be recorded, pinned and listed.
  std::chrono::seconds target;
};

void PrintTo(const Room& room, std::ostream* out) { *out << room.name; }

class RoomEndToEnd : public e2e::NamespaceTest, public ::testing::WithParamInterface<Room> {
 protected:
  int hosts() const override { return GetParam().devices; }
};

// Devices never met before start at the same moment on one link, each in a
// namespace of its own: each one's store soon holds a row of every other with the
// certificate that other serves with pinned, and each one's page lists them all.
TEST_P(RoomEndToEnd, DevicesStartedTogetherAllRecordPinAndListEachOther) {
  const int size = GetParam().devices;
#ifdef __SANITIZE_THREAD__
  // Each device runs many times slower under the thread sanitizer: fifty of them on
  // a few cores take minutes to start and outrun the few seconds a discovery check
  // may take, which is the machine's limit, not the program's.
  if (size > 20) GTEST_SKIP() << "a room of " << size << " is beyond this machine under the thread sanitizer";
#endif
  std::vector<Member> room(size);
  for (int k = 0; k < size; ++k) {
    room[k].device = std::make_unique<e2e::Device>(pair_->host(k + 1), home(std::to_string(k + 1)));
  }
  const auto started = Clock::now();
  std::atomic<int> up{0};
  {
    std::vector<std::thread> starting;
    for (Member& member : room) starting.emplace_back([&member, &up] { up += start_following(member); });
    for (std::thread& thread : starting) thread.join();
  }
  ASSERT_EQ(up, size) << "devices that came up";
  const auto serving = Clock::now();

  std::vector<std::vector<Member*>> others(size);
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      if (j != i) others[i].push_back(&room[j]);
    }
  }
  std::vector<Known> known(size);
  std::vector<bool> done(size, false);
  const bool met = eventually(
      [&] {
        bool all = true;
        for (int i = 0; i < size; ++i) {
          if (done[i]) continue;
          known[i] = known_by(room[i], others[i]);
          done[i] = known[i].listed == size - 1;
          all = all && done[i];
        }
        return all;
      },
      500ms, kRoomPatience);
  const auto took = Clock::now() - serving;
  for (int i = 0; i < size; ++i) {
    if (!done[i]) known[i] = known_by(room[i], others[i], true);
  }

  int pinned = 0, listed = 0;
  auto fewest = known.begin();
  for (auto it = known.begin(); it != known.end(); ++it) {
    pinned += it->pinned;
    listed += it->listed;
    if (it->pinned < fewest->pinned) fewest = it;
  }
  const int pairs = size * (size - 1);
  std::cout << "room of " << size << ": " << (met ? "every pair" : "not every pair") << " recorded, pinned and listed "
            << (met ? "" : "within ") << ms(took) << " ms after all served (" << ms(serving - started)
            << " ms to start them); " << pinned << " of " << pairs << " pairs pinned, " << listed
            << " listed; the device that knew fewest pinned " << fewest->pinned << " of " << size - 1 << "; "
            << count_all(room, " may add more") << " records put off as too many"
            << std::endl;
  // Whether the one that knew fewest had not met the others or met them and kept no record.
  const int least = static_cast<int>(fewest - known.begin());
  int in_session = 0;
  for (const Member* other : others[least]) {
    in_session += !room[least].device->command("session " + other->device->id()).empty();
  }
  EXPECT_TRUE(met) << pinned << " of " << pairs << " pairs recorded and pinned, " << listed << " listed after "
                   << ms(took) << " ms; the device that knew fewest (10.200.0." << least + 1 << ") held sessions of "
                   << in_session << " of " << size - 1;
  if (met) {
    EXPECT_LE(ms(took), ms(GetParam().target));
  }
}

INSTANTIATE_TEST_SUITE_P(Rooms, RoomEndToEnd,
                         ::testing::Values(Room{"OfTwenty", 20, 30s}, Room{"OfFifty", 50, 30s}),
                         [](const ::testing::TestParamInfo<Room>& room) { return room.param.name; });

// How a third host makes up ids: the command that has it answer A's checks in the
// name of a fresh id each time, and the one that sends A news of made-up devices
// from each of its extra addresses.
struct Flood {
  const char* name;
  int addresses;
  const char* answers;
  std::string news;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

// New device records that a host may have a minute, for each of its addresses: a
// few, so that its made-up ids cannot fill the store.
constexpr int kRecordsPerAddressAMinute = 4;

class MadeUpIdsEndToEnd : public e2e::NamespaceTest, public ::testing::WithParamInterface<Flood> {
 protected:
  int hosts() const override { return 3; }

  // Gives the host in netns count more addresses of the link from 10.200.0.100 on;
  // they are returned joined by spaces.
  static std::string extra_addresses(const std::string& netns, int count) {
    std::string joined;
    for (int n = 100; n < 100 + count; ++n) {
      const std::string address = "10.200.0." + std::to_string(n);
      EXPECT_EQ(e2e::run_command("ip -n " + netns + " addr add " + address + "/24 dev veth0"), 0) << address;
      joined += " " + address;
    }
    return joined;
  }
};

// A third host confirms made-up ids at several addresses of its own while B, never
// met, starts: A records B, pins the certificate B serves with and lists B within
// seconds, and keeps only a few of the host's ids for each of its addresses. Once A
// has restarted, the host claims B's id with its own certificate: A refuses it, and
// A's chat and file offer for B go to B alone.
TEST_P(MadeUpIdsEndToEnd, ANewcomerIsRecordedPinnedAndListedAtOnceAndItsIdCannotBeTakenAfter) {
  const Flood& flood = GetParam();
  std::string b_id, b_digest;
  {
    e2e::Device a(pair_->a(), home("a"));
    auto mallory = std::make_unique<e2e::Device>(pair_->c(), home("c"), e2e::Run::hostile);
    ASSERT_FALSE(a.start().empty());
    ASSERT_EQ(a.command("follow-peers"), "following");
    ASSERT_FALSE(mallory->start().empty());
    const std::string sources = extra_addresses(pair_->c(), flood.addresses);
    ASSERT_FALSE(mallory->command(flood.answers).empty());
    const auto flood_began = Clock::now();
    ASSERT_EQ(mallory->command(flood.news + sources), "announcing");
    // A has checked the host's addresses, each answer a new device, more often than
    // any allowance of new records for all hosts together (16 a minute) would take.
    const std::string checked = "got " + kAddressA + " /api/v1/ping";
    ASSERT_TRUE(eventually([&] { return mallory->count(checked) >= 20; }, 200ms, 90s))
        << mallory->count(checked) << " checks of the host's addresses";
    std::cout << "the host was checked " << mallory->count(checked) << " times in " << ms(Clock::now() - flood_began)
              << " ms; A put off " << a.count(" may add more")
              << " records as too many so far" << std::endl;

    e2e::Device b(pair_->b(), home("b"));
    const auto b_started = Clock::now();
    b_id = b.start();
    ASSERT_FALSE(b_id.empty());
    b_digest = certificate_digest(b.home());
    ASSERT_EQ(b_digest.size(), 64u);
    const std::string store = e2e::store_file(a.home());
    std::string pin = "(no row)";
    bool listed = false;
    const bool recorded = eventually(
        [&] {
          const std::map<std::string, std::string> pins = stored_pins(store);
          const auto row = pins.find(b_id);
          pin = row == pins.end() ? "(no row)" : row->second.empty() ? "(none)" : row->second;
          listed = pin == b_digest && lists(a.command("page-peers"), b_id);
          return listed;
        },
        100ms);
    const auto took = Clock::now() - b_started;
    std::cout << "B " << (recorded ? "recorded, pinned and listed at A " : "still not recorded, pinned and listed at A ")
              << ms(took) << " ms after it started; A put off "
              << a.count(" may add more") << " records as too many" << std::endl;
    EXPECT_TRUE(recorded) << "B's session at A: \"" << a.command("session " + b_id) << "\", pin: " << pin
                          << " (B serves with " << b_digest << "), listed: " << listed << "; A printed "
                          << a.count("device " + b_id + " not recorded") << " line(s) of B not recorded";
    if (recorded) {
      EXPECT_LE(ms(took), ms(10s));
    }

    // The host's made-up ids hold a few rows for each of its addresses, however long it goes on.
    const auto flooded = Clock::now() - flood_began;
    const std::map<std::string, std::string> rows = stored_pins(store);
    const std::size_t made_up = rows.size() - rows.count(b_id);
    const auto minutes_begun = 1 + std::chrono::duration_cast<std::chrono::minutes>(flooded).count();
    std::cout << "A holds " << made_up << " rows of made-up ids after " << ms(flooded) << " ms of them from "
              << flood.addresses << " addresses; by last address: "
              << ::testing::PrintToString(rows_by_address(store)) << std::endl;
    EXPECT_LE(made_up, static_cast<std::size_t>(kRecordsPerAddressAMinute * flood.addresses * minutes_begun))
        << "rows by last address: " << ::testing::PrintToString(rows_by_address(store));
    EXPECT_EQ(b.stop(), 0);
    EXPECT_EQ(a.stop(), 0);
  }

  // While B is away, the host (with the certificate it had all along) answers every
  // check in B's name and tells A that B is at its address; A has restarted.
  e2e::Device mallory(pair_->c(), home("c"), e2e::Run::hostile);
  ASSERT_FALSE(mallory.start().empty());
  ASSERT_EQ(mallory.command("claim " + b_id), b_id);
  e2e::Device a(pair_->a(), home("a"));
  ASSERT_FALSE(a.start().empty());
  const std::string chat = "2d6f0a8e-4b1c-4e7d-9a35-5c8b1f0e7a21";
  EXPECT_EQ(json::get_string(json::parse(e2e::local_post(
                a, "/create_chat",
                Json{{"data", "for B only"}, {"id", chat}, {"receiver", b_id}, {"sender", a.id()}, {"type", "text"}})),
            "status"),
            "success");
  std::vector<e2e::offered_file> files = {{"for-b.txt", a.home() + "/for-b.txt", 3000, ""}};
  ASSERT_TRUE(e2e::make_file(files[0].path, files[0].size, 11));
  const std::string upload = e2e::upload_id("for B, not for whoever claims its id");
  ASSERT_TRUE(e2e::store_upload(a, b_id, upload, files));
  ASSERT_EQ(mallory.command("spoof " + kAddressA + " 50 " + b_id + "|Linux|B's alias"), "sent");
  const std::string refused = "claims the id " + b_id;
  EXPECT_TRUE(eventually([&] { return a.printed(refused); })) << "A did not refuse the host claiming B's id";
  std::string taken_at;
  auto watch_session = [&] {
    const std::string at = a.command("session " + b_id);
    if (!at.empty() && at != kAddressB) taken_at = at;
  };
  watch_session();

  // B comes back: the chat and the offer reach it, and nothing of them the host.
  e2e::Device b(pair_->b(), home("b"));
  ASSERT_EQ(b.start(), b_id);
  EXPECT_TRUE(eventually([&] {
    watch_session();
    return told_new_chat(b, chat) && told_new_chat(b, upload);
  })) << "B got the chat: " << told_new_chat(b, chat) << ", the offer: " << told_new_chat(b, upload);
  EXPECT_EQ(a.command("session " + b_id), kAddressB);
  EXPECT_EQ(taken_at, "") << "A had B's session at the host's address";
  EXPECT_FALSE(mallory.printed("/api/v1/create_chat")) << "the host got a chat meant for B";
  EXPECT_FALSE(mallory.printed(upload));
  EXPECT_FALSE(mallory.printed("/download/v1"));
  EXPECT_EQ(a.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  const std::vector<std::string> kept = e2e::stored_peer(home("a"), b_id);
  EXPECT_EQ(kept.size() == 2 ? kept[1] : "(no row)", b_digest) << "A's pin of B";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, MadeUpIdsEndToEnd,
    ::testing::Values(
        // Slow answers, about 32 ids a minute.
        Flood{"FourAddressesAnsweringLate", 4, "slow-pings 1", "announce " + kAddressA + " 300"},
        // Fresh ids at once, news from every address five times a second.
        Flood{"ManyAddressesSeveralTimesASecond", 150, "fresh-pings", "made-up " + kAddressA + " 5 300"}),
    [](const ::testing::TestParamInfo<Flood>& flood) { return flood.param.name; });

}  // namespace
