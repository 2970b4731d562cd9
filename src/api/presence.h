#pragma once
// Who this device is: the presence exchange between devices ("/ping") and the
// identity replies for local callers.

#include <string>

#include "foundation/json.h"

namespace quorlin {
namespace api {

// "/hello_world": {"status": "success"}.
std::string hello_world(Json msg, std::string caller);

// "/ping": records the calling device (its "device_id", and with "alias" and
// "sys_info" texts also its description) at the caller's address, then answers this
// device's alias, id ("remote_id") and system description. Records nothing for an id
// that is not another device's id, or for a caller tag that is not an address.
std::string ping(Json msg, std::string caller);

// "/who_am_i": this device's alias, id ("device_id") and system description.
std::string who_am_i(Json msg, std::string caller);

// "/os": the operating-system tag and the application version.
std::string os(Json msg, std::string caller);

}  // namespace api
}  // namespace quorlin
