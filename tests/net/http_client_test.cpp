#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/certificate.h"
#include "foundation/quitting.h"
#include "net/certificate_pins.h"
#include "net_test_support.h"
#include "store/config.h"
#include "store/devices.h"
#include "store/store_fixture.h"
#include "support/clean_state.h"
#include "support/test_certificates.h"

namespace fs = std::filesystem;
using testing_support::RunningServer;

namespace {

std::string test_folder(const std::string& name) {
  const fs::path dir = fs::path(std::getenv("QUORLIN_TEST_ROOT")) / name;
  fs::create_directories(dir);
  return dir.string() + "/";
}

struct Seen {
  std::mutex lock;
  int count = 0;
  std::string method, content_type, content_length, body;
};

// Answers every path with the body "reply:" + the request body, and notes the request.
std::unique_ptr<httplib::Server> recording_server(std::unique_ptr<httplib::Server> server, Seen& seen) {
  auto note = [&seen](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> guard(seen.lock);
    ++seen.count;
    seen.method = req.method;
    seen.content_type = req.get_header_value("Content-Type");
    seen.content_length = req.get_header_value("Content-Length");
    seen.body = req.body;
    res.set_content("reply:" + req.body, "application/json");
  };
  server->Get(".*", note);
  server->Post(".*", note);
  return server;
}

std::string url(const std::string& scheme, const std::string& host, int port, const std::string& path = "/api/v1/x") {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

TEST(HttpRequest, EmptyBodySendsGetAndAnyOtherBodyAPost) {
  Seen seen;
  RunningServer server(recording_server(std::make_unique<httplib::Server>(), seen), "127.0.0.1");
  ASSERT_GT(server.port(), 0);

  EXPECT_EQ(quorlin::http_request(url("http", "127.0.0.1", server.port()), ""), "reply:");
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.content_length, "0");

  EXPECT_EQ(quorlin::http_request(url("http", "127.0.0.1", server.port()), "{}"), "reply:{}");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.content_length, "2");
  EXPECT_EQ(seen.body, "{}");
}

TEST(HttpRequest, ReturnsTheBodyWhateverTheStatus) {
  httplib::Server* raw = new httplib::Server;
  raw->Get("/empty404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  raw->Get("/body404", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("{\"status\": \"error\"}", "application/json");
  });
  raw->Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (const char* piece : {"one ", "two ", "three"}) sink.write(piece, std::char_traits<char>::length(piece));
      sink.done();
      return true;
    });
  });
  RunningServer server(std::unique_ptr<httplib::Server>(raw), "127.0.0.1");
  ASSERT_GT(server.port(), 0);

  EXPECT_EQ(quorlin::http_request(url("http", "127.0.0.1", server.port(), "/empty404"), ""), "");
  EXPECT_EQ(quorlin::http_request(url("http", "127.0.0.1", server.port(), "/body404"), ""), "{\"status\": \"error\"}");
  EXPECT_EQ(quorlin::http_request(url("http", "127.0.0.1", server.port(), "/chunked"), ""), "one two three");
}

TEST(HttpRequest, UnreachableOrUnusableTargetsGiveTheEmptyText) {
  Seen seen;
  RunningServer server(recording_server(std::make_unique<httplib::Server>(), seen), "127.0.0.1");
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());

  const std::string closed_port = std::to_string(testing_support::free_port());

  const std::string refused[] = {
      "http://127.0.0.1:" + closed_port + "/api/v1/ping",
      "",
      "not a url",
      "ftp://127.0.0.1:" + port + "/",
      "http://127.0.0.1:99999/",
      "http://127.0.0.1:" + port + "x/",
      "http://[::1/",
      // A named host is only ever the online service, and never without TLS.
      "http://localhost:" + port + "/api/v1/ping",
      // Hosts that are neither a peer address nor a host name.
      "http://127.0.0.1.:" + port + "/",
      "http://user@127.0.0.1:" + port + "/",
      "http://[::ffff:127.0.0.1%lo]:" + port + "/",
  };
  for (const auto& target : refused) EXPECT_EQ(quorlin::http_request(target, "{}"), "") << target;
  std::lock_guard<std::mutex> guard(seen.lock);
  EXPECT_EQ(seen.count, 0);
}

// --- Certificates -----------------------------------------------------------

using test_support::KeyPtr;
using test_support::new_cert;
using test_support::new_key;
using test_support::write_pem;
using test_support::X509Ptr;

std::unique_ptr<httplib::Server> tls_server(const std::string& folder, Seen& seen) {
  auto server = std::make_unique<httplib::SSLServer>((folder + "cert.pem").c_str(), (folder + "key.pem").c_str());
  EXPECT_TRUE(server->is_valid()) << folder;
  return recording_server(std::move(server), seen);
}

