#include "agent/xserver/xauthority_entry.h"

#include "system/latebinding/late_binding.h"

#include <X11/Xauth.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace ksx11client {

namespace {

class XAuthVTable : public kslatebinding::LateBinding {
 public:
  XAuthVTable() : LateBinding(std::vector<std::string>{"libXau.so.6", "libXau.so"}) {
    ResolveRequired(XauWriteAuth, "XauWriteAuth");
  }
  static const XAuthVTable& Instance() {
    static const XAuthVTable table;
    return table;
  }

  decltype(&::XauWriteAuth) XauWriteAuth = nullptr;
};

template <typename Text>
bool FitsLength(const Text& text) {
  return text.size() <= std::numeric_limits<unsigned short>::max();
}

}  // namespace

XAuthorityEntry::XAuthorityEntry(std::uint16_t family, std::string address, std::string number, std::string name,
                                 std::vector<unsigned char> data)
    : m_Family(family),
      m_Address(std::move(address)),
      m_Number(std::move(number)),
      m_Name(std::move(name)),
      m_Data(std::move(data)) {}

bool XAuthorityEntry::IsLibraryAvailable() { return XAuthVTable::Instance().IsAvailable(); }

std::optional<std::vector<unsigned char>> XAuthorityEntry::Serialize() const {
  const XAuthVTable& table = XAuthVTable::Instance();
  if (!table.IsAvailable() || !FitsLength(m_Address) || !FitsLength(m_Number) || !FitsLength(m_Name) ||
      !FitsLength(m_Data)) {
    return std::nullopt;
  }
  // The library only reads the fields; its structure is not const-correct.
  std::string address = m_Address;
  std::string number = m_Number;
  std::string name = m_Name;
  std::vector<unsigned char> data = m_Data;
  Xauth record{};
  record.family = m_Family;
  record.address_length = static_cast<unsigned short>(address.size());
  record.address = address.data();
  record.number_length = static_cast<unsigned short>(number.size());
  record.number = number.data();
  record.name_length = static_cast<unsigned short>(name.size());
  record.name = name.data();
  record.data_length = static_cast<unsigned short>(data.size());
  record.data = reinterpret_cast<char*>(data.data());

  // Into memory: the caller decides where and as whom the bytes are stored.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  if (stream == nullptr) {
    return std::nullopt;
  }
  const bool written = table.XauWriteAuth(stream, &record) == 1;
  const bool closed = std::fclose(stream) == 0;
  std::optional<std::vector<unsigned char>> result;
  if (written && closed && buffer != nullptr) {
    result.emplace(reinterpret_cast<unsigned char*>(buffer), reinterpret_cast<unsigned char*>(buffer) + size);
  }
  std::free(buffer);
  return result;
}

}  // namespace ksx11client
