#include "settings/shared/event_properties.h"

#include <utility>

namespace ksshared {

IEventValue::~IEventValue() = default;

bool CEventProperties::Set(int32_t key, IEventValuePtr value) {
  m_Values[key] = std::move(value);
  return true;
}

bool CEventProperties::SetInt(int32_t key, int32_t value) {
  return Set(key, std::make_shared<CEventValueInt>(value));
}

bool CEventProperties::SetInt64(int32_t key, int64_t value) {
  return Set(key, std::make_shared<CEventValueInt64>(value));
}

IEventValuePtr CEventProperties::Get(int32_t key) const {
  auto it = m_Values.find(key);
  return it == m_Values.end() ? IEventValuePtr() : it->second;
}

int32_t CEventProperties::GetInt(int32_t key) const { return GetPayloadOfKind(key, EventValueKindInt); }

int32_t CEventProperties::GetIntKind8(int32_t key) const {
  return GetPayloadOfKind(key, EventValueKindInt32Payload);
}

int32_t CEventProperties::GetPayloadOfKind(int32_t key, int32_t kind) const {
  auto it = m_Values.find(key);
  if (it == m_Values.end() || !it->second || it->second->GetKind() != kind) {
    return 0;
  }
  return it->second->GetInt32Payload();
}

}  // namespace ksshared
