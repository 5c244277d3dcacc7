#include "settings/shared/number_helpers.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/misc.h>

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <limits>

namespace {

constexpr wchar_t kNoBreakSpace = 0x00A0;

std::wstring ChooseCandidate(const std::wstring& text) {
  const size_t close = text.rfind(L')');
  if (close == std::wstring::npos || close == 0) {
    return text;
  }
  const size_t open = text.rfind(L'(', close - 1);
  if (open == std::wstring::npos || close - open < 2) {
    return text;
  }
  return text.substr(open + 1, close - open - 1);
}

std::wstring RemoveBlanks(const std::wstring& text) {
  std::wstring cleaned;
  cleaned.reserve(text.size());
  for (wchar_t c : text) {
    if (c != kNoBreakSpace && !std::iswspace(static_cast<wint_t>(c))) {
      cleaned += c;
    }
  }
  return cleaned;
}

}  // namespace

int64_t ParseNonNegativeInt64(const std::wstring& text) {
  const std::wstring cleaned = RemoveBlanks(ChooseCandidate(text));
  if (cleaned.empty()) {
    return 0;
  }
  const wchar_t* begin = cleaned.c_str();
  wchar_t* end = nullptr;
  errno = 0;
  const long long value = std::wcstoll(begin, &end, 10);
  if (value < 0 || end != begin + cleaned.size()) {
    return 0;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (value == kMax) {
    // The largest value is also what an overflow reads as: accept it only when
    // written exactly, without sign or leading zeros.
    return std::to_wstring(kMax) == cleaned ? kMax : 0;
  }
  return value;
}

std::vector<uint32_t> ToUInt32Vector(const TInt64Vector& values) {
  constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> result;
  result.reserve(values.size());
  bool tooLarge = false;
  for (int64_t value : values) {
    if (value >= 1 && value <= kMax32) {
      result.push_back(static_cast<uint32_t>(value));
    } else {
      result.push_back(0);
      tooLarge = tooLarge || value > kMax32;
    }
  }
  if (tooLarge) {
    result.assign(result.size(), 0);
  }
  return result;
}

TInt64Vector ToInt64Vector(const std::vector<uint32_t>& values) {
  return TInt64Vector(values.begin(), values.end());
}

std::optional<std::vector<uint64_t>> ToUInt64VectorIfNonNegative(const TInt64Vector& values) {
  std::vector<uint64_t> result;
  result.reserve(values.size());
  for (int64_t value : values) {
    if (value < 0) {
      return std::nullopt;
    }
    result.push_back(static_cast<uint64_t>(value));
  }
  return result;
}

bool HashUpdate(THashTransformationPtr& hasher, const unsigned char* data, uint64_t count) {
  if (count == 0 || !hasher || !data) {
    return false;
  }
  hasher->Update(data, static_cast<size_t>(count));
  return true;
}

TByteArrayPtrTuple HashFinal(THashTransformationPtr& hasher) {
  if (!hasher) {
    return TByteArrayPtrTuple(0, nullptr);
  }
  TByteArrayPtrTuple digest = ksstd::CreateByteArrayTuple(hasher->DigestSize());
  hasher->Final(ksstd::ByteArrayTupleData(digest));
  return digest;
}

bool HashVerify(THashTransformationPtr& hasher, const TByteArrayPtrTuple& expected) {
  if (!hasher) {
    return false;
  }
  const TByteArrayPtrTuple digest = HashFinal(hasher);
  const unsigned long size = ksstd::ByteArrayTupleSize(digest);
  if (ksstd::ByteArrayTupleSize(expected) != size || !ksstd::ByteArrayTupleData(expected)) {
    return false;
  }
  return CryptoPP::VerifyBufsEqual(ksstd::ByteArrayTupleData(expected), ksstd::ByteArrayTupleData(digest),
                                   size);
}

