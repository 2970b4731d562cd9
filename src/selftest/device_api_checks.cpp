// Checks 40 to 68: the device API as a client meets it, through the dispatcher on
// this thread: a path it does not know, liveness, ping, identity, the registration
// of the fake peer and two device pulls.

#include <string>
#include <vector>

#include "selftest/checks.h"
#include "store/settings.h"

namespace quorlin {
namespace tests {

namespace {

// Sent by check_device_registration and compared again in check_pulls, so both functions must use
// these same constants or the comparison of the pulled record fails.
const char* const fake_sys_info = "fake operating system";
const char* const fake_alias = "fake device";

// Asks for the device records newer than what the client already holds. The mark travels as
// decimal text, not as a JSON number: a fresh mock_client sends "0".
Json pull(const mock_client& client) {
  return call_api("/pull", json::dump(Json{{"last_pull_devices", std::to_string(client.last_pull_devices)}}));
}

// Returns the records by value, so a loop can run straight over the result for as long as it
// needs.
std::vector<Json> devices_of(const Json& reply) { return json::array_items(json::member(reply, "devices")); }

void check_liveness_and_identity() {
  assert_equals("api", "unknown api endpoint fails", "error", status_of(call_api("/unknown_api_endpoint", "")));
  assert_equals("api", "hello world works", "success", status_of(call_api("/hello_world", "")));
  // The device pings itself: it sends its own id as the caller's, and because the dispatcher
  // answering is on the same device, the "remote_id" that comes back must be that same id.
  const Json pong = call_api("/ping", json::dump(Json{{"device_id", settings::get_deviceid()}}));
  assert_equals("api", "ping pong works", "success", status_of(pong));
  assert_equals("api", "ping returns remote device id", settings::get_deviceid(), json::get_string(pong, "remote_id"));
}

// Checks that the device describes itself, then copies the three texts into client.device. The
// copy happens whatever the checks said, since a failed assertion only reports, so a field may be
// left empty there.
void check_who_am_i(mock_client& client) {
  const Json me = call_api("/who_am_i", "");
  assert_equals("api", "request init succeeds", "success", status_of(me));
  assert_not_empty("api", "request init contains alias", json::get_string(me, "alias"));
  assert_not_empty("api", "request init contains sys_info", json::get_string(me, "sys_info"));
  assert_not_empty("api", "request init contains device_id", json::get_string(me, "device_id"));
  client.device.alias = json::get_string(me, "alias");
  client.device.sys_info = json::get_string(me, "sys_info");
  client.device.device_id = json::get_string(me, "device_id");
}

// Runs one table of registrations, each with the status it must get. The refused rows spoil one
// field each, so a wrong "success" points at the field that was not examined; the alias row sends
// a single space, so a blank alias has to be refused too. The accepted row stores the peer that
// check_pulls looks for, which is why this runs before it.
void check_device_registration() {
  const struct {
    const char* label;
    const char* id;
    const char* sys_info;
    const char* alias;
    const char* status;
  } registrations[] = {
      {"add device with empty id fails", "", fake_sys_info, fake_alias, "error"},
      {"add device with empty sys_info fails", fake_device_id, "", fake_alias, "error"},
      {"add device with empty alias fails", fake_device_id, fake_sys_info, " ", "error"},
      {"create_device succeeds", fake_device_id, fake_sys_info, fake_alias, "success"},
  };
  for (const auto& r : registrations) {
    const Json body{{"alias", r.alias}, {"id", r.id}, {"sys_info", r.sys_info}};
    assert_equals("api", r.label, r.status, status_of(call_api("/create_device", json::dump(body))));
  }
}

// Pulls twice with the same client: first from zero, when the fake peer must be among the records,
// then from the newest date seen, when nothing may come back. It needs the peer stored by
// check_device_registration and a client that has not pulled yet.
void check_pulls(mock_client& client) {
  const Json first = pull(client);
  assert_equals("api", "pull succeeds", "success", status_of(first));
  assert_not_empty("api", "pull contains device id", json::get_string(first, "device_id"));
  assert_not_empty("api", "pull contains device ssid", json::get_string(first, "ssid"));
  assert_not_empty("api", "pull contains device sys_info", json::get_string(first, "sys_info"));
  assert_not_empty("api", "pull contains device alias", json::get_string(first, "alias"));
  assert_not_empty("api", "pull returns last pull value", json::get_string(first, "last_pull_devices"));
  assert_true("api", "pull returns an array of devices", json::member(first, "devices").is_array());
  assert_true("api", "pull returns a non empty array of devices", !devices_of(first).empty());

  // The last record with the fake peer's id, as a client that keeps the latest would.
  Json found;
  // Kept apart from the record itself, so that a missing peer is reported as such before its
  // fields are compared.
  bool was_found = false;
  for (const Json& record : devices_of(first)) {
    if (json::get_string(record, "id") == fake_device_id) {
      was_found = true;
      found = record;
    }
  }
  assert_true("api", "pull returned fake device", was_found);
  assert_equals("api", "pull returned fake device with correct device id", fake_device_id,
                json::get_string(found, "id"));
  assert_equals("api", "pull returned fake device with correct sys_info", fake_sys_info,
                json::get_string(found, "sys_info"));
  assert_equals("api", "pull returned fake device with correct alias", fake_alias, json::get_string(found, "alias"));

  // Takes over the newest "date_updated" as the client's mark. A date sent as a JSON number would
  // count as 0 here, so the next check also shows that at least one date arrived as decimal text.
  client.pull_devices(devices_of(first));
  assert_true("api", "mock's last_pull_devices is greater than 0", client.last_pull_devices != 0);

  // If the newest record is dated 1700, the second request carries "1700", and the reply must
  // repeat "1700" with an empty list. A record dated exactly at the mark therefore must not be
  // sent again.
  const std::string sent = std::to_string(client.last_pull_devices);
  const Json second = pull(client);
  assert_equals("api", "second pull succeeds", "success", status_of(second));
  assert_equals("api", "second pull returns unchanged last_pull_devices value", sent,
                json::get_string(second, "last_pull_devices"));
  assert_true("api", "second pull returns an array of devices", json::member(second, "devices").is_array());
  assert_true("api", "second pull returns an empty array of devices", devices_of(second).empty());
}

}  // namespace

// The order matters for the last two steps, as the pulls look for the peer that the registration
// stores. That peer stays in the store afterwards; restore_device removes it when the run ends.
void check_device_api(mock_client& client) {
  check_liveness_and_identity();
  check_who_am_i(client);
  check_device_registration();
  check_pulls(client);
}

}  // namespace tests
}  // namespace quorlin
