/*
 * Computes SHA-256 over bytes fed in pieces of any size. add() tops up a partly filled block,
 * hashes whole blocks and buffers what remains, while processedBytes counts only the bytes already
 * folded into hashWords. getHash() pads and finishes on a copy of those words, so more bytes can
 * be added after a digest is read. The call operators reset first and so drop whatever was added
 * before.
 */
#include "foundation/sha256.h"

#include <cstring>

namespace quorlin {
namespace {

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Big-endian word at p.
inline std::uint32_t load(const unsigned char* p) {
  // The casts come before the shifts because a byte promotes to int, where 0x80 shifted left by 24
  // would not fit.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

inline void store(unsigned char* p, std::uint32_t x) {
  p[0] = static_cast<unsigned char>(x >> 24);
  p[1] = static_cast<unsigned char>(x >> 16);
  p[2] = static_cast<unsigned char>(x >> 8);
  p[3] = static_cast<unsigned char>(x);
}

// Sigma1(e) + Ch(e, f, g)
inline std::uint32_t f1(std::uint32_t e, std::uint32_t f, std::uint32_t g) {
  // The last term takes the bit of f where e has a 1 and the bit of g where it has a 0, since g ^
  // (f ^ g) is f.
  return (rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25)) + (g ^ (e & (f ^ g)));
}

// Sigma0(a) + Maj(a, b, c)
inline std::uint32_t f2(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // The last term sets a bit when at least two of a, b and c have it: 1, 0, 1 gives 0 | (1 & 1) =
  // 1.
  return (rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22)) + ((a & b) | (c & (a | b)));
}

// One round; the caller rotates the roles of the eight variables instead of moving values.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t k, std::uint32_t w) {
  // t1 must be taken before h is overwritten. The new d and h serve as e and a of the next round.
  std::uint32_t t1 = h + f1(e, f, g) + k + w;
  d += t1;
  h = t1 + f2(a, b, c);
}

// Each call shifts the roles by one place: the first writes d and h, the second c and g. After
// eight the names are back where they began, so the next group can pass them in the same order.
inline void eight_rounds(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d,
                         std::uint32_t& e, std::uint32_t& f, std::uint32_t& g, std::uint32_t& h,
                         const std::uint32_t* w, std::uint32_t k0, std::uint32_t k1, std::uint32_t k2,
                         std::uint32_t k3, std::uint32_t k4, std::uint32_t k5, std::uint32_t k6,
                         std::uint32_t k7) {
  round(a, b, c, d, e, f, g, h, k0, w[0]);
  round(h, a, b, c, d, e, f, g, k1, w[1]);
  round(g, h, a, b, c, d, e, f, k2, w[2]);
  round(f, g, h, a, b, c, d, e, k3, w[3]);
  round(e, f, g, h, a, b, c, d, k4, w[4]);
  round(d, e, f, g, h, a, b, c, k5, w[5]);
  round(c, d, e, f, g, h, a, b, k6, w[6]);
  round(b, c, d, e, f, g, h, a, k7, w[7]);
}

// Message schedule words w[i] to w[i + 7], made just before the rounds that use them.
inline void schedule(std::uint32_t* w, int i) {
  // Needs the 16 words before i to be filled, and must run upwards: from the third word on, w[t -
  // 2] is one made in this same loop. The first, w[16], comes from w[14], w[9], w[1] and w[0].
  for (int t = i; t < i + 8; ++t) {
    std::uint32_t s0 = rotate(w[t - 15], 7) ^ rotate(w[t - 15], 18) ^ (w[t - 15] >> 3);
    std::uint32_t s1 = rotate(w[t - 2], 17) ^ rotate(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = s1 + w[t - 7] + s0 + w[t - 16];
  }
}

}  // namespace

SHA256::SHA256() { reset(); }

void SHA256::reset() {
  processedBytes = 0;
  bufferedBytes = 0;
  hashWords[0] = 0x6a09e667;
  hashWords[1] = 0xbb67ae85;
  hashWords[2] = 0x3c6ef372;
  hashWords[3] = 0xa54ff53a;
  hashWords[4] = 0x510e527f;
  hashWords[5] = 0x9b05688c;
  hashWords[6] = 0x1f83d9ab;
  hashWords[7] = 0x5be0cd19;
}

