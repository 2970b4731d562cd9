// The device datagram.
#include "net/datagram.h"

#include <vector>

#include "foundation/text.h"
#include "platform/platform.h"
#include "store/settings.h"

namespace quorlin {
namespace datagram_utils {
namespace {

// Goes byte by byte, which leaves UTF-8 text whole: the byte of "|" never occurs inside a
// multi-byte character. Each "|" grows to two bytes, so "a|b" goes out as four.
std::string without_separator(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == '|') {
      out += "\xC2\xA6";  // broken bar
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string get_device_datagram() {
  std::string datagram = settings::get_deviceid() + "|";
  datagram += without_separator(platform::human_readable_sysinfo()) + "|";
  datagram += without_separator(settings::get_alias());
  return datagram;
}

bool parse_device_datagram(std::string datagram, std::string& device_id, std::string& sysinfo,
                           std::string& alias) {
  std::vector<std::string> fields = string_utils::split(datagram, "|");
  // The count is checked before fields[0] is read. A raw "|" in the alias would make a fourth
  // field and lose the whole datagram.
  if (fields.size() != 3 || !settings::is_device_id(fields[0])) return false;
  device_id = fields[0];
  sysinfo = fields[1];
  alias = fields[2];
  return true;
}

}  // namespace datagram_utils
}  // namespace quorlin
