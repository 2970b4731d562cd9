/*
 * Checks the text digest and the identifiers that share its form of 64 lowercase hex digits.
 * Digests computed on one thread serve as the reference for eight threads hashing at once.
 */
#include "foundation/identifiers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/uuid.h"

namespace {

using quorlin::string_utils::hash;
using quorlin::string_utils::random_uuid;

bool is_lower_hex(const std::string& text) {
  // An empty text passes too, so the caller checks the length first.
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Hash, DigestOfTheWholeText) {
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The zero byte is hashed like any other; the text does not end there.
  EXPECT_NE(hash(std::string("a\0b", 3)), hash("a"));
  EXPECT_EQ(hash(std::string("a\0b", 3)), hash(std::string("a\0b", 3)));
}

TEST(Hash, ConcurrentCallersNeverMixTheirDigests) {
  const std::vector<std::string> texts = {"", "abc", std::string(200, 'x'), "device", std::string(64, '\0')};
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(hash(t));
  // Each thread counts in its own element, so no lock is needed; the vector is read only after the
  // joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The offset by t makes threads tend to hash different texts at the same moment, where
        // shared state would show: thread 0 begins with "", thread 1 with "abc".
        std::size_t k = static_cast<std::size_t>(i + t) % texts.size();
        if (hash(texts[k]) != expected[k]) ++mismatches[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(RandomUuid, FreshLowercaseDigests) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_uuid();
    ASSERT_EQ(id.size(), 64u);
    ASSERT_TRUE(is_lower_hex(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
