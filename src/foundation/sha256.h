#pragma once
// A streaming SHA-256 hasher (FIPS 180-4). It lives in our namespace so that it
// and OpenSSL's SHA256() function can be seen from one file.

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorlin {

// One open message at a time; not locked, so use one object from one thread at a
// time (string_utils::hash serialises the shared one).
class SHA256 {
 public:
  enum { BlockSize = 64, HashBytes = 32 };

  SHA256();

  // Starts a new, empty message.
  void reset();
  // Appends bytes to the message.
  void add(const void* data, std::size_t length);
  // The digest of the message so far, as 64 lowercase hexadecimal characters.
  // The message stays open: more bytes may be added afterwards.
  std::string getHash() const;
  // The raw 32-byte digest of the message so far, written to buffer.
  void getHash(unsigned char buffer[HashBytes]) const;

  // reset, add, getHash in one call.
  std::string operator()(const void* data, std::size_t length);
  std::string operator()(const std::string& text);

 private:
  // Compresses one 64-byte block into the chaining value words.
  static void processBlock(std::uint32_t words[8], const unsigned char* block);
  // Pads the buffered tail and compresses it into words (a copy of hashWords).
  void processBuffer(std::uint32_t words[8]) const;

  std::uint64_t processedBytes;  // bytes compressed in whole blocks
  std::size_t bufferedBytes;     // bytes waiting in blockBuffer, 0 to 63
  unsigned char blockBuffer[BlockSize];
  std::uint32_t hashWords[8];
};

}  // namespace quorlin
