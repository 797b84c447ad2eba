/*
 * Draws bytes from OpenSSL and formats them as hexadecimal text or as a UUID.
 */
#include "core/Random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "core/Text.h"

namespace quorvel::Random {

std::string Bytes(size_t count) {
    std::string bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("The secure random source failed.");
    }
    return bytes;
}

std::string HexUpper(size_t byteCount) { return Text::HexUpper(Bytes(byteCount)); }

std::string UuidV4() {
    std::string b = Bytes(16);
    // The top four bits of byte 6 become the version and the top two of byte 8 the variant: 0xAB
    // turns into 0x4B, and 0xFF into 0xBF. The other 122 bits stay random.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    std::string hex = Text::ToLowerInvariant(Text::HexUpper(b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace quorvel::Random
