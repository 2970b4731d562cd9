// Checks 1 to 39: the device's local services, which need no peer and no network.

#include "foundation/identifiers.h"
#include "foundation/mime.h"
#include "net/datagram.h"
#include "platform/platform.h"
#include "selftest/checks.h"
#include "store/config.h"
#include "store/downloads_path.h"
#include "store/settings.h"

namespace quorlin {
namespace tests {

namespace {

// True when the path is not empty and ends with "/".
bool ends_with_slash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// Checks what the rest of the program may expect of hashes and random ids: a hash is never empty,
// not even for empty text, equal input gives equal output, and both kinds of text are 64
// characters long.
void check_string_utils() {
  const std::string sample = "hello world";
  assert_true("string utils", "hash string is not empty", !string_utils::hash(sample).empty());
  assert_true("string utils", "hash empty string is not empty", !string_utils::hash("").empty());
  const std::string first_hash = string_utils::hash(sample);
  const std::string second_hash = string_utils::hash(sample);
  assert_equals("string utils", "hash same strings produces same hashes", first_hash, second_hash);
  // Compared as numbers, so that a failure shows the page the length found, such as "32" against
  // "64".
  assert_equals("string utils", "hash is always 64 characters", 64,
                static_cast<int64_t>(string_utils::hash(sample).size()));
  assert_equals("string utils", "random string are always 64 characters", 64,
                static_cast<int64_t>(string_utils::random_uuid().size()));
  const std::string first_random = string_utils::random_uuid();
  const std::string second_random = string_utils::random_uuid();
  assert_true("string utils", "random strings are different on subsequent calls", first_random != second_random);
}

// Checks the platform layer by its return values alone. The alert check really asks the platform
// to show an alert, so each run that gets this far may put one before the user.
void check_platform() {
  assert_not_empty("platform", "sys_info not empty", platform::human_readable_sysinfo());
  assert_not_empty("platform", "ssid not empty", platform::ssid());
  assert_not_empty("platform", "bssid not empty", platform::bssid());
  assert_not_empty("platform", "data folder is not empty", platform::data_folder());
  assert_true("platform", "alerts implemented", platform::show_alert("Yoopiee", "Quorlin Alerts work"));

  // Two names carry upper-case extensions, so the lookup has to ignore case: "test.JPEG" must give
  // the same type as "test.jpg". The last row fixes the answer for an extension that is not known.
  const struct {
    const char* label;
    const char* file_name;
    const char* type;
  } mime_checks[] = {
      {"correct mime type for jpg", "test.jpg", "image/jpeg"},
      {"correct mime type for png", "test.png", "image/png"},
      {"correct mime type for jpeg", "test.JPEG", "image/jpeg"},
      {"correct mime type for mp4", "movie.MP4", "video/mp4"},
      {"correct mime type for mkv", "movie.mkv", "video/x-matroska"},
      {"correct mime type for avi", "movie.avi", "video/x-msvideo"},
      {"correct mime type for flv", "movie.flv", "video/x-flv"},
      {"correct mime type for m4v", "movie.m4v", "video/x-m4v"},
      {"correct mime type for ogv", "movie.ogv", "video/ogg"},
      {"unknown mime type shows unknown/unknown", "movie.ttt", "unknown/unknown"},
  };
  for (const auto& check : mime_checks) {
    assert_equals("platform", check.label, check.type, string_utils::mime_type(check.file_name));
  }

  // Callers append a file name directly, as fake_files does with the temp folder. Without the
  // slash, "/tmp" and "quorlin0.fakedata" would become "/tmpquorlin0.fakedata", a file in another
  // folder.
  assert_true("platform", "data folder ends with /", ends_with_slash(platform::data_folder()));
  assert_true("platform", "temp folder ends with /", ends_with_slash(platform::temp_folder()));
  assert_not_empty("platform", "downloads path is not empty txt", platform::downloads_path_for_file("test.txt"));
  assert_not_empty("platform", "downloads path is not empty jpg", platform::downloads_path_for_file("test.jpg"));
  // The label says avi; the file asked for has always been an mp4.
  assert_not_empty("platform", "downloads path is not empty avi", platform::downloads_path_for_file("test.mp4"));
}

// Overwrites the user's alias and the configuration key "test" on the real store.
// remember_device_state must have noted both before this runs, or restore_device has nothing to
// put back.
void check_store_and_settings() {
  // A new random value for each run, so that a value left from an earlier run cannot make the
  // check pass when the write did nothing.
  const std::string value = string_utils::random_uuid();
  database::set_config("test", value, true);
  assert_equals("db", "db set and get value works", value, database::get_config("test", true));

  // The alias stays "Test Alias" for the checks that follow, until restore_device writes the old
  // one back.
  settings::set_alias("Test Alias");
  assert_equals("settings", "getting and setting alias works", "Test Alias", settings::get_alias());
  const std::string first_id = settings::get_deviceid();
  assert_not_empty("settings", "device id is not empty", first_id);
  // The id must be stable because other code asks for it anew each time and uses it as a key:
  // check_sessions registers a session under it, and restore_device looks that session up with a
  // later call.
  const std::string second_id = settings::get_deviceid();
  assert_equals("settings", "device ids are the same between calls", second_id, first_id);
  assert_equals("settings", "device ids are always 64 characters", 64, static_cast<int64_t>(second_id.size()));
}

// Sends the device's own datagram through the parser and compares the three fields with the
// sources they should come from. Text that is no datagram must be refused first.
void check_datagram() {
  std::string device_id, sys_info, alias;
  assert_true("datagram", "invalid datagram detected",
              !datagram_utils::parse_device_datagram("fake datagram", device_id, sys_info, alias));
  const std::string datagram = datagram_utils::get_device_datagram();
  // The same three strings served the refused parse above, so this call has to fill them for the
  // comparisons to pass. These run even when parsed is false, and then report whatever the strings
  // hold.
  const bool parsed = datagram_utils::parse_device_datagram(datagram, device_id, sys_info, alias);
  assert_not_empty("datagram", "device datagram is not empty", datagram);
  assert_true("datagram", "valid datagram detected", parsed);
  assert_equals("datagram", "device id matches", settings::get_deviceid(), device_id);
  assert_equals("datagram", "alias matches", settings::get_alias(), alias);
  assert_equals("datagram", "sysinfo matches", platform::human_readable_sysinfo(), sys_info);
}

}  // namespace

// Repeats the harness's two checks from run_tests, now from the run's own thread, so the page gets
// them twice. An exception from one group skips the groups after it, because run_stretch catches
// it only outside this function. The datagram comes after the settings, so it is checked with the
// alias set there.
void check_local_services() {
  assert_equals("info", "assert_equals works", "hello test", "hello test");
  assert_true("info", "assert_true works", true);
  check_string_utils();
  check_platform();
  check_store_and_settings();
  check_datagram();
}

}  // namespace tests
}  // namespace quorlin
