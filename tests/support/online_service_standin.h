#pragma once
// A stand-in for the online service: an HTTPS server of the test's own that records
// what devices post to it and answers as the service does, or with a text the test
// chooses, or not at all.
//
// As the service it keeps every device that asked for discovery and answers each
// request with all the devices that reported the same Wi-Fi name and access point,
// the asking one included, their addresses joined by "|". Usage events are answered
// with the creation date of the newest event of the batch.

#include <httplib.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json.h"

namespace test_support {

class StandInService {
 public:
  enum class Answer {
    as_service,  // the answers described above
    text,        // the text given to answer(), whatever was asked
    none,        // the connection ends before a reply is complete
  };

  // Serves with the certificate and key files once listen() was called.
  StandInService(const std::string& cert_file, const std::string& key_file) : cert_(cert_file), key_(key_file) {}
  ~StandInService() {
    for (auto& listener : listeners_) listener.server->stop();
    for (auto& listener : listeners_) listener.thread.join();
  }
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  // Listens on host, an address of the calling thread's network namespace, at port (0
  // for one the system picks). Several listeners, in several namespaces, share what
  // the service knows. The port, or -1 when it cannot listen there.
  int listen(const std::string& host = "127.0.0.1", int port = 0) {
    auto server = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
    if (!server->is_valid()) return -1;
    server->Post("/api/v1/discovery", [this](const httplib::Request& req, httplib::Response& res) {
      respond(res, take_discovery(quorlin::json::parse(req.body)));
    });
    server->Post("/api/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      respond(res, take_events(quorlin::json::parse(req.body)));
    });
    const int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return -1;
    httplib::SSLServer* running = server.get();
    std::thread thread([running] { running->listen_after_bind(); });
    while (!running->is_running()) std::this_thread::yield();
    listeners_.push_back({std::move(server), std::move(thread)});
    if (port_ <= 0) port_ = bound;
    return bound;
  }

  // The port of the first listener, -1 before one listens.
  int port() const { return port_; }

  void answer(Answer how, const std::string& text = "") {
    std::lock_guard<std::mutex> guard(lock_);
    how_ = how;
    text_ = text;
  }

  // What devices posted, in order of arrival.
  std::vector<quorlin::Json> discovery_requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return discovery_requests_;
  }
  std::vector<quorlin::Json> event_batches() const {
    std::lock_guard<std::mutex> guard(lock_);
    return event_batches_;
  }

  // True once at least count discovery requests came from device_id; false when they
  // did not within 60 seconds.
  bool wait_for_discovery(const std::string& device_id, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t seen = 0;
      for (const quorlin::Json& request : discovery_requests())
        if (quorlin::json::get_string(request, "device_id") == device_id) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  struct reply {
    bool complete = true;
    std::string text;
  };

  static void respond(httplib::Response& res, const reply& r) {
    if (r.complete) {
      res.set_content(r.text, "application/json");
      return;
    }
    // Announces a body and ends the connection without sending it.
    res.set_content_provider(
        64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
  }

  reply scripted(const std::string& service_answer) const {
    if (how_ == Answer::text) return {true, text_};
    if (how_ == Answer::none) return {false, ""};
    return {true, service_answer};
  }

  reply take_discovery(const quorlin::Json& request) {
    using quorlin::json::get_string;
    std::lock_guard<std::mutex> guard(lock_);
    discovery_requests_.push_back(request);
    std::string ips;
    for (const quorlin::Json& ip : quorlin::json::array_items(quorlin::json::member(request, "local_ips"))) {
      ips += (ips.empty() ? "" : "|") + quorlin::json::string_value(ip);
    }
    const std::string network = get_string(request, "ssid") + "|" + get_string(request, "bssid");
    devices_[get_string(request, "device_id")] = {network,
                                                  quorlin::Json{{"device_alias", get_string(request, "device_alias")},
                                                                {"device_id", get_string(request, "device_id")},
                                                                {"local_ips", ips},
                                                                {"sys_info", get_string(request, "sys_info")}}};
    quorlin::Json listed = quorlin::Json::array();
    for (const auto& [id, device] : devices_)
      if (device.first == network) listed.push_back(device.second);
    return scripted(quorlin::json::dump(quorlin::Json{{"network_devices", listed}}));
  }

  reply take_events(const quorlin::Json& batch) {
    std::lock_guard<std::mutex> guard(lock_);
    event_batches_.push_back(batch);
    const auto& events = quorlin::json::array_items(quorlin::json::member(batch, "events"));
    const quorlin::Json answer = events.empty() ? quorlin::Json::object()
                                                : quorlin::Json{{"latest_date", quorlin::json::get_string(
                                                                                    events.back(), "date_created")}};
    return scripted(quorlin::json::dump(answer));
  }

  struct listener {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
  };

  std::string cert_, key_;
  std::vector<listener> listeners_;
  int port_ = -1;  // of the first listener
  mutable std::mutex lock_;
  Answer how_ = Answer::as_service;
  std::string text_;
  std::vector<quorlin::Json> discovery_requests_;
  std::vector<quorlin::Json> event_batches_;
  // Device id to its network ("ssid|bssid") and its listing.
  std::map<std::string, std::pair<std::string, quorlin::Json>> devices_;
};

}  // namespace test_support
