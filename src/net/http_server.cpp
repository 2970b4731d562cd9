#include "net/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/quitting.h"
#include "foundation/text.h"
#include "foundation/thread_label.h"
#include "net/certificate_pins.h"
#include "net/connection_watch.h"
#include "net/file_serving.h"
#include "net/peer_address.h"
#include "platform/platform.h"

namespace quorlin {

namespace {

// Requests are JSON texts of at most some thousand file entries; anything larger
// is refused before it is held in memory.
constexpr size_t max_body_bytes = 16 * 1024 * 1024;
// Connections the local server serves at once; each has a thread of its own.
constexpr std::size_t local_connections = 64;
// Longer than the keep-alive wait, after which an idle connection ends.
constexpr auto shutdown_wait = std::chrono::seconds(6);
constexpr auto quit_poll = std::chrono::milliseconds(50);
// How long an idle connection waits for its next request before it ends.
constexpr auto keep_alive_wait = std::chrono::seconds(5);
// How long a stop waits for the requests that its servers are still handling.
constexpr auto requests_in_hand_limit = std::chrono::seconds(20);

const std::string& apiv1_prefix() {
  static const auto* text = new std::string("/api/v1");
  return *text;
}
const std::string& downloadv1_prefix() {
  static const auto* text = new std::string("/download/v1");
  return *text;
}
const std::string& thumbnailv1_prefix() {
  static const auto* text = new std::string("/thumbnail/v1");
  return *text;
}

using caller_of = std::string (*)(const httplib::Request&);

std::string peer_caller(const httplib::Request& req) { return peer_address(req.remote_addr); }
std::string local_caller(const httplib::Request&) { return "127.0.0.1"; }

void route(const httplib::Request& req, httplib::Response& res, const std::string& body, caller_of caller) {
  connection_watch::request_read(req.ssl);
  // The path as it was sent, without the query string: the library's own copy of
  // the path has its escapes decoded.
  const std::string path = req.target.substr(0, req.target.find_first_of("?#"));
  if (string_utils::starts_with(path, apiv1_prefix())) {
    send_reply(res, 200, api_entry(path.substr(apiv1_prefix().size()), body, caller(req)));
  } else if (string_utils::starts_with(path, downloadv1_prefix())) {
    preprocess_upload_request(caller(req), req.ssl, body, res);
  } else if (string_utils::starts_with(path, thumbnailv1_prefix())) {
    if (path.size() <= thumbnailv1_prefix().size()) {
      send_reply(res, 404, "");
    } else {
      preprocess_thumbnail_request(caller(req), path.substr(thumbnailv1_prefix().size() + 1), res);
    }
  } else {
    send_reply(res, 200, "{ \"result\": " + std::to_string(std::time(nullptr)) + " }");
  }
}

// Every method is routed by its path alone. The library reads a body only for the
// methods that carry one; the others are routed with an empty body.
void install_routes(httplib::Server& server, caller_of caller) {
  static const char* any_path = "[\\s\\S]*";
  auto without_body = [caller](const httplib::Request& req, httplib::Response& res) { route(req, res, "", caller); };
  auto with_body = [caller](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
    std::string body;
    // A request without either header has no body; the library would wait for
    // the connection to close instead.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      route(req, res, body, caller);
      return;
    }
    connection_watch::body_expected(req.ssl);
    bool too_large = false;
    const bool whole = read([&](const char* data, size_t size) {
      connection_watch::body_received(req.ssl, size);
      too_large = body.size() + size > max_body_bytes;
      if (!too_large) body.append(data, size);
      return !too_large;
    });
    if (!whole) {
      connection_watch::request_read(req.ssl);
      send_reply(res, too_large || res.status == 413 ? 413 : 400, "");
      return;
    }
    route(req, res, body, caller);
  };
  server.Get(any_path, without_body);
  server.Options(any_path, without_body);
  server.Post(any_path, with_body);
  server.Put(any_path, with_body);
  server.Patch(any_path, with_body);
  server.Delete(any_path, with_body);
}

// The origin the program's own page sends: it is loaded from the resources.
const char page_origin[] = "qrc://";

// A web page can make a browser send a GET or HEAD without any Origin (an image or
// a script it loads), so only a POST may reach the API; a second copy of the
// program wakes the first with a plain GET of "/wake_up", which changes nothing.
bool local_method_allowed(const httplib::Request& req) {
  const std::string path = req.target.substr(0, req.target.find_first_of("?#"));
  if (!string_utils::starts_with(path, apiv1_prefix())) return true;
  if (req.method == "POST") return true;
  return req.method == "GET" && path == apiv1_prefix() + "/wake_up";
}

// Only the page of the program itself may drive the local server: browsers send
// an Origin with every request a web page makes, and a Host that names where the
// page thinks it sends.
bool local_request_allowed(const httplib::Request& req, int port) {
  const std::string host = req.get_header_value("Host");
  const std::string suffix = ":" + std::to_string(port);
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) return false;
  if (!local_method_allowed(req)) return false;
  if (!req.has_header("Origin")) return true;
  const std::string origin = req.get_header_value("Origin");
  if (origin == page_origin) return true;
  const char* allowed = std::getenv("ZELK_ALLOWED_ORIGINS");
  if (!allowed || origin.empty()) return false;
  for (const std::string& entry : string_utils::split(allowed, ",")) {
    if (string_utils::trim(entry) == origin) return true;
  }
  return false;
}

