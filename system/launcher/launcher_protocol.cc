#include "system/launcher/launcher_protocol.h"

#include <charconv>
#include <system_error>

namespace kssystem::launcher {

namespace {

// from_chars takes a '-' but no '+'.
std::optional<int> ParseSignedDigits(std::string_view text, bool wholeText) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || (wholeText && end != text.data() + text.size())) {
    return std::nullopt;
  }
  return value;
}

// The position after the NUL that ends the token starting at `start`, or
// npos when that NUL has not arrived yet.
std::size_t TokenEnd(const std::string& buffer, std::size_t start) {
  const std::size_t nul = buffer.find('\0', start);
  return nul == std::string::npos ? std::string::npos : nul + 1;
}

std::size_t SkipEmptyTokens(const std::string& buffer, std::size_t position) {
  while (position < buffer.size() && buffer[position] == '\0') {
    ++position;
  }
  return position;
}

}  // namespace

std::string EncodeRequest(const std::vector<std::string>& fields) {
  std::string request;
  std::size_t size = 1;
  for (const std::string& field : fields) {
    size += field.size() + 1;
  }
  request.reserve(size);
  for (const std::string& field : fields) {
    request.append(field);
    request.push_back('\0');
  }
  request.push_back('\0');
  return request;
}

void RequestReader::Append(const char* data, std::size_t size) { m_Buffer.append(data, size); }

std::optional<Request> RequestReader::Next() {
  // NUL bytes between requests: the terminator of the previous one.
  const std::size_t commandStart = SkipEmptyTokens(m_Buffer, 0);
  if (commandStart == m_Buffer.size()) {
    m_Buffer.clear();
    return std::nullopt;
  }
  m_Buffer.erase(0, commandStart);

  const std::size_t commandEnd = TokenEnd(m_Buffer, 0);
  if (commandEnd == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t countStart = SkipEmptyTokens(m_Buffer, commandEnd);
  const std::size_t countEnd = TokenEnd(m_Buffer, countStart);
  if (countStart == m_Buffer.size() || countEnd == std::string::npos) {
    return std::nullopt;
  }
  const std::optional<int> count =
      ParseRequestNumber(std::string_view(m_Buffer).substr(countStart, countEnd - 1 - countStart));
  if (!count || *count < 0) {
    m_Buffer.clear();
    return std::nullopt;
  }

  Request request;
  std::size_t position = countEnd;
  // Arguments are not reserved by the count: it came off a pipe.
  for (int index = 0; index < *count; ++index) {
    const std::size_t end = TokenEnd(m_Buffer, position);
    if (end == std::string::npos) {
      return std::nullopt;
    }
    request.arguments.emplace_back(m_Buffer, position, end - 1 - position);
    position = end;
  }
  request.command.assign(m_Buffer, 0, commandEnd - 1);
  m_Buffer.erase(0, position);
  return request;
}

std::string EncodeAnswer(int processId, int value) {
  std::string answer = std::to_string(processId);
  answer.push_back(':');
  answer.append(std::to_string(value));
  answer.push_back('\0');
  return answer;
}

std::optional<Answer> ParseAnswer(std::string_view piece) {
  const std::size_t colon = piece.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view second = piece.substr(colon + 1);
  second = second.substr(0, second.find(':'));
  auto parseLeading = [](std::string_view part) -> std::optional<int> {
    const std::size_t start = part.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      return std::nullopt;
    }
    return ParseSignedDigits(part.substr(start), false);
  };
  const std::optional<int> processId = parseLeading(piece.substr(0, colon));
  const std::optional<int> value = parseLeading(second);
  if (!processId || !value) {
    return std::nullopt;
  }
  return Answer{*processId, *value};
}

std::optional<int> ParseRequestNumber(std::string_view text) { return ParseSignedDigits(text, true); }

}  // namespace kssystem::launcher
