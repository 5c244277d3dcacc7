#pragma once

// Stateless helpers shared by several subsystems: reading an ID number out of
// a text, converting ID lists between their 64-bit and 32-bit forms, and
// feeding, finishing and checking MD5 digests. None logs, locks or keeps state.

#include "base/byte_array.h"
#include "settings/core/property_value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CryptoPP {
class HashTransformation;
}

// The owner of a hash object (an MD5 hash wherever these helpers are used).
// Creating and copying hashers is up to the users.
using THashTransformationPtr = std::unique_ptr<CryptoPP::HashTransformation>;

// The number in the text, or in its last pair of parentheses when the text
// has one with something between them. Blanks (also no-break spaces) are
// ignored anywhere in it. Every malformed, negative or out-of-range text
// reads as 0, so 0 cannot be told apart from a failure.
int64_t ParseNonNegativeInt64(const std::wstring& text);

// Values outside 1..4294967295 become 0; when any value is above 4294967295
// the whole list becomes zeros (same length).
std::vector<uint32_t> ToUInt32Vector(const TInt64Vector& values);
TInt64Vector ToInt64Vector(const std::vector<uint32_t>& values);
// Absent when any value is negative.
std::optional<std::vector<uint64_t>> ToUInt64VectorIfNonNegative(const TInt64Vector& values);

// False (and nothing fed) for a count of 0 or a hasher without a hash object.
bool HashUpdate(THashTransformationPtr& hasher, const unsigned char* data, uint64_t count);
// The digest of everything fed since the last finish; the hasher then starts
// a new message. An empty array for a hasher without a hash object.
TByteArrayPtrTuple HashFinal(THashTransformationPtr& hasher);
// Finishes like HashFinal and compares the digest with the expected bytes in
// constant time.
bool HashVerify(THashTransformationPtr& hasher, const TByteArrayPtrTuple& expected);
