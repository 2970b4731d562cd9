#pragma once
// Serving of file bytes ("/download/v1") and of thumbnails ("/thumbnail/v1") on
// both servers. Each route answers through the reply it is given, with the reply
// form of the servers (send_reply in net/http_server.h).

#include <string>

namespace httplib {
struct Response;
}

namespace quorlin {

// The "/download/v1" route. body is the request's text (a download_request) and
// caller the caller's peer_address.
void preprocess_upload_request(const std::string& body, const std::string& caller, httplib::Response& reply);

// The "/thumbnail/v1" route. rest is the path after "/thumbnail/v1/".
void preprocess_thumbnail_request(const std::string& rest, const std::string& caller, httplib::Response& reply);

}  // namespace quorlin