// No port sharing: a second listener on a port that one already holds fails to
// bind (the library's own default would share it). An IPv6 listener takes IPv4
// callers too.
void listener_socket_options(int sock) {
  const int yes = 1, no = 0;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // refused harmlessly by IPv4 sockets
}

// A thread of its own for each connection, up to a bound: a caller that sends its
// handshake or its request a byte at a time holds its own thread, never the one
// that the next caller needs (a pool of a few workers was stopped by as many slow
// callers). Past the bound the local server's listener waits for a connection to
// end. The peer server's never waits: the connection watch closes one connection
// for each newcomer beyond the bound, and the newcomer is served at once while
// that one's thread ends, so that callers from any number of addresses cannot keep
// the next one out.
std::atomic<std::size_t> connections_served{0};

// How long the listener waits before it tries again when nothing could be closed
// (every connection it holds is ending already, or has only just come).
constexpr auto room_retry = std::chrono::milliseconds(100);
// Closed connections whose threads have not ended yet do not hold their places, up
// to this many times the bound, in case some thread is slow to see its end.
constexpr std::size_t closing_slack = 2;

// make_room(owed): whether owed connections are on their way out (closing more of
// them when needed).
using room_maker = std::function<bool(std::size_t owed)>;

class ConnectionThreads : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t limit, room_maker make_room)
      : count_(std::make_shared<counter>()), limit_(limit), make_room_(std::move(make_room)) {}

  void enqueue(std::function<void()> fn) override {
    std::shared_ptr<counter> count = count_;
    {
      std::unique_lock<std::mutex> lock(count->mutex);
      const auto room = [&] { return count->running < limit_; };
      while (!room()) {
        if (!make_room_) {
          count->changed.wait(lock, room);
          break;
        }
        const std::size_t owed = count->running - limit_ + 1;
        lock.unlock();
        const bool made = make_room_(owed);
        lock.lock();
        if (made && count->running < closing_slack * limit_) break;
        count->changed.wait_for(lock, room_retry, room);
      }
      ++count->running;
    }
    ++connections_served;
    auto ended = [count] {
      --connections_served;
      {
        std::lock_guard<std::mutex> lock(count->mutex);
        --count->running;
      }
      count->changed.notify_all();
    };
    try {
      std::thread([fn, ended] {
        fn();
        ended();
      }).detach();
    } catch (const std::system_error& error) {
      // Served here then, holding up the listener, rather than left open unserved.
      std::cout << "no thread for a connection: " << error.what() << std::endl;
      fn();
      ended();
    }
  }

  // The listener has closed: connections end after their current request. A caller
  // that never finishes one is not waited for; the count its thread holds outlives
  // this queue.
  void shutdown() override {
    std::unique_lock<std::mutex> lock(count_->mutex);
    count_->changed.wait_for(lock, shutdown_wait, [this] { return count_->running == 0; });
  }

 private:
  struct counter {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
  };
  std::shared_ptr<counter> count_;
  const std::size_t limit_;
  const room_maker make_room_;
};

