#pragma once

#include "core/UtcTime.h"

namespace quorvel::testing {

// A fixed moment with a fraction of a second, so round trips show lost digits.
inline const UtcTime T0 = MakeUtcTime(2025, 3, 14, 9, 26, 53, 5897932);

// The HMAC key is the text of the secret, not the bytes it spells.
inline constexpr const char* KnownSecret = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// HMAC-SHA256(KnownSecret, "alpha:Alpha Realm"), computed with Python's hmac module.
inline constexpr const char* KnownSignature = "4950AE4B4D1F64C3A5AD1000ED70DF287D642E7A115E8C85CE25CE7F5B7C136F";

}  // namespace quorvel::testing