// Two TLS servers on one loopback address, each with a certificate of its own.
struct TwoPeers {
  TwoPeers(const std::string& name, const std::string& address)
      : folders{test_folder(name + "-first"), test_folder(name + "-second")},
        made(quorlin::create_certificate_in(folders[0]) && quorlin::create_certificate_in(folders[1])),
        first(tls_server(folders[0], seen_first), address),
        second(tls_server(folders[1], seen_second), address) {}
  bool up() const { return made && first.port() > 0 && second.port() > 0; }

  std::string folders[2];
  bool made;
  Seen seen_first, seen_second;
  RunningServer first, second;
};

// Peers are held to the certificate that their address presented first. Each test
// uses a loopback address of its own, since pins last as long as the process.
TEST(HttpRequest, PeerIsHeldToTheCertificatePinnedToItsIdWhereverItIs) {
  TwoPeers peers("pin", "127.0.0.2");
  ASSERT_TRUE(peers.up());
  RunningServer &server_first = peers.first, &server_second = peers.second;
  Seen& seen_second = peers.seen_second;
  const std::string device = std::string(63, 'd') + "1", other_device = std::string(63, 'd') + "2";

  // Before anything is pinned to the id, any certificate is taken and told.
  quorlin::peer_certificate check_a{device, ""}, check_b{device, ""};
  auto a = std::async(std::launch::async, [&] {
    return quorlin::http_request(url("https", "127.0.0.2", server_first.port()), "{}", check_a);
  });
  auto b = std::async(std::launch::async, [&] {
    return quorlin::http_request(url("https", "127.0.0.2", server_first.port()), "{}", check_b);
  });
  EXPECT_EQ(a.get(), "reply:{}");
  EXPECT_EQ(b.get(), "reply:{}");
  ASSERT_EQ(check_a.shown.size(), 64u);
  EXPECT_EQ(check_a.shown, check_b.shown);
  EXPECT_TRUE(quorlin::pin_device_certificate(device, check_a.shown));
  EXPECT_EQ(quorlin::pinned_certificate(device), check_a.shown);

  // Another certificate in that id's name is refused before any request is sent, on
  // every later try, while the pinned one goes on being accepted.
  quorlin::peer_certificate check{device, ""};
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.2", server_second.port()), "{}", check), "");
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.2", server_second.port()), "", check), "");
  EXPECT_NE(check.shown, check_a.shown);
  EXPECT_FALSE(quorlin::pin_device_certificate(device, check.shown));
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.2", server_first.port()), "", check), "reply:");
  {
    std::lock_guard<std::mutex> guard(seen_second.lock);
    EXPECT_EQ(seen_second.count, 0);
  }

  // The pin belongs to the id, not the address: another device there, and a
  // request that names no device, are answered.
  quorlin::peer_certificate other{other_device, ""};
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.2", server_second.port()), "", other), "reply:");
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.2", server_second.port()), ""), "reply:");
}

// A restart forgets the pins of the run before, not the digests that the store
// keeps, even of a device whose record the purge has removed since.
class PinnedAcrossRestarts : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    test_support::fresh_session_table();
  }
  void TearDown() override {
    test_support::fresh_session_table();
    StoreTest::TearDown();
  }
};

TEST_F(PinnedAcrossRestarts, AKnownDeviceIsHeldToItsCertificatePastThePurgeAndARefusalIsLoggedOncePerAddress) {
  TwoPeers peers("restart", "127.0.0.4");
  ASSERT_TRUE(peers.up());
  RunningServer &server_first = peers.first, &server_second = peers.second;
  Seen& seen_second = peers.seen_second;
  const std::string device = std::string(63, 'd') + "4";

  // Met in an earlier run: its record holds the digest it was confirmed with.
  quorlin::peer_certificate met{"", ""};
  ASSERT_EQ(quorlin::http_request(url("https", "127.0.0.4", server_first.port()), "", met), "reply:");
  quorlin::database::create_device(device, "Linux", "Bob", "127.0.0.4", met.shown);
  // Away longer than records are kept.
  store_test::exec_sql("update devices set date_updated = 1");
  quorlin::database::purge_old_data();
  ASSERT_TRUE(quorlin::database::get_device(device).is_null());
  test_support::fresh_session_table();

  testing::internal::CaptureStdout();
  for (int attempt = 0; attempt < 2; ++attempt) {
    quorlin::peer_certificate check{device, ""};
    EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.4", server_second.port()), "{}", check), "");
    EXPECT_NE(check.shown, met.shown);
    EXPECT_FALSE(quorlin::pin_device_certificate(device, check.shown));
  }
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string refusal = "device at 127.0.0.4 claims the id " + device + " but shows another certificate";
  EXPECT_NE(log.find(refusal), std::string::npos) << log;
  EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << log;
  {
    std::lock_guard<std::mutex> guard(seen_second.lock);
    EXPECT_EQ(seen_second.count, 0);
  }
  EXPECT_EQ(quorlin::pinned_certificate(device), met.shown);
  EXPECT_EQ(quorlin::database::get_device_certificate(device), met.shown);
  quorlin::peer_certificate check{device, ""};
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.4", server_first.port()), "", check), "reply:");
}

