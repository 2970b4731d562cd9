#pragma once
// A plain-socket HTTP/1.1 client for tests that look at the wire: each chunk of a
// chunked body as it came, and whether the body was ended or cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::size_t> chunks;             // sizes of the body's chunks, the ending one left out
  std::string body;
  bool ended = false;  // the ending chunk came
};

class RawConnection {
 public:
  explicit RawConnection(int port) : port_(port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{20, 0};  // a fault fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }

  // Sends one request and reads its reply up to the ending chunk or the closed connection.
  RawReply exchange(const std::string& method, const std::string& path, const std::string& body) {
    RawReply reply;
    if (!connected_) return reply;
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return reply;

    std::string line;
    if (!read_line(line) || line.size() < 12) return reply;
    reply.status = std::atoi(line.substr(9, 3).c_str());
    while (read_line(line) && !line.empty()) {
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t value = colon == std::string::npos ? line.size() : line.find_first_not_of(' ', colon + 1);
      reply.headers[name] = value == std::string::npos ? "" : line.substr(value);
    }
    while (read_line(line)) {
      const std::size_t size = std::strtoul(line.c_str(), nullptr, 16);
      if (size == 0) {
        reply.ended = read_line(line) && line.empty();
        break;
      }
      std::string data;
      if (!read_exact(size, data) || !read_line(line) || !line.empty()) break;
      reply.chunks.push_back(size);
      reply.body += data;
    }
    return reply;
  }

 private:
  bool fill() {
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  bool read_line(std::string& line) {
    std::size_t end;
    while ((end = pending_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }
  bool read_exact(std::size_t count, std::string& data) {
    while (pending_.size() < count) {
      if (!fill()) return false;
    }
    data = pending_.substr(0, count);
    pending_.erase(0, count);
    return true;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

inline RawReply chunked_exchange(int port, const std::string& method, const std::string& path, const std::string& body) {
  return RawConnection(port).exchange(method, path, body);
}

}  // namespace testing_support
