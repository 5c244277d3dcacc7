#include "crypto/securenetworktls/device_id.h"

#include <charconv>
#include <ostream>
#include <sstream>
#include <system_error>

#include "crypto/securenetworktls/error.h"

namespace kssecurenetworktls::Certificate {

namespace {

ksresult::Error ParsingError(const char* what, std::string_view fqdn) {
  return MakeError(ErrorCode::PalliskIDParsingError, std::string(what) + std::string(fqdn));
}

bool IsDotAndDomain(std::string_view rest, std::string_view domain) {
  return rest.size() == domain.size() + 1 && rest.front() == '.' && rest.substr(1) == domain;
}

}  // namespace

PalliskIDName PalliskIDName::FromNumber(std::int64_t number) {
  return PalliskIDName{number <= kLastServerNumber ? PalliskIDKind::Server : PalliskIDKind::Client, number};
}

void WriteDomain(std::ostream& out, PalliskIDKind kind) {
  switch (kind) {
    case PalliskIDKind::Client:
      out << kClientDomain;
      break;
    case PalliskIDKind::Server:
      out << kServerDomain;
      break;
  }
}

std::string PalliskIDToFqdn(const PalliskIDName& id) {
  std::ostringstream out;
  out << id.number << '.';
  WriteDomain(out, id.kind);
  return out.str();
}

std::string PalliskIDToFqdn(std::int64_t number) { return PalliskIDToFqdn(PalliskIDName::FromNumber(number)); }

ksresult::Result<PalliskIDName> PalliskIDFromFqdn(std::string_view fqdn) {
  // Only plain digits: a sign would let "-5" stand for a device that never
  // exists (it used to be read as ID 0), and "+5" is no name we write.
  if (fqdn.empty() || fqdn.front() < '0' || fqdn.front() > '9') {
    return ParsingError("failed to parse FQDN: ", fqdn);
  }
  std::int64_t number = 0;
  const char* begin = fqdn.data();
  const char* end = fqdn.data() + fqdn.size();
  const std::from_chars_result parsed = std::from_chars(begin, end, number);
  if (parsed.ec != std::errc()) {
    return ParsingError("failed to parse FQDN: ", fqdn);
  }
  if (fqdn.front() == '0') {
    return ParsingError("leading zero on FQDN: ", fqdn);
  }
  const std::string_view rest(parsed.ptr, static_cast<std::size_t>(end - parsed.ptr));
  if (IsDotAndDomain(rest, kClientDomain)) {
    return PalliskIDName{PalliskIDKind::Client, number};
  }
  if (IsDotAndDomain(rest, kServerDomain)) {
    return PalliskIDName{PalliskIDKind::Server, number};
  }
  return ParsingError("non-matching domain on FQDN: ", fqdn);
}

}  // namespace kssecurenetworktls::Certificate
