#pragma once

// The crypto library's headers come with the adapter: only sources of the
// crypto libraries include this, never a public header.

#include "crypto/random/random_adapter.h"

namespace kslowlevelcrypto {

using RandomAdapter = ksrandom::RandomAdapter;

}  // namespace kslowlevelcrypto
