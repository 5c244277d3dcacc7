#include "system/services/sender_error.h"

#include <gtest/gtest.h>

#include <memory>

namespace ksaccount {
namespace {

TEST(SenderErrorTest, CodeComesBeforeKind) {
  const SenderError refused(0, SenderError::kKindAnswerRefused);
  EXPECT_EQ(refused.Code, 0);
  EXPECT_EQ(refused.Kind, 5);
  EXPECT_TRUE(refused.Message.empty());

  const SenderError peer(7, SenderError::kKindPeerError, L"buddy not found");
  EXPECT_EQ(peer.Code, 7);
  EXPECT_EQ(peer.Kind, 2);
  EXPECT_EQ(peer.Message, L"buddy not found");
}

TEST(SenderErrorTest, OwnsItsTextAndCopiesAreIndependent) {
  auto text = std::make_unique<std::wstring>(L"quota exceeded");
  SenderError original(7, 2, *text);
  text->assign(L"changed");
  text.reset();

  SenderError copy(original);
  original.Message = L"other";
  EXPECT_EQ(copy.Message, L"quota exceeded");
  EXPECT_EQ(copy.Code, 7);
  EXPECT_EQ(copy.Kind, 2);
}

}  // namespace
}  // namespace ksaccount
