#include "net/http_server.h"
#include "net/connection_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/certificate.h"
#include "foundation/quitting.h"
#include "net_test_support.h"
#include "platform/platform.h"
#include "support/wait.h"

using testing_support::free_port;
using testing_support::raw_exchange;
using testing_support::wait_for_listener;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct Ports {
  int peer = 0;
  int local = 0;
};

// One pair of servers for the whole program: they end only when the process quits.
// The peer server listens on the IPv4-mapped loopback address, so that its callers
// arrive as IPv4-mapped IPv6 addresses as they do on the real listener.
const Ports& servers() {
  static const Ports* ports = [] {
    quorlin::create_certificate();
    quorlin::server_endpoints where;
    where.peer_host = "::ffff:127.0.0.1";
    where.peer_port = free_port();
    where.local_port = free_port();
    quorlin::start_https_server(where);
    EXPECT_TRUE(wait_for_listener(where.peer_port));
    EXPECT_TRUE(wait_for_listener(where.local_port));
    return new Ports{where.peer_port, where.local_port};
  }();
  return *ports;
}

std::string local_host() { return "Host: 127.0.0.1:" + std::to_string(servers().local) + "\r\n"; }

// A raw request to the local server; the reply as it came off the wire.
std::string local_raw(const std::string& method, const std::string& target, const std::string& headers = "",
                      const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw_exchange(servers().local, text + "\r\n" + body);
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The body of a raw chunked reply, chunks joined; "!" when the framing is broken.
std::string chunked_body(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return "!";
  at += 4;
  std::string body;
  for (;;) {
    const size_t line_end = reply.find("\r\n", at);
    if (line_end == std::string::npos) return "!";
    const size_t size = std::stoul(reply.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) return reply.compare(at, 2, "\r\n") == 0 ? body : "!";
    body += reply.substr(at, size);
    at += size + 2;
  }
}

std::unique_ptr<httplib::SSLClient> peer_client() {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", servers().peer);
  client->enable_server_certificate_verification(false);
  return client;
}

TEST(HttpServers, RoutesByPathWhateverTheMethod) {
  const std::string unknown_bogus = "{\"endpoint\": \"/bogus\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}";
  const struct {
    const char* method;
    const char* target;
    std::string body;
  } cases[] = {
      {"POST", "/api/v1/bogus", unknown_bogus},
      {"GET", "/api/v1/bogus", unknown_bogus},
      {"OPTIONS", "/api/v1/bogus", unknown_bogus},
      {"DELETE", "/api/v1/bogus", unknown_bogus},
      {"PUT", "/api/v1/bogus?x=1", unknown_bogus},
      {"POST", "/api/v1", "{\"endpoint\": \"\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}"},
      {"POST", "/api/v1ping", "{\"endpoint\": \"ping\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}"},
      // The path as sent: escapes are not decoded on the way to the API.
      {"POST", "/api/v1/hello%5Fworld",
       "{\"endpoint\": \"/hello%5Fworld\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}"},
  };
  // The peer server: the local one lets only a POST reach the API.
  auto client = peer_client();
  for (const auto& c : cases) {
    httplib::Request request;
    request.method = c.method;
    request.path = c.target;
    request.body = "{}";
    request.headers = {{"Content-Type", "application/json"}};
    httplib::Response reply;
    httplib::Error error = httplib::Error::Success;
    ASSERT_TRUE(client->send(request, reply, error)) << c.method << " " << c.target << " " << httplib::to_string(error);
    EXPECT_EQ(reply.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  const std::string reply = local_raw("POST", "/api/v1/hello_world", local_host(), "{}");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_EQ(chunked_body(reply), "{\"status\": \"success\"}");
}

// A web page can make the browser send a GET or a HEAD without any Origin (an image
// or a script it loads): on the local server only a POST reaches the API, apart from
// a second copy's wake-up; other routes keep their methods.
TEST(HttpServers, LocalServerLetsOnlyPostsReachTheApi) {
  static std::atomic<int> wake_ups{0};
  wake_ups = 0;  // none of a repeated run's earlier pass
  quorlin::platform::install_wake_up_hook([] { ++wake_ups; });
  const struct {
    const char* method;
    const char* target;
    const char* origin;
    const char* status;
  } cases[] = {
      {"GET", "/api/v1/hello_world", "", "HTTP/1.1 403 Forbidden"},
      {"HEAD", "/api/v1/hello_world", "", "HTTP/1.1 403 Forbidden"},
      {"GET", "/api/v1/reset_downloads_folder", "", "HTTP/1.1 403 Forbidden"},
      {"HEAD", "/api/v1/reset_downloads_folder", "", "HTTP/1.1 403 Forbidden"},
      {"OPTIONS", "/api/v1/reset_downloads_folder", "", "HTTP/1.1 403 Forbidden"},
      {"PUT", "/api/v1/reset_downloads_folder", "", "HTTP/1.1 403 Forbidden"},
      {"DELETE", "/api/v1/hello_world", "", "HTTP/1.1 403 Forbidden"},
      {"HEAD", "/api/v1/wake_up", "", "HTTP/1.1 403 Forbidden"},
      {"GET", "/api/v1", "", "HTTP/1.1 403 Forbidden"},
      {"GET", "/api/v1hello_world", "", "HTTP/1.1 403 Forbidden"},
      // Only the page's own origin counts as the program's, not anything under "qrc:".
      {"POST", "/api/v1/hello_world", "qrc://", "HTTP/1.1 200 OK"},
      {"POST", "/api/v1/hello_world", "qrc://evil", "HTTP/1.1 403 Forbidden"},
      {"POST", "/api/v1/hello_world", "qrc:", "HTTP/1.1 403 Forbidden"},
      {"POST", "/api/v1/hello_world", "qrc://.attacker.example", "HTTP/1.1 403 Forbidden"},
      {"POST", "/api/v1/hello_world", "", "HTTP/1.1 200 OK"},
      {"GET", "/", "", "HTTP/1.1 200 OK"},
      {"GET", "/thumbnail/v1", "", "HTTP/1.1 404 Not Found"},
      {"GET", "/api/v1/wake_up", "", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string origin = *c.origin ? std::string("Origin: ") + c.origin + "\r\n" : "";
    const std::string body = std::string(c.method) == "POST" ? "{}" : "";
    const std::string reply = local_raw(c.method, c.target, local_host() + origin, body);
    EXPECT_EQ(status_line(reply), c.status) << c.method << " " << c.target << " " << c.origin;
    if (std::string(c.status) == "HTTP/1.1 403 Forbidden" && std::string(c.method) != "HEAD") {
      EXPECT_EQ(chunked_body(reply), "") << c.method << " " << c.target;
    }
  }
  // The one GET that passed was the wake-up, and it ran.
  EXPECT_EQ(wake_ups, 1);
  quorlin::platform::install_wake_up_hook(nullptr);
}

TEST(HttpServers, FileRoutesWithoutAFileAnswerNotFound) {
  for (const char* target : {"/download/v1", "/download/v1/extra", "/thumbnail/v1", "/thumbnail/v1/",
                             "/thumbnail/v1/upload/0123", "/thumbnail/v1/download/0123/more"}) {
    for (const std::string& body : {std::string(), std::string("{\"chat_id\": \"a\", \"file_id\": \"b\"}")}) {
      const std::string reply = local_raw("POST", target, local_host(), body);
      EXPECT_EQ(status_line(reply), "HTTP/1.1 404 Not Found") << target;
      EXPECT_EQ(chunked_body(reply), "") << target;
    }
  }
}

TEST(HttpServers, OtherPathsAnswerTheTimeInSeconds) {
  for (const char* target : {"/", "/favicon.ico", "/api", "/apiv1/ping"}) {
    const long before = static_cast<long>(std::time(nullptr));
    const std::string reply = local_raw("GET", target, local_host());
    const long after = static_cast<long>(std::time(nullptr));
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << target;
    const std::string body = chunked_body(reply);
    const std::string head = "{ \"result\": ", tail = " }";
    ASSERT_GT(body.size(), head.size() + tail.size()) << body;
    ASSERT_EQ(body.substr(0, head.size()), head) << body;
    ASSERT_EQ(body.substr(body.size() - tail.size()), tail) << body;
    const std::string seconds = body.substr(head.size(), body.size() - head.size() - tail.size());
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << body;
    EXPECT_GE(std::stol(seconds), before);
    EXPECT_LE(std::stol(seconds), after);
  }
}

TEST(HttpServers, EveryReplyIsChunkedWithTheOpenCorsHeaderAndNoContentType) {
  const std::string replies[] = {
      local_raw("POST", "/api/v1/hello_world", local_host(), "{}"),
      local_raw("GET", "/", local_host()),
      local_raw("POST", "/download/v1", local_host()),
      local_raw("POST", "/api/v1/hello_world", "Host: elsewhere.example\r\n"),  // refused
  };
  for (const auto& reply : replies) {
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nAccess-Control-Allow-Origin: *\r\n")) << reply;
    EXPECT_THAT(head, HasSubstr("\r\nTransfer-Encoding: chunked\r\n")) << reply;
    EXPECT_THAT(head, Not(HasSubstr("Content-Type"))) << reply;
    EXPECT_THAT(head, Not(HasSubstr("Content-Length"))) << reply;
    EXPECT_NE(chunked_body(reply), "!") << reply;
  }
}

TEST(HttpServers, LocalServerServesOnlyItsOwnPage) {
  const std::string port = std::to_string(servers().local);
  setenv("ZELK_ALLOWED_ORIGINS", "http://localhost:8000, http://127.0.0.1:9876", 1);
  const struct {
    std::string headers;
    bool allowed;
  } cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: qrc://\r\n", true},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:8000\r\n", true},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:9876\r\n", true},
      {"", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1:1" + port + "\r\n", false},
      {"Host: attacker.example:" + port + "\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://attacker.example\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", false},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:8000.attacker.example\r\n", false},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/api/v1/hello_world", "/"}) {
      const std::string reply = local_raw("POST", target, c.headers, "{}");
      EXPECT_EQ(status_line(reply), c.allowed ? "HTTP/1.1 200 OK" : "HTTP/1.1 403 Forbidden") << c.headers;
      if (!c.allowed) {
        EXPECT_EQ(chunked_body(reply), "") << c.headers;
      }
    }
  }
  unsetenv("ZELK_ALLOWED_ORIGINS");
  const std::string reply =
      local_raw("POST", "/api/v1/hello_world", "Host: 127.0.0.1:" + port + "\r\nOrigin: http://localhost:8000\r\n");
  EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden");
}

TEST(HttpServers, RequestBodiesHaveACap) {
  const size_t cap = 16 * 1024 * 1024;
  const std::string head = "POST /api/v1/hello_world HTTP/1.1\r\n" + local_host() + "Connection: close\r\n";
  const std::string over_length = raw_exchange(
      servers().local, head + "Content-Length: " + std::to_string(cap + 1) + "\r\n\r\n" + std::string(cap + 1, ' '));
  EXPECT_EQ(status_line(over_length), "HTTP/1.1 413 Payload Too Large");

  std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(1024 * 1024, ' ');
  for (size_t sent = 0; sent <= cap; sent += piece.size()) chunked += "100000\r\n" + piece + "\r\n";
  const std::string over_chunked = raw_exchange(servers().local, chunked + "0\r\n\r\n");
  EXPECT_EQ(status_line(over_chunked), "HTTP/1.1 413 Payload Too Large");

  // A body just at the cap is taken.
  const std::string at_cap =
      raw_exchange(servers().local, head + "Content-Length: " + std::to_string(cap) + "\r\n\r\n" + std::string(cap, ' '));
  EXPECT_EQ(status_line(at_cap), "HTTP/1.1 200 OK");
}

TEST(HttpServers, PeerServerGivesTheApiTheCallersPlainIpv4Address) {
  auto client = peer_client();
  // Only a local caller reaches "/hello_world", and the caller comes in as
  // ::ffff:127.0.0.1: only its plain form 127.0.0.1 counts as local.
  auto reply = client->Post("/api/v1/hello_world", "{}", "application/json");
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"status\": \"success\"}");
  EXPECT_EQ(reply->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(reply->has_header("Content-Type"));
}

// A TCP connection to the peer server (or to another on port) from source, a
// loopback address of its own; -1 when none could be made. Non-blocking when asked,
// then maybe still connecting.
int connect_from(const char* source, bool nonblocking = false, int port = 0) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  const sockaddr_in to = testing_support::loopback(port ? port : servers().peer);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// True once the server has ended the connection; never waits.
bool ended_by_server(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sets how long callers have for their handshake and request head, until the end
// of the test.
struct HeadLimit {
  explicit HeadLimit(std::chrono::milliseconds limit) { quorlin::connection_watch::set_head_limit(limit); }
  ~HeadLimit() { quorlin::connection_watch::set_head_limit(quorlin::connection_watch::default_head_limit); }
};

// A TLS session over a connection from source, handshake done; null when it failed.
std::shared_ptr<SSL> tls_from(const char* source, int port = 0) {
  static SSL_CTX* context = SSL_CTX_new(TLS_client_method());  // verifies nothing: any server will do
  const int fd = connect_from(source, false, port);
  if (fd < 0) return nullptr;
  std::shared_ptr<SSL> ssl(SSL_new(context), [](SSL* session) {
    close(SSL_get_fd(session));
    SSL_free(session);
  });
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) return nullptr;
  return ssl;
}

bool tls_send(SSL* ssl, const std::string& text) {
  return SSL_write(ssl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

// What the server sends until it ends the connection (at most 20 s of silence).
std::string tls_read_to_end(SSL* ssl) {
  timeval limit{20, 0};
  setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char buffer[4096];
  int n;
  while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  return text;
}

// Callers that send their handshake a byte at a time, many more of them than a
// pool of workers would have, do not keep the peer server from answering others:
// one address holds only so many connections, and the rest are closed at once.
TEST(HttpServers, SlowCallersDoNotKeepThePeerServerFromAnsweringOthers) {
  HeadLimit long_enough(std::chrono::minutes(10));  // only the cap closes connections here
  std::vector<int> slow;
  // All at once: connections beyond the listener's short backlog wait a while in
  // the kernel before they are taken, and would take long one after another.
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_from("127.0.0.2", true);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    slow.push_back(fd);
  }
  for (int fd : slow) {
    pollfd connected{fd, POLLOUT, 0};
    ASSERT_EQ(poll(&connected, 1, 60000), 1);
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    ASSERT_EQ(error, 0) << std::strerror(error);
    // The head of a handshake record that announces a hello of 512 bytes, which
    // come slowly.
    ASSERT_EQ(send(fd, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9, MSG_NOSIGNAL), 9);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) send(fd, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  auto still_open = [&] {
    std::size_t open = 0;
    for (int fd : slow) open += !ended_by_server(fd);
    return open;
  };
  const bool capped = test_support::wait_until([&] { return still_open() <= quorlin::connection_watch::per_address_limit; });
  // Another address is answered meanwhile.
  auto client = peer_client();
  client->set_connection_timeout(20);
  client->set_read_timeout(20);
  auto reply = client->Post("/api/v1/ping", "{}", "application/json");
  const std::size_t open_after_ping = still_open();
  done = true;
  trickle.join();
  for (int fd : slow) close(fd);
  client.reset();
  // Their threads end once they see the connections close, before the process does.
  EXPECT_TRUE(test_support::wait_until([] { return quorlin::server_connections() == 0; }));
  EXPECT_TRUE(capped);
  ASSERT_TRUE(reply) << httplib::to_string(reply.error());
  EXPECT_THAT(reply->body, HasSubstr("\"remote_id\""));
  // The ones within the cap were still trickling: no more than needed were closed.
  EXPECT_EQ(open_after_ping, quorlin::connection_watch::per_address_limit);
}

// The head of a ping whose body of size bytes follows.
std::string ping_head(std::size_t size) {
  return "POST /api/v1/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n";
}

// A caller gets a few seconds for its handshake and the head of each request, and
// its body must keep coming at a low minimum rate; a body that comes at a sane pace
// is answered however long it takes.
TEST(HttpServers, PeerServerClosesConnectionsThatSendNoWholeRequestInTime) {
  HeadLimit short_limit(std::chrono::seconds(1));
  signal(SIGPIPE, SIG_IGN);  // writes go on after the server has closed
  const auto trickle_for = std::chrono::seconds(3);
  const auto step = std::chrono::milliseconds(200);

  // A handshake a byte at a time.
  const int handshake = connect_from("127.0.0.3");
  ASSERT_GE(handshake, 0);
  ASSERT_EQ(send(handshake, "\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9, MSG_NOSIGNAL), 9);
  // A request head a line at a time, after a quick handshake.
  auto head = tls_from("127.0.0.3");
  ASSERT_TRUE(head);
  ASSERT_TRUE(tls_send(head.get(), "POST /api/v1/ping HTTP/1.1\r\n"));
  // A whole head announcing a large body, which then comes a byte at a time.
  auto slow_body = tls_from("127.0.0.3");
  ASSERT_TRUE(slow_body);
  ASSERT_TRUE(tls_send(slow_body.get(), ping_head(1000000) + "{"));
  // A body of 64 KiB in pieces of 8 KiB, each worth seconds at the lowest rate,
  // taking longer in all than the time for a head.
  const std::size_t piece = 8 * 1024;
  const std::string padded = "{}" + std::string(8 * piece - 2, ' ');
  auto paced_body = tls_from("127.0.0.3");
  ASSERT_TRUE(paced_body);
  ASSERT_TRUE(tls_send(paced_body.get(), ping_head(padded.size()) + padded.substr(0, piece)));

  std::size_t sent = piece;
  for (auto start = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - start < trickle_for;) {
    send(handshake, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    tls_send(head.get(), "X-Slow: 1\r\n");
    tls_send(slow_body.get(), " ");
    if (sent + piece < padded.size()) {
      ASSERT_TRUE(tls_send(paced_body.get(), padded.substr(sent, piece)));
      sent += piece;
    }
    std::this_thread::sleep_for(step);
  }
  ASSERT_TRUE(tls_send(paced_body.get(), padded.substr(sent)));
  EXPECT_THAT(tls_read_to_end(paced_body.get()), HasSubstr("\"remote_id\""));
  EXPECT_TRUE(test_support::wait_until([&] { return ended_by_server(handshake); }));
  EXPECT_TRUE(test_support::wait_until([&] { return ended_by_server(SSL_get_fd(slow_body.get())); }));
  // The server ended the trickled head without answering it.
  EXPECT_EQ(tls_read_to_end(head.get()), "");
  close(handshake);
}

// A sender on a slow link (16-20 kbit/s) delivers a body in whole TLS records, and
// none of a record counts before all of it is in, seconds later: after the head,
// the deadline leaves room for one whole record at the lowest rate.
TEST(HttpServers, ABodyInOneTlsRecordTrickledAtTwoKilobytesASecondIsAnswered) {
  HeadLimit short_limit(std::chrono::seconds(1));
  signal(SIGPIPE, SIG_IGN);  // a write may go on after the server has closed
  auto ssl = tls_from("127.0.0.6");
  ASSERT_TRUE(ssl);
  const std::string body = "{}" + std::string(6000 - 2, ' ');
  ASSERT_TRUE(tls_send(ssl.get(), ping_head(body.size())));
  // The body's record is made in memory, and goes out at about 2 KB/s: 3 s in all.
  BIO* record = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl.get(), record);
  ASSERT_TRUE(tls_send(ssl.get(), body));
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(record, &bytes);
  ASSERT_GT(size, static_cast<long>(body.size()));
  const int fd = SSL_get_fd(ssl.get());
  for (long sent = 0; sent < size; sent += 200) {
    const auto piece = static_cast<std::size_t>(std::min<long>(200, size - sent));
    ASSERT_EQ(send(fd, bytes + sent, piece, MSG_NOSIGNAL), static_cast<ssize_t>(piece)) << "cut after " << sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(tls_read_to_end(ssl.get()), HasSubstr("\"remote_id\""));
}

// When the peer server has no connection left, the caller that has waited longest
// for its request (having moved as little as the others) is closed for a newcomer,
// which would otherwise wait for a deadline to end one: slow callers from many
// addresses, each within its cap, fill any table, two from each address as well as
// all from one.
TEST(HttpServers, AFullPeerServerClosesTheLongestWaitingCallerForANewcomer) {
  HeadLimit long_enough(std::chrono::minutes(10));  // only a full table closes connections here
  signal(SIGPIPE, SIG_IGN);
  quorlin::server_endpoints where;
  where.peer_host = "::ffff:127.0.0.1";
  where.peer_port = free_port();
  where.local_port = free_port();
  where.peer_connections = 8;
  quorlin::create_certificate();
  std::thread(quorlin::start_https_server_ssl, where).detach();  // serves until the process ends
  ASSERT_TRUE(wait_for_listener(where.peer_port));
  {
    // Connections are taken in the order they came: once this one is answered, the
    // listener's probe has been taken too, and cannot take a place among the callers.
    httplib::SSLClient first("127.0.0.1", where.peer_port);
    first.enable_server_certificate_verification(false);
    first.set_read_timeout(20);
    ASSERT_TRUE(first.Post("/api/v1/ping", "{}", "application/json"));
  }

  const struct {
    const char* waits_for;
    bool body;
    std::size_t addresses;
  } cases[] = {{"its handshake", false, 1},
               {"its body", true, 1},
               {"its handshake, two from each address", false, 4},
               {"its body, two from each address", true, 4}};
  for (const auto& c : cases) {
    ASSERT_TRUE(test_support::wait_until([] { return quorlin::server_connections() == 0; })) << c.waits_for;
    // One after another, the first the longest waiting; each holds a connection.
    std::vector<std::shared_ptr<SSL>> sessions;
    std::vector<int> slow;
    for (std::size_t i = 0; i < where.peer_connections; ++i) {
      const std::string source = "127.0.0." + std::to_string(5 + i % c.addresses);
      if (c.body) {
        sessions.push_back(tls_from(source.c_str(), where.peer_port));
        ASSERT_TRUE(sessions.back()) << c.waits_for;
        ASSERT_TRUE(tls_send(sessions.back().get(), ping_head(1000000) + "{"));
        slow.push_back(SSL_get_fd(sessions.back().get()));
      } else {
        slow.push_back(connect_from(source.c_str(), false, where.peer_port));
        ASSERT_GE(slow.back(), 0) << c.waits_for;
        ASSERT_EQ(send(slow.back(), "\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9, MSG_NOSIGNAL), 9);
      }
      ASSERT_TRUE(test_support::wait_until([&] { return quorlin::server_connections() == i + 1; })) << c.waits_for;
    }
    httplib::SSLClient client("127.0.0.1", where.peer_port);
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    auto reply = client.Post("/api/v1/ping", "{}", "application/json");
    ASSERT_TRUE(reply) << c.waits_for << ": " << httplib::to_string(reply.error());
    EXPECT_THAT(reply->body, HasSubstr("\"remote_id\"")) << c.waits_for;
    std::size_t closed = 0;
    for (int fd : slow) closed += ended_by_server(fd);
    // Room for one was made, not a clearing out.
    EXPECT_GE(closed, 1u) << c.waits_for;
    EXPECT_LT(closed, slow.size() / 2) << c.waits_for;
    // Those whose order is sure: the first handshake done was the first closed.
    if (c.body) {
      EXPECT_TRUE(ended_by_server(slow.front())) << c.waits_for;
    }
    client.stop();
    if (!c.body) {
      for (int fd : slow) close(fd);
    }
  }
}

TEST(HttpServers, PeerServerSpeaksTls12And13Only) {
  const struct {
    int version;
    bool accepted;
  } cases[] = {{TLS1_3_VERSION, true}, {TLS1_2_VERSION, true}, {TLS1_1_VERSION, false}};
  for (const auto& c : cases) {
    auto client = peer_client();
    SSL_CTX_set_security_level(client->ssl_context(), 0);  // let the client offer old versions
    SSL_CTX_set_min_proto_version(client->ssl_context(), c.version);
    SSL_CTX_set_max_proto_version(client->ssl_context(), c.version);
    auto reply = client->Get("/");
    EXPECT_EQ(static_cast<bool>(reply), c.accepted) << c.version;
  }
}

TEST(HttpServers, SecondServerCannotTakeAPortThatOneHolds) {
  quorlin::server_endpoints where;
  where.local_port = servers().local;
  // A bound server would serve until the process quits; a refused one returns.
  auto returned = std::make_shared<std::promise<void>>();
  std::thread([where, returned] {
    quorlin::start_https_server_local(where);
    returned->set_value();
  }).detach();
  ASSERT_EQ(returned->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(status_line(local_raw("GET", "/", local_host())), "HTTP/1.1 200 OK");
}

class HttpServersDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HttpServersDeathTest, QuittingEndsBothServers) {
  EXPECT_EXIT(
      {
        quorlin::create_certificate();
        quorlin::server_endpoints where;
        where.peer_host = "127.0.0.1";
        where.peer_port = free_port();
        where.local_port = free_port();
        auto peer = std::async(std::launch::async, [where] { quorlin::start_https_server_ssl(where); });
        auto local = std::async(std::launch::async, [where] { quorlin::start_https_server_local(where); });
        if (!wait_for_listener(where.peer_port) || !wait_for_listener(where.local_port)) std::_Exit(3);
        quorlin::quit();
        if (peer.wait_for(std::chrono::seconds(10)) != std::future_status::ready ||
            local.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
          std::_Exit(4);
        // Nothing listens any more.
        std::_Exit(raw_exchange(where.local_port, "GET / HTTP/1.1\r\n\r\n").empty() &&
                          raw_exchange(where.peer_port, "GET / HTTP/1.1\r\n\r\n").empty()
                      ? 0
                      : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpServersDeathTest, PeerServerWithoutAUsableIdentityEndsTheProcessWithStatusOne) {
  for (const char* contents : {static_cast<const char*>(nullptr), "", "not a certificate\n"}) {
    EXPECT_EXIT(
        {
          const std::string data = std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/no-identity";
          setenv("XDG_DATA_HOME", data.c_str(), 1);
          const std::string folder = quorlin::platform::data_folder();
          std::filesystem::remove(folder + "quorlin.pem");
          if (contents) std::ofstream(folder + "quorlin.pem") << contents;
          quorlin::server_endpoints where;
          where.peer_host = "127.0.0.1";
          where.peer_port = free_port();
          quorlin::start_https_server_ssl(where);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
  }
}

}  // namespace
