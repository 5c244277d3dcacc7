#include "settings/shared/event_properties.h"

#include <gtest/gtest.h>

#include <memory>

namespace ksshared {
namespace {

// A kind-8 value as the chat components make it.
class Kind8Value : public IEventValue {
 public:
  explicit Kind8Value(int32_t value) : IEventValue(EventValueKindInt32Payload), m_Value(value) {}
  int32_t GetInt32Payload() const override { return m_Value; }

 private:
  int32_t m_Value;
};

TEST(EventPropertiesTest, ReadersAnswerOnlyForTheirKind) {
  CEventProperties properties;
  EXPECT_TRUE(properties.SetInt(1000, 7));
  EXPECT_TRUE(properties.SetInt64(1001, 5));
  EXPECT_TRUE(properties.Set(1042, std::make_shared<Kind8Value>(9)));
  EXPECT_TRUE(properties.SetInt(-3, -12));

  struct Case {
    int32_t key;
    bool present;
    int32_t kind;
    int32_t asInt;
    int32_t asKind8;
  };
  const Case cases[] = {
      {1000, true, 2, 7, 0},
      {1001, true, 3, 0, 0},  // a 64-bit value is not an int
      {1042, true, 8, 0, 9},
      {-3, true, 2, -12, 0},
      {1043, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    IEventValuePtr value = properties.Get(c.key);
    ASSERT_EQ(value != nullptr, c.present);
    if (value) {
      EXPECT_EQ(value->GetKind(), c.kind);
    }
    EXPECT_EQ(properties.GetInt(c.key), c.asInt);
    EXPECT_EQ(properties.GetIntKind8(c.key), c.asKind8);
  }

  auto wide = std::dynamic_pointer_cast<CEventValueInt64>(properties.Get(1001));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->GetValue(), 5);
}

TEST(EventPropertiesTest, SetReplacesAndReleasesThePreviousValue) {
  CEventProperties properties;
  auto first = std::make_shared<CEventValueInt>(1);
  std::weak_ptr<CEventValueInt> watch = first;
  EXPECT_TRUE(properties.Set(1000, std::move(first)));
  EXPECT_TRUE(properties.SetInt64(1000, 1ll << 40));

  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(properties.GetInt(1000), 0);
  auto current = std::dynamic_pointer_cast<CEventValueInt64>(properties.Get(1000));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->GetValue(), 1ll << 40);
}

TEST(EventPropertiesTest, ValuesLiveAsLongAsTheirLastHolder) {
  std::weak_ptr<IEventValue> watch;
  IEventValuePtr kept;
  {
    auto properties = std::make_shared<CEventProperties>();
    properties->SetInt(1, 1);
    properties->SetInt(2, 2);
    watch = properties->Get(1);
    kept = properties->Get(2);
  }
  EXPECT_TRUE(watch.expired());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetInt32Payload(), 2);
}

}  // namespace
}  // namespace ksshared