// The library listens with a backlog of 5: callers beyond it in a burst wait
// seconds for the kernel to retry them, or are reset. Listening again raises it.
constexpr int listen_backlog = 512;

bool bind_listener(httplib::Server& server, const std::string& host, int port) {
  auto listener = std::make_shared<int>(-1);
  server.set_socket_options([listener](int sock) {
    listener_socket_options(sock);
    *listener = sock;
  });
  if (!server.bind_to_port(host.c_str(), port)) return false;
  if (*listener >= 0 && listen(*listener, listen_backlog) != 0) {
    std::cout << "listener backlog left as it was on port " << port << std::endl;
  }
  return true;
}

// make_room, when given, closes connections to make room for newcomers beyond the
// bound (room_maker).
void configure(httplib::Server& server, std::size_t connections, room_maker make_room = nullptr) {
  server.new_task_queue = [connections, make_room] { return new ConnectionThreads(connections, make_room); };
  server.set_tcp_nodelay(true);
  server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.headers.erase("Content-Type");  // replies go out without one, as peers have always had them
  });
  server.set_read_timeout(15);
  server.set_write_timeout(30);
  server.set_keep_alive_timeout(keep_alive_wait.count());
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(max_body_bytes);
}

// Every server made, kept reachable until the process ends: connections still open
// at the end may touch them, and a leak check sees them as still in use.
std::mutex& servers_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<httplib::Server*>& servers() {
  static auto* made = new std::vector<httplib::Server*>;
  return *made;
}

// Keeps the server (never destroyed) for the rest of the run.
template <typename ServerType>
ServerType* kept(ServerType* server) {
  std::lock_guard<std::mutex> guard(servers_lock());
  servers().push_back(server);
  return server;
}