// Trust on first use is left only for a device never met: a record of before the
// digests were kept takes the first one it is confirmed with, and holds it from then on.
TEST_F(PinnedAcrossRestarts, ARecordWithoutADigestTakesItsNextConfirmationsOne) {
  const std::string digest_a(64, 'a'), digest_b(64, 'b');
  const std::string recorded = std::string(63, 'd') + "5", unrecorded = std::string(63, 'd') + "6";
  quorlin::database::create_device(recorded, "Linux", "Old", "10.0.0.5");

  EXPECT_TRUE(quorlin::pin_device_certificate(recorded, digest_a));
  EXPECT_EQ(quorlin::database::get_device_certificate(recorded), digest_a);
  // Never met: pinned for this run; its record, made once it is confirmed, keeps it.
  EXPECT_TRUE(quorlin::pin_device_certificate(unrecorded, digest_a));
  quorlin::database::create_device(unrecorded, "Linux", "New", "10.0.0.6", quorlin::pinned_certificate(unrecorded));

  test_support::fresh_session_table();
  for (const std::string& id : {recorded, unrecorded}) {
    EXPECT_FALSE(quorlin::pin_device_certificate(id, digest_b)) << id;
    EXPECT_TRUE(quorlin::pin_device_certificate(id, digest_a)) << id;
    EXPECT_EQ(quorlin::database::get_device_certificate(id), digest_a) << id;
  }
}

TEST(HttpRequest, OnlineServiceMustPresentACertificateForItsHostFromATrustedAuthority) {
  const std::string folder = test_folder("online");
  KeyPtr ca_key = new_key(), leaf_key = new_key();
  X509Ptr ca = new_cert(ca_key.get(), "test authority", "", true, nullptr, nullptr);
  write_pem(folder + "ca.pem", ca.get());
  write_pem(folder + "leaf.key", leaf_key.get());
  const struct {
    const char* name;
    X509Ptr cert;
    std::string expected;
  } cases[] = {
      {"right host", new_cert(leaf_key.get(), "localhost", "DNS:localhost", false, ca.get(), ca_key.get()),
       "reply:{}"},
      {"other host", new_cert(leaf_key.get(), "other.example", "DNS:other.example", false, ca.get(), ca_key.get()),
       ""},
      {"self-signed", new_cert(leaf_key.get(), "localhost", "DNS:localhost", false, nullptr, nullptr), ""},
  };
  // The system's authorities, here replaced by the test authority alone.
  setenv("SSL_CERT_FILE", (folder + "ca.pem").c_str(), 1);
  for (const auto& c : cases) {
    write_pem(folder + "leaf.pem", c.cert.get());
    Seen seen;
    auto server = std::make_unique<httplib::SSLServer>((folder + "leaf.pem").c_str(), (folder + "leaf.key").c_str());
    ASSERT_TRUE(server->is_valid());
    RunningServer running(recording_server(std::move(server), seen), "127.0.0.1");
    ASSERT_GT(running.port(), 0);
    EXPECT_EQ(quorlin::http_request(url("https", "localhost", running.port()), "{}"), c.expected) << c.name;
    std::lock_guard<std::mutex> guard(seen.lock);
    EXPECT_EQ(seen.count, c.expected.empty() ? 0 : 1) << c.name;
  }
  unsetenv("SSL_CERT_FILE");
}

// Devices made before keys grew keep older, shorter keys; they stay reachable.
TEST(HttpRequest, PeerWithA1024BitKeyIsReached) {
  const std::string folder = test_folder("short-key");
  KeyPtr key(EVP_RSA_gen(1024), EVP_PKEY_free);
  X509Ptr cert = new_cert(key.get(), "ZELK", "", false, nullptr, nullptr);
  write_pem(folder + "short.pem", cert.get());
  write_pem(folder + "short.key", key.get());
  auto server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_security_level(&ctx, 0);  // the test server itself would refuse the key
    return SSL_CTX_use_certificate_file(&ctx, (folder + "short.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, (folder + "short.key").c_str(), SSL_FILETYPE_PEM) == 1;
  });
  ASSERT_TRUE(server->is_valid());
  Seen seen;
  RunningServer running(recording_server(std::move(server), seen), "127.0.0.4");
  EXPECT_EQ(quorlin::http_request(url("https", "127.0.0.4", running.port()), "{}"), "reply:{}");
}

