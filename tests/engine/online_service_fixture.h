#pragma once
// Tests against the stand-in online service: an authority of the test's own stands
// for the system's authorities, and the stand-in presents a certificate it signed
// for "localhost", the host name the device is pointed at.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/online_service.h"
#include "support/online_service_standin.h"
#include "support/peer_fixture.h"
#include "support/test_certificates.h"

namespace engine_test {

using test_support::StandInService;

class OnlineServiceTest : public peer_test::PeerTest {
 protected:
  static void SetUpTestSuite() {
    const auto servers = test_support::make_signed_servers(std::string(std::getenv("QUORLIN_TEST_ROOT")) + "/",
                                                           {"localhost", "other.test"});
    local_service_ = new test_support::SignedServer(servers[0]);
    other_host_ = new test_support::SignedServer(servers[1]);
  }
  static void TearDownTestSuite() {
    delete local_service_;
    delete other_host_;
  }
  void SetUp() override {
    PeerTest::SetUp();
    // One authority signed both certificates: only the host name tells them apart.
    setenv("SSL_CERT_FILE", local_service_->authority.c_str(), 1);
  }
  void TearDown() override {
    quorlin::set_online_service_url("");
    unsetenv("SSL_CERT_FILE");
    PeerTest::TearDown();
  }

  // Starts the stand-in in the calling thread's network and points this device at
  // it; with_other_host, its certificate names another host than the one asked for.
  static std::unique_ptr<StandInService> start_service(bool with_other_host = false) {
    const test_support::SignedServer& files = with_other_host ? *other_host_ : *local_service_;
    auto service = std::make_unique<StandInService>(files.cert, files.key);
    EXPECT_GT(service->listen(), 0);
    quorlin::set_online_service_url("https://localhost:" + std::to_string(service->port()));
    return service;
  }

 private:
  static inline test_support::SignedServer* local_service_ = nullptr;
  static inline test_support::SignedServer* other_host_ = nullptr;
};

}  // namespace engine_test
