/*
 * Hashes the client's key text, as received and not decoded, joined with the WebSocket protocol's
 * fixed GUID, and returns the SHA-1 digest in base64.
 */
#include "subscribe/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qw::ws {

std::string accept_key(std::string_view client_key) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(client_key);
  input += guid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // 20 digest bytes encode to 4 * 7 = 28 characters; the extra byte is for the terminating NUL,
  // which `n` does not count.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

}  // namespace qw::ws
