#include "agent/devices/device_utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <cstdio>
#include <locale>

#include "base/log_format.h"
#include "base/string_conversion.h"
#include "crypto/encrypt/crypto_hash.h"
#include "settings/agent/client_settings_keys.h"
#include "settings/core/settings_interfaces.h"
#include "system/machineid/network_info.h"

namespace ksvornick {

DeviceFileRoot::DeviceFileRoot(std::string root) : m_Root(root.empty() ? std::string("/") : std::move(root)) {}

std::string DeviceFileRoot::PathOf(std::string_view devicePath) const {
  std::string path = m_Root;
  if (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  if (devicePath.empty() || devicePath.front() != '/') {
    path += '/';
  }
  path += devicePath;
  return path;
}

std::string DeviceFileRoot::ReadFile(std::string_view devicePath) const {
  const std::string path = PathOf(devicePath);
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    return {};
  }
  // Files under /proc and /sys report no size, so the bound is applied while
  // reading rather than from the file's status.
  std::string content;
  char buffer[8192];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    if (content.size() + got > kMaxFileSize) {
      std::fclose(file);
      kslogging::Log(kslogging::Error, L"DeviceUtils: %1% is larger than %2% bytes, not read", path, kMaxFileSize);
      return {};
    }
    content.append(buffer, got);
  }
  std::fclose(file);
  return content;
}

bool DeviceFileRoot::Exists(std::string_view devicePath) const {
  struct stat status {};
  return ::stat(PathOf(devicePath).c_str(), &status) == 0;
}

namespace DeviceUtils {
namespace {

std::string Trim(const std::string& text) {
  const std::locale locale;
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(text[begin], locale)) {
    ++begin;
  }
  while (end > begin && std::isspace(text[end - 1], locale)) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// Four groups of one to three ASCII digits separated by dots; the numbers
// are not range-checked, as for an address typed by an administrator.
bool LooksLikeIPv4(const std::string& text) {
  int groups = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) {
        return false;
      }
    } else if (c == '.') {
      if (digits == 0 || ++groups > 3) {
        return false;
      }
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

bool IsLinkLocal(std::uint32_t address) { return (address & 0xFFFF0000u) == 0xA9FE0000u; }

std::string IPv4ToText(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

void CloseProbeSocket(int fd) {
  if (::close(fd) != 0) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: Error in closing TCP socket: %1%", errno);
  }
}

}  // namespace

std::string GetValue(const std::string& data, const std::string& key, char separator) {
  const std::size_t keyPosition = data.find(key);
  if (keyPosition == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: %1% not present in the provided data", key);
    return {};
  }
  const std::size_t separatorPosition = data.find(separator, keyPosition);
  if (separatorPosition == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: %1% value not present in the provided key", key);
    return {};
  }
  const std::size_t lineEnd = data.find('\n', separatorPosition);
  if (lineEnd == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: Data corrupt or not in proper format");
    return {};
  }
  return Trim(data.substr(separatorPosition + 1, lineEnd - separatorPosition - 1));
}

std::string GetTxtRecordValue(const std::string& data, const std::string& key) {
  const std::size_t keyPosition = data.find(key);
  if (keyPosition == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: File present but %1% number not present", key);
    return {};
  }
  // The character after the key, normally '=', is skipped whatever it is.
  const std::size_t valueStart = keyPosition + key.size() + 1;
  const std::size_t valueEnd = valueStart <= data.size() ? data.find("</txt-record>", valueStart) : std::string::npos;
  if (valueEnd == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: Data file corrupt or not in proper format");
    return {};
  }
  return data.substr(valueStart, valueEnd - valueStart);
}

std::string GetXmlTagValue(const std::string& data, const std::string& tag) {
  const std::string opening = "<" + tag + ">";
  const std::string closing = "</" + tag + ">";
  const std::size_t openingPosition = data.find(opening);
  if (openingPosition == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: File present but %1% not present", tag);
    return {};
  }
  const std::size_t valueStart = openingPosition + opening.size();
  const std::size_t closingPosition = data.find(closing, valueStart);
  if (closingPosition == std::string::npos) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: Data file corrupt or not in proper format");
    return {};
  }
  return Trim(data.substr(valueStart, closingPosition - valueStart));
}

