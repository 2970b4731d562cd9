#include "net/file_server.h"

#include <httplib.h>

#include "net/http_server.h"

namespace quorlin {

// No file is served yet: every request is answered as one for an unknown file.

void preprocess_upload_request(const std::string&, const std::string&, httplib::Response& reply) {
  send_reply(reply, 404, "");
}

void preprocess_thumbnail_request(const std::string&, const std::string&, httplib::Response& reply) {
  send_reply(reply, 404, "");
}

}  // namespace quorlin
