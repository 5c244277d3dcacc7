#include "wire/bcommand_extractor.h"

#include "base/log_format.h"
#include "base/text_format.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace ksbcommand {

namespace {

template <typename T>
bool Take(const std::tuple<uint64_t, T>& result, T& out) {
  if (std::get<0>(result) == 0) {
    return false;
  }
  out = std::get<1>(result);
  return true;
}

}  // namespace

bool BCommandExtractor::TryGetParamByte(uint8_t id, uint8_t& out) const {
  return Take(m_Command.GetParamByte(id), out);
}

bool BCommandExtractor::TryGetParamBool(uint8_t id, bool& out) const {
  return Take(m_Command.GetParamBool(id), out);
}

bool BCommandExtractor::TryGetParamInt(uint8_t id, int32_t& out) const {
  return Take(m_Command.GetParamInt(id), out);
}

bool BCommandExtractor::TryGetParamUInt(uint8_t id, uint32_t& out) const {
  return Take(m_Command.GetParamUInt(id), out);
}

bool BCommandExtractor::TryGetParamInt64(uint8_t id, int64_t& out) const {
  return Take(m_Command.GetParamInt64(id), out);
}

bool BCommandExtractor::TryGetParamUUID(uint8_t id, boost::uuids::uuid& out) const {
  return Take(m_Command.GetParamUUID(id), out);
}

bool BCommandExtractor::TryGetParamByteArray(uint8_t id, ksstd::ByteArrayTuple& out) const {
  ksstd::ByteArrayTuple value = m_Command.GetParam(id);
  if (ksstd::IsByteArrayTupleEmpty(value)) {
    return false;
  }
  out = std::move(value);
  return true;
}

bool BCommandExtractor::TryGetParamRawString(uint8_t id, std::string& out) const {
  return Take(m_Command.GetParamRawString(id), out);
}

bool BCommandExtractor::TryGetParamString(uint8_t id, std::wstring& out) const {
  return Take(m_Command.GetParamString(id), out);
}

bool BCommandExtractor::TryGetParamPTime(uint8_t id, boost::posix_time::ptime& out) const {
  std::string text;
  if (!TryGetParamRawString(id, text)) {
    return false;
  }
  try {
    out = boost::posix_time::from_iso_string(text);
    return true;
  } catch (const std::exception& e) {
    if (kslogging::ShouldLog(kslogging::Error)) {
      kslogging::WriteLogException(
          ksstd::Format(L"BCommandExtractor::TryGetParamPTime: from_iso_string failed with command: Class(%1%), "
                        L"Type(%2%), ParamID(%3%)",
                        unsigned{m_Command.GetCommandClass()}, unsigned{m_Command.GetCommandType()}, unsigned{id}),
          e);
    }
    return false;
  }
}

}  // namespace ksbcommand