std::wstring HashIdentifier(const std::string& first, const std::string& second) {
  if (first.empty() || second.empty()) {
    return {};
  }
  ksencrypt::CryptoHashSHA2_256 hash;
  hash.Update(std::string_view(first));
  hash.Update(std::string_view(second));
  const TByteArrayPtrTuple digest = hash.GetDigest();
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring text;
  const unsigned char* bytes = ksstd::ByteArrayTupleData(digest);
  for (unsigned long i = 0; i < ksstd::ByteArrayTupleSize(digest); ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

bool MatchesFileDigest(const std::string& path, const std::array<std::uint8_t, 32>& expected) {
  const std::string content = DeviceFileRoot().ReadFile(path);
  if (content.empty()) {
    return false;
  }
  ksencrypt::CryptoHashSHA2_256 hash;
  hash.Update(std::string_view(content));
  return hash.Verify(ksstd::ByteArrayTupleFromBuffer(expected.data(), expected.size()));
}

bool IsFunctionalityEnabledInSettings(const std::weak_ptr<kssettings::ISettings>& settings, std::uint32_t position) {
  const std::shared_ptr<kssettings::ISettings> locked = settings.lock();
  if (!locked) {
    return false;
  }
  switch (position) {
    case 0:
      return locked->GetBool(ksclientsettings::kEnableAppControl);
    case 1:
      return locked->GetBool(ksclientsettings::kEnableRemoteShell);
    case 2:
      return locked->GetBool(ksclientsettings::kEnablePortForwarding);
    case 3:
      return locked->GetBool(ksclientsettings::kEnableRemoteScreen);
    case 4:
      return locked->GetBool(ksclientsettings::kIoTMonitorEnabled);
    case 5:
      return true;
    case 6:
      return locked->GetBool(ksclientsettings::kEnableAugmentRCSession);
    default:
      return false;
  }
}

std::wstring GetMachineIdentifierSetting(const std::weak_ptr<kssettings::ISettings>& settings) {
  const std::shared_ptr<kssettings::ISettings> locked = settings.lock();
  if (!locked) {
    return {};
  }
  return locked->GetString(ksclientsettings::kSRPPasswordMachineIdentifier);
}

bool TryTcpConnect(std::uint32_t address, std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(address);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0;
  if (!connected && errno == EINPROGRESS) {
    // Waits for the handshake within the limit; a signal does not restart
    // the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      using std::chrono::milliseconds;
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) {
        break;
      }
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready == 1) {
        int error = 0;
        socklen_t length = sizeof(error);
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
      break;
    }
  }
  CloseProbeSocket(fd);
  return connected;
}

std::uint32_t FindLocalAddressWithOpenPort(std::uint16_t port) {
  return FindLocalAddressWithOpenPort(port, ksmidhandling::NetworkInfo(), [](std::uint32_t address, std::uint16_t p) {
    return TryTcpConnect(address, p, kProbeConnectTimeout);
  });
}

std::uint32_t FindLocalAddressWithOpenPort(std::uint16_t port, const ksmidhandling::NetworkInfo& interfaces,
                                           const ConnectProbe& connect) {
  for (const ksmidhandling::IpAddress& address : interfaces.LocalIPAddresses(ksmidhandling::kIPv4Only)) {
    if (!address.is_v4()) {
      continue;
    }
    const std::uint32_t value = address.to_v4().to_uint();
    if (value == 0 || !connect(value, port)) {
      continue;
    }
    // A self-assigned address is not one a partner's browser can reach.
    if (IsLinkLocal(value)) {
      continue;
    }
    return value;
  }
  kslogging::Log(kslogging::Error, L"DeviceUtils: No valid IP address available");
  return 0;
}

std::string GetWebControlUrl(const std::weak_ptr<kssettings::ISettings>& settings) {
  return GetWebControlUrl(settings, [](std::uint16_t port) { return FindLocalAddressWithOpenPort(port); });
}

std::string GetWebControlUrl(const std::weak_ptr<kssettings::ISettings>& settings, const LocalAddressProbe& probe) {
  const std::shared_ptr<kssettings::ISettings> locked = settings.lock();
  if (!locked) {
    return {};
  }
  std::int32_t port = locked->GetInt(ksclientsettings::kAppControlPort);
  const bool tls = locked->GetBool(ksclientsettings::kAppControlEnableTLS);
  const std::string ip = ksstd::WideToUtf8(locked->GetString(ksclientsettings::kAppControlWebServerIPAddress));
  const std::string scheme = tls ? "https://" : "http://";
  if (port == -1) {
    port = tls ? 443 : 80;
  }
  // Any other value outside the port range would be probed on its low 16
  // bits and then written whole into the URL: a link to a port nobody tried.
  if (port < 1 || port > 65535) {
    kslogging::Log(kslogging::Error, L"DeviceUtils: AppControlPort %1% is not a valid port", port);
    return {};
  }
  std::string host;
  if (!ip.empty() && LooksLikeIPv4(ip)) {
    kslogging::Log(kslogging::Info, L"DeviceUtils: Use customer defined IP Address %1%", ip);
    host = ip;
  } else {
    const std::uint32_t found = probe(static_cast<std::uint16_t>(port));
    if (found == 0) {
      kslogging::Log(kslogging::Error, L"DeviceUtils: WebUi is not running on the provided port.");
      return {};
    }
    host = IPv4ToText(found);
  }
  const std::string suffix = ksstd::WideToUtf8(locked->GetString(ksclientsettings::kAppControlUrlSuffix));
  std::string url = scheme + host + ":" + std::to_string(port) + "/" + suffix;
  kslogging::Log(kslogging::Verbose, L"DeviceUtils: WebControl will try to connect to %1%", url);
  return url;
}

}  // namespace DeviceUtils
}  // namespace ksvornick
