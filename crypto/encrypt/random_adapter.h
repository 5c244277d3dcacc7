#pragma once

// Kept apart from crypto_utils.h because the adapter derives from the crypto
// library's own generator class: only the crypto library's sources include it.

#include "crypto/random/random_adapter.h"

namespace ksencrypt {

using RandomAdapter = ksrandom::RandomAdapter;

}  // namespace ksencrypt
