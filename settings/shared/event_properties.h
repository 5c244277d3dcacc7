#pragma once

// Typed values carried by process-wide events: a small property set keyed by
// a signed 32-bit number. A property set is filled by one thread before the
// event is fired and only read afterwards, so it has no lock of its own.

#include <cstdint>
#include <map>
#include <memory>

namespace ksshared {

// Kind codes of the values. Kind 8 is produced by components outside this
// library; readers only know that its payload is a 32-bit integer.
enum EEventValueKind : int32_t {
  EventValueKindInt = 2,
  EventValueKindInt64 = 3,
  EventValueKindInt32Payload = 8,
};

class IEventValue {
 public:
  explicit IEventValue(int32_t kind) : m_Kind(kind) {}
  IEventValue(const IEventValue&) = delete;
  IEventValue& operator=(const IEventValue&) = delete;
  virtual ~IEventValue();

  int32_t GetKind() const { return m_Kind; }

  // The value as a 32-bit integer, for kinds whose payload is one (kinds 2
  // and 8); 0 for the others. Readers go through this instead of casting on
  // the kind code, so a value that lies about its kind cannot be misread.
  virtual int32_t GetInt32Payload() const { return 0; }

 private:
  const int32_t m_Kind;
};

using IEventValuePtr = std::shared_ptr<IEventValue>;

class CEventValueInt : public IEventValue {
 public:
  explicit CEventValueInt(int32_t value) : IEventValue(EventValueKindInt), m_Value(value) {}
  int32_t GetValue() const { return m_Value; }
  int32_t GetInt32Payload() const override { return m_Value; }

 private:
  int32_t m_Value;
};

class CEventValueInt64 : public IEventValue {
 public:
  explicit CEventValueInt64(int64_t value) : IEventValue(EventValueKindInt64), m_Value(value) {}
  int64_t GetValue() const { return m_Value; }

 private:
  int64_t m_Value;
};

class CEventProperties {
 public:
  CEventProperties() = default;
  CEventProperties(const CEventProperties&) = delete;
  CEventProperties& operator=(const CEventProperties&) = delete;
  ~CEventProperties() = default;

  // Inserts the key or replaces its value; always true.
  bool Set(int32_t key, IEventValuePtr value);
  bool SetInt(int32_t key, int32_t value);
  bool SetInt64(int32_t key, int64_t value);

  // Empty when the key is absent.
  IEventValuePtr Get(int32_t key) const;
  // The value of a kind-2 property; 0 when absent or of another kind.
  int32_t GetInt(int32_t key) const;
  // The payload of a kind-8 property; 0 when absent or of another kind.
  int32_t GetIntKind8(int32_t key) const;

 private:
  int32_t GetPayloadOfKind(int32_t key, int32_t kind) const;

  std::map<int32_t, IEventValuePtr> m_Values;
};

using CEventPropertiesPtr = std::shared_ptr<CEventProperties>;

}  // namespace ksshared
