#include "api/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Reply, FixedRepliesHaveThePeersForm) {
  EXPECT_EQ(quorlin::api::success_reply(), "{\"status\": \"success\"}");
  EXPECT_EQ(quorlin::api::error_reply("empty_id"), "{\"error_code\": \"empty_id\", \"status\": \"error\"}");
  EXPECT_EQ(quorlin::api::unknown_endpoint_reply("/add_accepted_folder"),
            "{\"endpoint\": \"/add_accepted_folder\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}");
  // The path comes from outside: quotes are escaped and stray bytes pass unchanged.
  EXPECT_EQ(quorlin::api::unknown_endpoint_reply("/a\"b\xff"),
            "{\"endpoint\": \"/a\\\"b\xff\", \"error_code\": \"unknown_endpoint\", \"status\": \"error\"}");
}

TEST(Reply, DecimalTextReadsAsUnsigned64) {
  const struct {
    std::string text;
    std::uint64_t value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"12abc", 12},
      {"  \t42", 42},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},  // one past the largest: does not fit
      {"99999999999999999999999", 0},
      {"", 0},
      {"abc", 0},
      {"-1", 0},  // a sign never wraps round to a huge count
      {" -5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(quorlin::api::to_u64(c.text), c.value) << c.text;
}

}  // namespace
