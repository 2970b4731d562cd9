#pragma once
// The device datagram: the one-line text by which a device announces itself
// on the local network: device id, system description and alias joined by "|".

#include <string>

namespace quorlin {
namespace datagram_utils {

// This device's datagram, built afresh from the current id, description and
// alias. A "|" inside the description or the alias goes out as "¦" (U+00A6),
// so that peers can still read the text. Takes the settings lock: never call it
// while holding the store lock.
std::string get_device_datagram();

// Splits a received datagram into its three fields. Accepted only with exactly
// three fields and a first field of 64 lowercase hexadecimal characters; the
// references are written only then. Whether the id is this device's own is the
// caller's question (settings::is_peer_device_id).
bool parse_device_datagram(std::string datagram, std::string& device_id, std::string& sysinfo,
                           std::string& alias);

}  // namespace datagram_utils
}  // namespace quorlin
