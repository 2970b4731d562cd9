// The built-in self-test run on a whole device in a network namespace, started as the
// page starts it (a POST of "/run_tests" to the local server) and read as the page
// reads it ("append_test" events until "tests finished").

#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "devices.h"
#include "foundation/json.h"

namespace {

namespace json = quorlin::json;
using quorlin::Json;
using namespace std::chrono_literals;

// A run sleeps about 40 seconds of its own and writes 100 MB; this only tells a stuck
// run from a slow one.
constexpr auto kRunBound = std::chrono::milliseconds(240s);
// Sizes in bytes, in the order the run handles them. Both label lists below are built by walking
// this vector, and reports are compared by position, so reordering it breaks the match. The 0 is a
// case of its own: see the size check in failing_labels.
const std::vector<uint64_t> kFakeSizes = {0, 1000, 1000000, 100000000};

// What is known of a check before the run: these three texts are compared exactly with the members
// of the same names in the event at the same position. Whether it should pass is kept apart, in
// failing_labels.
struct check {
  std::string category;
  std::string label;
  std::string type;
};

// Every check of a run on a device that cannot offer files to itself, in run order.
std::vector<check> expected_checks(const std::string& home) {
  // Short names for the type texts the device reports. The test picks out its timing checks by
  // comparing with "assert_less_than", so L has to keep that exact text.
  const std::string E = "assert_equals", T = "assert_true", L = "assert_less_than", N = "assert_not_empty";
  // Labels are matched character for character, so the doubled, leading and trailing spaces in
  // them belong there, and those that also stand in failing_labels must be spelled the same in
  // both. A label may occur twice, as "assert_equals works" does, because the comparison goes by
  // position.
  std::vector<check> checks = {
      {"info", "assert_equals works", E},
      {"info", "assert_true works", T},
      {"info", "assert_equals works", E},
      {"info", "assert_true works", T},
      {"string utils", "hash string is not empty", T},
      {"string utils", "hash empty string is not empty", T},
      {"string utils", "hash same strings produces same hashes", E},
      {"string utils", "hash is always 64 characters", E},
      {"string utils", "random string are always 64 characters", E},
      {"string utils", "random strings are different on subsequent calls", T},
      {"platform", "sys_info not empty", N},
      {"platform", "ssid not empty", N},
      {"platform", "bssid not empty", N},
      {"platform", "data folder is not empty", N},
      {"platform", "alerts implemented", T},
      {"platform", "correct mime type for jpg", E},
      {"platform", "correct mime type for png", E},
      {"platform", "correct mime type for jpeg", E},
      {"platform", "correct mime type for mp4", E},
      {"platform", "correct mime type for mkv", E},
      {"platform", "correct mime type for avi", E},
      {"platform", "correct mime type for flv", E},
      {"platform", "correct mime type for m4v", E},
      {"platform", "correct mime type for ogv", E},
      {"platform", "unknown mime type shows unknown/unknown", E},
      {"platform", "data folder ends with /", T},
      {"platform", "temp folder ends with /", T},
      {"platform", "downloads path is not empty txt", N},
      {"platform", "downloads path is not empty jpg", N},
      {"platform", "downloads path is not empty avi", N},
      {"db", "db set and get value works", E},
      {"settings", "getting and setting alias works", E},
      {"settings", "device id is not empty", N},
      {"settings", "device ids are the same between calls", E},
      {"settings", "device ids are always 64 characters", E},
      {"datagram", "invalid datagram detected", T},
      {"datagram", "device datagram is not empty", N},
      {"datagram", "valid datagram detected", T},
      {"datagram", "device id matches", E},
      {"datagram", "alias matches", E},
      {"datagram", "sysinfo matches", E},
      {"api", "unknown api endpoint fails", E},
      {"api", "hello world works", E},
      {"api", "ping pong works", E},
      {"api", "ping returns remote device id", E},
      {"api", "request init succeeds", E},
      {"api", "request init contains alias", N},
      {"api", "request init contains sys_info", N},
      {"api", "request init contains device_id", N},
      {"api", "add device with empty id fails", E},
      {"api", "add device with empty sys_info fails", E},
      {"api", "add device with empty alias fails", E},
      {"api", "create_device succeeds", E},
      {"api", "pull succeeds", E},
      {"api", "pull contains device id", N},
      {"api", "pull contains device ssid", N},
      {"api", "pull contains device sys_info", N},
      {"api", "pull contains device alias", N},
      {"api", "pull returns last pull value", N},
      {"api", "pull returns an array of devices", T},
      {"api", "pull returns a non empty array of devices", T},
      {"api", "pull returned fake device", T},
      {"api", "pull returned fake device with correct device id", E},
      {"api", "pull returned fake device with correct sys_info", E},
      {"api", "pull returned fake device with correct alias", E},
      {"api", "mock's last_pull_devices is greater than 0", T},
      {"api", "second pull succeeds", E},
      {"api", "second pull returns unchanged last_pull_devices value", E},
      {"api", "second pull returns an array of devices", T},
      {"api", "second pull returns an empty array of devices", T},
      {"api_chats", "create chat with text works", E},
      {"api_chats", "get chats with bogus peer succeeds ", E},
      {"api_chats", "get chats for fake_device  returns empty chat array", T},
      {"api_chats", "get chats for fake_device succeeds", E},
      {"api_chats", "get chats for fake_device  returns a non empty chat array", T},
      {"api_chats", "get chat returned fake chat id", E},
      {"api_chats", "get chat returned fake chat text type", E},
      {"api_chats", "get chat returned fake chat text", E},
      {"api_chats", "get chat returned fake chat sent status", T},
      {"api_chats", "mark chat as read", T},
      {"api_uploads", "create upload works", E},
      {"api_uploads", "get uploads with bogus peer succeeds ", E},
      {"api_uploads", "get chats for fake_device  returns empty uploads array", T},
      {"api_uploads", "get uploads for fake_device succeeds", E},
      {"api_uploads", "get uploads for fake_device  returns a non empty uploads array", T},
      {"api_uploads", "get uploads returned fake upload id", E},
      {"api_uploads", "get upload returned right number of files", E},
      {"api_downloads", "create download works", E},
      {"api_downloads", "get downloads with bogus peer succeeds ", E},
      {"api_downloads", "get downloads for fake_device  returns empty download array", T},
      {"api_downloads", "get downloads for fake_device succeeds", E},
      {"api_downloads", "get downloads for fake_device  returns a non empty downloads array", T},
      {"api_downloads", "get downloads returned fake download id", E},
      {"api_downloads", "get download returned correct number of files", E},
      {"api new_settings", "new_settings succeeds ", E},
      {"api new_settings", "new_settings changed alias", E},
      {"sessions", "session registration  works ", T},
      {"sessions", "duplicate session registration works ", T},
      {"sessions", "registered session is active ", E},
      {"session", "session request doesn't return empty string", T},
      {"session", "session request on local host takes less than 100 milliseconds", L},
      {"session", "session request2 doesn't return empty string", T},
      {"session", "session request2 on local host takes less than 100 milliseconds", L},
  };
  // The file part adds 41 checks: 4 here, 7 for each of the 4 sizes in the next loop, 2 for each
  // size in the loop after that, and the closing one. These first labels end in the bare size, not
  // in a path.
  for (const uint64_t size : kFakeSizes) checks.push_back({"files", " file doesn't exist " + std::to_string(size), T});
  for (const uint64_t size : kFakeSizes) {
    const std::string n = std::to_string(size);
    // The label holds the full path, which is why the list depends on the device's home. For size
    // 1000 it ends in "/cache/Quorlin/quorlin1000.fakedata".
    const std::string source = home + "/cache/Quorlin/quorlin" + n + ".fakedata";
    // No download is found, so "file names match for" is not sent.
    for (const check& c : std::vector<check>{{"file_transfers", "file successfully created " + source, T},
                                             {"api_uploads", "create upload works:" + n, E},
                                             {"api_downloads", "new download detected for " + n, T},
                                             {"api_downloads", "found download for " + n, E},
                                             {"api_downloads", "number of files is 1 for " + n, E},
                                             {"api_downloads", "new download file id not empty for " + n, T},
                                             {"api_download_file", "api get file  works:" + n, E}}) {
      checks.push_back(c);
    }
  }
  // A loop of its own, since the run looks at the received copies only after the transfers of all
  // sizes, not after each one.
  for (const uint64_t size : kFakeSizes) {
    const std::string received = home + "/Documents/quorlin" + std::to_string(size) + ".fakedata";
    checks.push_back({"files", " file exists " + received, T});
    checks.push_back({"files", "file size matches for downloads " + received, E});
  }
  // Has to stay last: the test waits for this check's event and then takes the list of results as
  // complete.
  checks.push_back({"info", "tests finished", E});
  return checks;
}

// The checks that fail on a healthy device, by label: the documented list.
std::set<std::string> failing_labels(const std::string& home) {
  // Each label in this set occurs once in expected_checks, so the number of labels is also the
  // number of checks that fail. A label that stood for two checks would break the count made in
  // the test.
  std::set<std::string> labels = {
      // No Wi-Fi in the namespace.
      "ssid not empty",
      "bssid not empty",
      // "/pull" is no endpoint: every check of both pulls but the empty-array one fails.
      "pull succeeds",
      "pull contains device id",
      "pull contains device ssid",
      "pull contains device sys_info",
      "pull contains device alias",
      "pull returns last pull value",
      "pull returns an array of devices",
      "pull returns a non empty array of devices",
      "pull returned fake device",
      "pull returned fake device with correct device id",
      "pull returned fake device with correct sys_info",
      "pull returned fake device with correct alias",
      "mock's last_pull_devices is greater than 0",
      "second pull succeeds",
      "second pull returns unchanged last_pull_devices value",
      "second pull returns an array of devices",
      // "/get_new_uploads" is no endpoint.
      "get uploads with bogus peer succeeds ",
      "get uploads for fake_device succeeds",
      "get uploads for fake_device  returns a non empty uploads array",
      "get uploads returned fake upload id",
      "get upload returned right number of files",
  };
  // A device never offers files to itself: no download, no received copy.
  for (const uint64_t size : kFakeSizes) {
    const std::string n = std::to_string(size);
    const std::string received = home + "/Documents/quorlin" + n + ".fakedata";
    // Creating the source file, the upload and the "api get file" request are left out, as they
    // succeed even without a download. The path in " file exists " must be built just as in
    // expected_checks, or the label would match no check.
    labels.insert({"new download detected for " + n, "found download for " + n, "number of files is 1 for " + n,
                   "new download file id not empty for " + n, " file exists " + received});
    // A missing copy has size 0, which only the empty file matches.
    if (size != 0) labels.insert("file size matches for downloads " + received);
  }
  return labels;
}

// The "test" members of the device's "append_test" events so far, in order.
std::vector<Json> results(e2e::Device& device) {
  std::vector<Json> found;
  // The prefix ends right after the action's name, so it takes these events whatever their result
  // is, and other events and log lines are passed over.
  for (const std::string& line : device.lines_starting_with("event {\"action\": \"append_test\"")) {
    // Drops the 6 characters of "event " so that what is left of the line parses as JSON.
    found.push_back(json::member(json::parse(line.substr(6)), "test"));
  }
  return found;
}

bool digits_only(const std::string& text) {
  // The test for empty is needed because find_first_not_of also returns npos for an empty text.
  // "12" passes; "", "-1" and "1.5" do not.
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// What the user's side of the device holds: its own description, its peers, and the
// rows of its store that a run touches (read from the store file beside the running device).
struct device_view {
  // The whole reply as text, so a change in any member of it shows up in the comparison.
  std::string info;
  // Only the "devices" member of the reply, dumped back to text; whatever else the reply carries
  // is not compared.
  std::string peers;
  // One text per row, the table's name first and then its columns, each after a "|". The name
  // keeps equal rows of different tables apart and shows in a failure where a row belongs.
  std::vector<std::string> rows;
};

device_view view_of(e2e::Device& device) {
  device_view view;
  view.info = device.command("api /get_device_info {}");
  view.peers = json::dump(json::member(json::parse(device.command("api /get_recently_changed_devices {}")), "devices"));
  // Read-only, so that looking at the store cannot change it under the running device. Opening
  // throws if the file is not there, which fails the test instead of giving an empty view.
  SQLite::Database store(device.home() + "/data/com.dravinholt.zelk/app.db", SQLite::OPEN_READONLY);
  // The "events" table is not among these, so usage events logged during a run do not count as a
  // change to the device.
  const char* tables[] = {"config", "devices", "chats", "uploads", "files_to_send", "downloads", "files_to_receive"};
  for (const char* table : tables) {
    // SQLite promises no row order without "order by"; sorting on the first column keeps two views
    // of the same rows comparable. A table's name cannot be a bound parameter, hence the joined
    // text, which comes only from the list above.
    SQLite::Statement query(store, std::string("select * from ") + table + " order by 1");
    while (query.executeStep()) {
      std::string row = table;
      for (int i = 0; i < query.getColumnCount(); ++i) row += "|" + query.getColumn(i).getString();
      view.rows.push_back(row);
    }
  }
  return view;
}

std::vector<std::string> fake_files_in(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error code given, a folder that cannot be opened yields no entries instead of
  // throwing, so a folder that was never made counts as holding no fake files.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // rfind from position 0 can match only at the start, which makes it a prefix test. ".fakedata"
    // may stand anywhere after that, so a name with something added behind it is found too.
    if (name.rfind("quorlin", 0) == 0 && name.find(".fakedata") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Returns the reply's body. It is empty both when a run starts and when one is already going on,
// so a caller can tell the two apart only by what the device prints.
std::string post_run_tests(e2e::Device& device) {
  return device.command("http http://127.0.0.1:45002/api/v1/run_tests {}");
}

class SelfTestEndToEnd : public e2e::NamespaceTest {};

TEST_F(SelfTestEndToEnd, ARunReportsEveryCheckInOrderFailsOnlyTheDocumentedOnesAndLeavesTheDeviceAsItWas) {
  e2e::Device device(pair_->a(), home("a"));
  ASSERT_FALSE(device.start().empty());
  // The user has named the device and knows one peer.
  device.command(R"(api /new_settings {"alias": "Kitchen laptop"})");
  // The id has 64 characters, the length the self-test itself expects of device ids.
  device.command("api /create_device " + json::dump(Json{{"alias", "Phone"},
                                                          {"id", std::string(64, 'a')},
                                                          {"sys_info", "Android 14"}}));
  // Taken once the name and the peer are set: the run changes the alias and creates a device of
  // its own, so both have to be put back for the later view to match.
  const device_view before = view_of(device);

  EXPECT_EQ(post_run_tests(device), "");
  // A second start while the first run goes on starts nothing.
  EXPECT_EQ(post_run_tests(device), "");
  // "actual" is the first member of a dumped result, so this prefix is enough to recognise the
  // closing check by its value "the_end".
  ASSERT_FALSE(device.wait_for_line("event {\"action\": \"append_test\", \"test\": {\"actual\": \"the_end\"", 0,
                                    kRunBound)
                   .empty());
  EXPECT_TRUE(device.printed("self-test: a run is going on; not starting another"));

  const std::vector<Json> reported = results(device);
  const std::vector<check> expected = expected_checks(device.home());
  const std::set<std::string> failing = failing_labels(device.home());
  // Must end the test on a mismatch, because the loop below indexes the reported results by the
  // expected count.
  ASSERT_EQ(reported.size(), expected.size());
  // 23 fixed labels, 5 for each of the 4 sizes and 1 more for each of the 3 sizes above 0: 23 + 20
  // + 3 = 46. A label lost or written twice changes the sum.
  ASSERT_EQ(failing.size(), 46u);
  size_t failed = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Json& result = reported[i];
    const std::string label = json::get_string(result, "label");
    EXPECT_EQ(label, expected[i].label) << "check " << i;
    EXPECT_EQ(json::get_string(result, "category"), expected[i].category) << label;
    EXPECT_EQ(json::get_string(result, "type"), expected[i].type) << label;
    const bool passed = json::get_bool(result, "passed");
    // Counted before the timing checks are skipped, so a slow answer is included in the total.
    if (!passed) ++failed;
    if (expected[i].type == "assert_less_than") {
      // How long a request to itself takes is the machine's speed, not the device's health.
      EXPECT_EQ(json::get_string(result, "expected"), "<100");
      EXPECT_TRUE(digits_only(json::get_string(result, "actual"))) << json::dump(result);
      std::cout << label << ": " << json::get_string(result, "actual") << " ms" << std::endl;
      // Leaves out the verdict below, since either outcome is accepted here.
      continue;
    }
    EXPECT_EQ(passed, failing.count(label) == 0) << json::dump(result);
  }
  // The two timing checks are the only ones whose outcome is left open, so the total lies between
  // 46 and 48.
  EXPECT_GE(failed, failing.size());
  EXPECT_LE(failed, failing.size() + 2);

  const device_view after = view_of(device);
  EXPECT_EQ(after.info, before.info);
  EXPECT_EQ(after.peers, before.peers);
  EXPECT_EQ(after.rows, before.rows);
  // Equal views would also result if the new name had never been taken, as the reply to that
  // request is not looked at. This shows that the name was set and is still there.
  EXPECT_EQ(json::get_string(json::parse(device.command("api /get_device_info {}")), "alias"), "Kitchen laptop");
  // The run makes its source files in this folder and looks for received copies in "Documents";
  // neither may keep any.
  EXPECT_TRUE(fake_files_in(device.home() + "/cache/Quorlin").empty());
  EXPECT_TRUE(fake_files_in(device.home() + "/Documents").empty());
  EXPECT_EQ(device.stop(), 0);
}

TEST_F(SelfTestEndToEnd, StoppingTheDeviceDuringARunEndsItPromptly) {
  e2e::Device device(pair_->a(), home("a"));
  ASSERT_FALSE(device.start().empty());
  EXPECT_EQ(post_run_tests(device), "");
  // The run now sleeps five seconds after its first upload to itself.
  ASSERT_FALSE(device.wait_for_line("event {\"action\": \"append_test\", \"test\": {\"actual\": \"success\", "
                                    "\"category\": \"api_uploads\", \"expected\": \"success\", \"label\": \"create "
                                    "upload works:0\"",
                                    0, kRunBound)
                   .empty());
  // Two seconds is shorter than the five the run is sleeping, so a stop that waited for the sleep
  // to end would take too long.
  EXPECT_EQ(device.stop(2s), 0);
  EXPECT_TRUE(device.printed("core stopped"));
  // Without the closing check, the run was cut short and did not just finish before the stop.
  EXPECT_FALSE(device.printed("\"label\": \"tests finished\""));
}

}  // namespace