// A peer whose connection never completes (its listener's queue is full, so the
// system drops the new caller's handshake) is given up by a check after its connect
// limit, far sooner than the 30 seconds a chat gives a peer.
TEST(HttpRequest, ACheckOfAPeerThatNeverCompletesTheConnectionGivesUpSoon) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // Callers that fill the queue; none is ever accepted.
  std::vector<int> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(queued.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  for (const char* scheme : {"http", "https"}) {
    const std::string target = std::string(scheme) + "://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    auto reply = std::async(std::launch::async, [&] {
      quorlin::peer_certificate any;
      return quorlin::http_request(target, "{}", any, quorlin::check_request);
    });
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready) << scheme;
    EXPECT_EQ(reply.get(), "") << scheme;
  }
  for (int fd : queued) close(fd);
  close(listener);
}

// A peer busy with a transfer, or waking its network, takes its time over the
// handshake or the answer and is still there: a chat reaches it. A discovery check
// does not wait for it, neither to connect nor for the answer.
TEST(HttpRequest, ALatePeerGetsItsChatWhileACheckGivesUpWithinItsLimits) {
  const std::string folder = test_folder("late");
  ASSERT_TRUE(quorlin::create_certificate_in(folder));
  const std::string identity = folder + "quorlin.pem";
  auto late_handshake = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_client_hello_cb(
        &ctx,
        [](SSL*, int*, void*) {
          std::this_thread::sleep_for(std::chrono::seconds(3));
          return static_cast<int>(SSL_CLIENT_HELLO_SUCCESS);
        },
        nullptr);
    return SSL_CTX_use_certificate_chain_file(&ctx, identity.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, identity.c_str(), SSL_FILETYPE_PEM) == 1;
  });
  ASSERT_TRUE(late_handshake->is_valid());
  Seen seen_late_handshake;
  RunningServer handshake_server(recording_server(std::move(late_handshake), seen_late_handshake), "127.0.0.5");
  auto late_answer = std::make_unique<httplib::SSLServer>(identity.c_str(), identity.c_str());
  ASSERT_TRUE(late_answer->is_valid());
  late_answer->Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    res.set_content("late:" + req.body, "application/json");
  });
  RunningServer answer_server(std::move(late_answer), "127.0.0.5");
  ASSERT_GT(handshake_server.port(), 0);
  ASSERT_GT(answer_server.port(), 0);

  const struct {
    const char* name;
    int port;
    quorlin::request_limits limits;
    std::string expected;
  } cases[] = {
      {"a chat to a peer whose handshake takes 3 s", handshake_server.port(), quorlin::patient_request, "reply:{}"},
      {"a check of that peer", handshake_server.port(), quorlin::check_request, ""},
      {"a chat to a peer that answers after 8 s", answer_server.port(), quorlin::patient_request, "late:{}"},
      {"a check of that peer", answer_server.port(), quorlin::check_request, ""},
  };
  // All at once: the test takes as long as its slowest case.
  std::vector<std::future<std::string>> replies;
  for (const auto& c : cases) {
    replies.push_back(std::async(std::launch::async, [&c] {
      quorlin::peer_certificate any;
      return quorlin::http_request(url("https", "127.0.0.5", c.port), "{}", any, c.limits);
    }));
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].wait_for(std::chrono::seconds(25)), std::future_status::ready) << cases[i].name;
    EXPECT_EQ(replies[i].get(), cases[i].expected) << cases[i].name;
  }
  // The check gave up before its request went out: only the chat reached the peer.
  std::lock_guard<std::mutex> guard(seen_late_handshake.lock);
  EXPECT_EQ(seen_late_handshake.count, 1);
}

// The quitting flag is process-wide and never cleared, so this runs in a child.
TEST(HttpRequestDeathTest, QuittingEndsTheWaitForAPeerThatNeverAnswers) {
  EXPECT_EXIT(
      {
        // A listener that never accepts: the connection is made, no reply ever comes.
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
          std::exit(3);
        const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/api/v1/ping";
        auto reply = std::async(std::launch::async, [&] { return quorlin::http_request(target, "{}"); });
        // The call is waiting; without the flag it would wait for its 30-second limit.
        if (reply.wait_for(std::chrono::seconds(1)) != std::future_status::timeout) std::exit(4);
        quorlin::quit();
        // Far below the 30-second limit, so only the flag can have ended the wait.
        if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::_Exit(5);
        if (!reply.get().empty()) std::_Exit(6);
        // The abandoned connection is shut down too, not left open for its time-outs:
        // the peer reads the request and then the end of the stream.
        int connection = accept(listener, nullptr, nullptr);
        timeval limit{};
        limit.tv_sec = 10;
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        ssize_t n;
        while ((n = recv(connection, buffer, sizeof buffer, 0)) > 0) {
        }
        std::_Exit(n == 0 ? 0 : 7);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
