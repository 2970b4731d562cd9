#include "engine/online_service.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "net/http_client.h"
#include "net/peer_address.h"

namespace quorlin {

namespace {

// Read by the discovery and usage-event threads until the process ends, so never
// destroyed; a leaf lock.
std::mutex& url_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::string* url_held = nullptr;  // null until first read

// The base address as it may be used, or "" with the reason logged. The outbound
// client verifies a named host against the system's authorities, but treats an IP
// address as a peer (its certificate pinned, not verified) and reaches one without
// TLS over "http://": neither may stand for the service.
std::string usable_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return "";
  const std::string scheme = "https://";
  std::string host;
  if (url.compare(0, scheme.size(), scheme) == 0) {
    const std::string authority = url.substr(scheme.size(), url.find('/', scheme.size()) - scheme.size());
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty() || host.front() == '[' || is_peer_address(host)) {
    std::cout << "online service address ignored, not https with a host name: " << url << std::endl;
    return "";
  }
  return url;
}

}  // namespace

std::string online_service_url() {
  std::lock_guard<std::mutex> lock(url_mutex());
  if (!url_held) {
    const char* value = std::getenv("ZELK_SERVICE_URL");
    url_held = new std::string(usable_base(value ? value : ""));
  }
  return *url_held;
}

void set_online_service_url(const std::string& url) {
  std::string usable = usable_base(url);
  std::lock_guard<std::mutex> lock(url_mutex());
  if (url_held) {
    *url_held = std::move(usable);
  } else {
    url_held = new std::string(std::move(usable));
  }
}

std::string online_service_request(const std::string& endpoint, const std::string& body) {
  const std::string base = online_service_url();
  if (base.empty()) return "";
  return http_request(base + "/api/v1" + endpoint, body);
}

}  // namespace quorlin