// Serves on a thread of the library's until the process quits, then stops taking
// connections and waits a bounded time for the requests in hand, so that what they
// accepted is handed over before the stop goes on. False when the listener ended by
// itself before the process quit.
bool serve_until_quitting(httplib::Server* server) {
  auto listening = std::make_shared<std::atomic<bool>>(true);
  std::thread([server, listening] {
    server->listen_after_bind();
    *listening = false;
  }).detach();
  while (!quitting()) {
    if (!*listening) return false;
    std::this_thread::sleep_for(quit_poll);
  }
  // stop() acts on a running listener only; the listener may not have begun yet.
  while (*listening && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server->stop();
  const auto deadline = std::chrono::steady_clock::now() + requests_in_hand_limit;
  while (*listening && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(quit_poll);
  return true;
}

// The outcome of the peer server's bind, for a program that must know whether it
// or another copy serves the port. Never destroyed: the server thread outlives main.
enum class bind_outcome { untried, bound, failed };
std::mutex& bind_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& bind_tried() {
  static auto* tried = new std::condition_variable;
  return *tried;
}
bind_outcome& peer_bind() {
  static auto* outcome = new bind_outcome(bind_outcome::untried);
  return *outcome;
}
void note_peer_bind(bool bound) {
  {
    std::lock_guard<std::mutex> guard(bind_lock());
    peer_bind() = bound ? bind_outcome::bound : bind_outcome::failed;
  }
  bind_tried().notify_all();
}

}  // namespace

bool peer_server_bound(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(bind_lock());
  bind_tried().wait_for(guard, limit, [] { return peer_bind() != bind_outcome::untried; });
  return peer_bind() == bind_outcome::bound;
}

std::size_t server_connections() { return connections_served.load(); }

void send_reply(httplib::Response& reply, int status, const std::string& body) {
  reply.status = status;
  auto text = std::make_shared<std::string>(body);
  reply.set_chunked_content_provider("", [text](size_t, httplib::DataSink& sink) {
    if (!text->empty()) sink.write(text->data(), text->size());
    sink.done();
    return true;
  });
}

void start_https_server_ssl(const server_endpoints& where) {
  std::cout << thread_label() << " inbound https ssl thread is " << thread_label() << std::endl;
  const std::string identity = platform::data_folder() + "quorlin.pem";
  ERR_clear_error();
  auto* server = kept(new httplib::SSLServer([&identity](SSL_CTX& ctx) {
    // Peers never resume a session; tickets sent after the handshake only stall the
    // client's first read of the reply.
    SSL_CTX_set_num_tickets(&ctx, 0);
    connection_watch::install(&ctx, keep_alive_wait);
    return apply_peer_tls_policy(&ctx) && SSL_CTX_use_certificate_chain_file(&ctx, identity.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, identity.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  }));
  if (!server->is_valid()) {
    char text[256] = "could not load the TLS identity";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    platform::to_native(text);
    std::cout << text << std::endl;
    std::fflush(nullptr);
    // Other threads run on: leave without running exit handlers under their feet.
    std::_Exit(1);
  }
  const SSL_CTX* tls = server->ssl_context();
  configure(*server, where.peer_connections,
            [tls](std::size_t owed) { return connection_watch::make_room(tls, owed); });
  server->set_logger([](const httplib::Request& req, const httplib::Response&) {
    connection_watch::reply_sent(req.ssl);
  });
  install_routes(*server, peer_caller);
  if (!bind_listener(*server, where.peer_host, where.peer_port)) {
    note_peer_bind(false);
    std::cout << "could not bind to local host" << std::endl;
    platform::show_alert("error", "could not bind to local host");
    return;
  }
  note_peer_bind(true);
  // The listener ends by itself only when it fails; a stop is no fault.
  if (!serve_until_quitting(server)) std::cerr << "yikes poll is broken" << std::endl;
}

void start_https_server_local(const server_endpoints& where) {
  std::cout << thread_label() << " inbound http local thread is " << thread_label() << std::endl;
  auto* server = kept(new httplib::Server);
  configure(*server, local_connections);
  const int port = where.local_port;
  server->set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    if (local_request_allowed(req, port)) return httplib::Server::HandlerResponse::Unhandled;
    send_reply(res, 403, "");
    return httplib::Server::HandlerResponse::Handled;
  });
  install_routes(*server, local_caller);
  if (!bind_listener(*server, "127.0.0.1", port)) {
    std::cout << "could not bind to local host" << std::endl;
    return;
  }
  if (!serve_until_quitting(server)) std::cout << "local server stopped listening" << std::endl;
}

namespace {

// The server threads started so far, for the stop to wait for. Never destroyed.
std::mutex& server_threads_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::thread*>& server_threads() {
  static auto* threads = new std::vector<std::thread*>;
  return *threads;
}

}  // namespace

void start_https_server(const server_endpoints& where) {
  // They end by themselves once the process quits; the stop only waits for them.
  std::lock_guard<std::mutex> guard(server_threads_lock());
  server_threads().push_back(new std::thread(start_https_server_local, where));
  server_threads().push_back(new std::thread(start_https_server_ssl, where));
}

void stop_https_server() {
  if (!quitting()) return;
  std::lock_guard<std::mutex> guard(server_threads_lock());
  for (std::thread* thread : server_threads()) {
    if (thread->joinable()) thread->join();
  }
}

void start_https_server() { start_https_server(server_endpoints{}); }

}  // namespace quorlin