void SHA256::add(const void* data, std::size_t length) {
  const unsigned char* current = static_cast<const unsigned char*>(data);
  if (bufferedBytes > 0) {
    while (length > 0 && bufferedBytes < BlockSize) {
      blockBuffer[bufferedBytes++] = *current++;
      --length;
    }
  }
  // With 10 bytes buffered and 60 added, 54 complete this block and 6 go on below. Emptying the
  // buffer here keeps it below a full block between calls, which processBuffer() relies on.
  if (bufferedBytes == BlockSize) {
    processBlock(hashWords, blockBuffer);
    processedBytes += BlockSize;
    bufferedBytes = 0;
  }
  if (length == 0) return;
  // Whole blocks straight from the caller's bytes.
  while (length >= BlockSize) {
    processBlock(hashWords, current);
    current += BlockSize;
    processedBytes += BlockSize;
    length -= BlockSize;
  }
  // Bytes left at this point mean the buffer is empty, because a partial one was either completed
  // and hashed or took all the input. The remainder is shorter than a block, so it fits.
  std::memcpy(blockBuffer + bufferedBytes, current, length);
  bufferedBytes += length;
}

// Works on the words passed in rather than on hashWords, so that a digest can be finished on a
// copy. The block is read byte by byte and needs no alignment.
void SHA256::processBlock(std::uint32_t words[8], const unsigned char* block) {
  std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
  std::uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = load(block + 4 * i);

  eight_rounds(a, b, c, d, e, f, g, h, w + 0, 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b,
               0x59f111f1, 0x923f82a4, 0xab1c5ed5);
  eight_rounds(a, b, c, d, e, f, g, h, w + 8, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74,
               0x80deb1fe, 0x9bdc06a7, 0xc19bf174);
  // The first sixteen rounds use the block's own words; from here each group of eight must be made
  // before its rounds.
  schedule(w, 16);
  eight_rounds(a, b, c, d, e, f, g, h, w + 16, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
               0x4a7484aa, 0x5cb0a9dc, 0x76f988da);
  schedule(w, 24);
  eight_rounds(a, b, c, d, e, f, g, h, w + 24, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3,
               0xd5a79147, 0x06ca6351, 0x14292967);
  schedule(w, 32);
  eight_rounds(a, b, c, d, e, f, g, h, w + 32, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354,
               0x766a0abb, 0x81c2c92e, 0x92722c85);
  schedule(w, 40);
  eight_rounds(a, b, c, d, e, f, g, h, w + 40, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
               0xd6990624, 0xf40e3585, 0x106aa070);
  schedule(w, 48);
  eight_rounds(a, b, c, d, e, f, g, h, w + 48, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3,
               0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3);
  schedule(w, 56);
  eight_rounds(a, b, c, d, e, f, g, h, w + 56, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa,
               0xa4506ceb, 0xbef9a3f7, 0xc67178f2);

  // Adding to the earlier words, not replacing them, chains this block to those before it.
  words[0] += a;
  words[1] += b;
  words[2] += c;
  words[3] += d;
  words[4] += e;
  words[5] += f;
  words[6] += g;
  words[7] += h;
}

void SHA256::processBuffer(std::uint32_t words[8]) const {
  // Up to 55 buffered bytes leave room for the 0x80 marker and the 8-byte length in
  // one final block; 56 to 63 need a second one.
  unsigned char tail[2 * BlockSize] = {};
  std::memcpy(tail, blockBuffer, bufferedBytes);
  tail[bufferedBytes] = 0x80;
  const std::size_t blocks = bufferedBytes < 56 ? 1 : 2;
  // Counts the message alone, without padding, in bits: 3 bytes give 24. The length ends the last
  // block, at offset 56 with one block and 120 with two.
  const std::uint64_t bits = 8 * (processedBytes + bufferedBytes);
  unsigned char* length = tail + blocks * BlockSize - 8;
  store(length, static_cast<std::uint32_t>(bits >> 32));
  store(length + 4, static_cast<std::uint32_t>(bits));
  processBlock(words, tail);
  if (blocks == 2) processBlock(words, tail + BlockSize);
}

void SHA256::getHash(unsigned char buffer[HashBytes]) const {
  std::uint32_t words[8];
  // Padding goes into this copy, leaving hashWords and the buffer ready for further add() calls.
  std::memcpy(words, hashWords, sizeof words);
  processBuffer(words);
  for (int i = 0; i < 8; ++i) store(buffer + 4 * i, words[i]);
}

std::string SHA256::getHash() const {
  static const char digits[] = "0123456789abcdef";
  unsigned char raw[HashBytes];
  getHash(raw);
  std::string text;
  text.reserve(2 * HashBytes);
  for (unsigned char byte : raw) {
    // High half first: 0x6a becomes "6a".
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// The state stays after the return, so a later add() continues this message unless reset() comes
// first.
std::string SHA256::operator()(const void* data, std::size_t length) {
  reset();
  add(data, length);
  return getHash();
}

std::string SHA256::operator()(const std::string& text) { return (*this)(text.data(), text.size()); }

}  // namespace quorlin
