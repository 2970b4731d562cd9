/*
 * Checks the SHA-256 class against published digests and against OpenSSL, which is the reference
 * wherever the message is generated at run time. Messages go in whole through the call operator or
 * in pieces through add(), and come out as hexadecimal text or raw bytes. The random messages come
 * from generators with fixed seeds, so a length or split that fails once fails again on the next
 * run.
 */
#include "foundation/sha256.h"

// OpenSSL's one-shot SHA256() must be usable beside our class in one file.
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/identifiers.h"

namespace {

// Writes OpenSSL's digest in the form getHash() returns, lowercase with the high half of each byte
// first: the byte 0xe3 becomes "e3".
std::string reference_digest(const std::string& bytes) {
  unsigned char raw[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), raw);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : raw) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  return text;
}

// The generator is taken by reference and moves on with each byte, so two calls in a row give
// different messages.
std::string random_bytes(std::mt19937& gen, std::size_t n) {
  std::string bytes(n, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

TEST(Sha256, PublishedDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    quorlin::SHA256 hasher;
    hasher.add(c.message.data(), c.message.size());
    EXPECT_EQ(hasher.getHash(), c.digest) << c.message.size() << " bytes";
    EXPECT_EQ(quorlin::string_utils::hash(c.message), c.digest) << c.message.size() << " bytes";
  }
}

// Lengths on both sides of the one-or-two final blocks split and of block ends.
TEST(Sha256, MatchesOpenSslAroundBlockBoundaries) {
  std::mt19937 gen(20240601);
  std::vector<std::size_t> lengths;
  // Padding adds a marker byte and an eight-byte length, so 55 bytes still fit one 64-byte block
  // and 56 need a second. Lengths up to 200 cross that edge three times.
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 257, 1023, 1024, 1025, 4151, 65536, 100003}) lengths.push_back(n);
  // One hasher serves every length, so bytes left from an earlier message would show as a wrong
  // digest in a later one.
  quorlin::SHA256 hasher;
  for (std::size_t n : lengths) {
    std::string bytes = random_bytes(gen, n);
    EXPECT_EQ(hasher(bytes), reference_digest(bytes)) << n << " bytes";
  }
}

TEST(Sha256, AnySplitOfTheInputGivesTheSameDigest) {
  std::mt19937 gen(7);
  const std::string bytes = random_bytes(gen, 300);
  const std::string expected = reference_digest(bytes);
  // Each list adds up to 300. Among them are empty pieces, a block completed by a single byte (63
  // + 1), whole blocks, and a piece that runs over a block end (10 + 60).
  const std::vector<std::vector<std::size_t>> splits = {
      std::vector<std::size_t>(300, 1), {63, 1, 236}, {64, 64, 172}, {10, 60, 100, 130}, {0, 55, 0, 9, 236},
      {56, 7, 1, 64, 65, 107}};
  for (const auto& split : splits) {
    quorlin::SHA256 hasher;
    std::size_t at = 0;
    for (std::size_t piece : split) {
      hasher.add(bytes.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(at, bytes.size());
    EXPECT_EQ(hasher.getHash(), expected) << "split into " << split.size() << " pieces";
  }
}

TEST(Sha256, ReadingTheDigestLeavesTheMessageOpen) {
  std::mt19937 gen(11);
  // 70 bytes leave 6 in an unfinished block and the next 50 bring it to 56, so reading the digest
  // in between must neither pad nor clear that block.
  const std::string first = random_bytes(gen, 70), second = random_bytes(gen, 50);
  quorlin::SHA256 hasher;
  hasher.add(first.data(), first.size());
  const std::string once = hasher.getHash();
  EXPECT_EQ(hasher.getHash(), once);
  EXPECT_EQ(once, reference_digest(first));

  unsigned char raw[quorlin::SHA256::HashBytes];
  hasher.getHash(raw);
  unsigned char expected_raw[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(first.data()), first.size(), expected_raw);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), 32), std::string(reinterpret_cast<char*>(expected_raw), 32));

  hasher.add(second.data(), second.size());
  EXPECT_EQ(hasher.getHash(), reference_digest(first + second));
}

TEST(Sha256, CallOperatorStartsAFreshMessage) {
  quorlin::SHA256 busy;
  busy.add("leftover", 8);
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end after "a".
  const std::string with_zero("a\0b\x80\xff", 5);
  EXPECT_EQ(busy(with_zero), reference_digest(with_zero));
  EXPECT_EQ(busy(with_zero.data(), with_zero.size()), reference_digest(with_zero));
  quorlin::SHA256 after_reset;
  after_reset.add("leftover", 8);
  after_reset.reset();
  EXPECT_EQ(after_reset.getHash(), reference_digest(""));
}

}  // namespace
