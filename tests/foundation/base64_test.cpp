/*
 * Checks the base64 pair in both directions: fixed text pairs, then random bytes compared with
 * OpenSSL's encoder, then texts where decoding stops early. Both passes go through encode(), which
 * hands over pointer and length, so zero bytes count as data.
 */
#include "foundation/base64.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using quorlin::string_utils::base64_decode;
using quorlin::string_utils::base64_encode;

std::string encode(const std::string& bytes) {
  return base64_encode(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

TEST(Base64, StandardTestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(encode(plain), coded) << plain;
    EXPECT_EQ(base64_decode(coded), plain) << coded;
  }
}

TEST(Base64, MatchesOpenSslAndRoundTrips) {
  std::mt19937 gen(5);
  // Lengths 0 to 299 meet the empty input and each remainder modulo three, so no padding, one "="
  // and two are all compared. The fixed seed repeats the same bytes on each run.
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen() & 0xFF);
    // Four characters for each started group of three, plus one for the NUL that EVP_EncodeBlock
    // appends: n = 4 gives 9, of which 8 are reported as written and kept by the resize.
    std::string reference(4 * ((n + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&reference[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    reference.resize(static_cast<std::size_t>(written));
    const std::string coded = encode(bytes);
    EXPECT_EQ(coded, reference) << n << " bytes";
    EXPECT_EQ(base64_decode(coded), bytes) << n << " bytes";
  }
  // The explicit length 3 keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(base64_decode(encode(std::string("\x00\xff\xfe", 3))), std::string("\x00\xff\xfe", 3));
}

// Decoding stops quietly at the first "=" or character outside the alphabet.
TEST(Base64, DecodingStopsAtTheFirstForeignCharacter) {
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"Zm9v\nYmFy", "foo"},
      {"Zm8=Zm9v", "fo"},
      {"Zm9vYg==Zm9v", "foob"},
      {"Z", ""},
      {"Zm", "f"},
      {"Zm9", "fo"},
      {"Zm==", "f"},
      {"Zm9=", "fo"},
      {"Zm9v-_Zm", "foo"},
      {"Zm9v_", "foo"},
      {" Zm9v", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

}  // namespace
