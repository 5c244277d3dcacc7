#include "ipc/control_center_records.h"
#include "ipc/ipc_callback_map.h"

#include "base/logging.h"
#include "crypto/encrypt/authenticated_cipher.h"
#include "crypto/encrypt/crypto_key.h"
#include "crypto/encrypt/rsa_cipher.h"
#include "crypto/random/random_source.h"
#include "base/testing/tuple_bytes.h"
#include "base/testing/capturing_log.h"
#include "ipc/devicemanagement_errors.h"
#include "ipc/error_categories.h"

#include <gtest/gtest.h>

#include <boost/uuid/uuid_generators.hpp>

#include <string>
#include <vector>

namespace {

using ksbcommand::BCommand;
using ksclientbase::DeviceManagement::ControlCenterCallbackData;
using ksclientbase::DeviceManagement::DeviceManagerAccountInfo;
using ksconfiguration::IPCCallbackMap;
namespace md = ksproviderapi::ManagedDeviceV1;

struct Call {
  boost::system::error_code error;
  BCommand answer;
};

IPCCallbackMap::ResultCallback Recorder(std::vector<Call>& calls) {
  return [&calls](const boost::system::error_code& error, const BCommand& answer) { calls.push_back({error, answer}); };
}

TEST(IPCCallbackMapTest, IdsStartAtOneAndGrow) {
  IPCCallbackMap map;
  EXPECT_EQ(map.Add({}), 1);
  EXPECT_EQ(map.Add({}), 2);
}

TEST(IPCCallbackMapTest, SendCallbackAnswers) {
  BCommand payload(9, 3);
  payload.SetParamInt(1, 77);

  struct Case {
    const char* name;
    BCommand (*make)(int32_t id, const BCommand& payload);
    boost::system::error_code expected;
    bool expectPayload;
    const wchar_t* log;
  };
  const Case cases[] = {
      {"success with payload",
       [](int32_t id, const BCommand& p) { return ksconfiguration::MakeSendCallbackAnswer(id, {}, p.Serialize()); },
       {}, true, nullptr},
      {"failure code travels with its category",
       [](int32_t id, const BCommand&) {
         return ksconfiguration::MakeSendCallbackAnswer(id, md::make_error_code(md::NoManager), {0, nullptr});
       },
       md::make_error_code(md::NoManager), false, nullptr},
      {"zero value is success despite a category name",
       [](int32_t id, const BCommand&) {
         BCommand c = ksconfiguration::MakeSendCallbackAnswer(id, {}, {0, nullptr});
         c.SetParamBuffer(4, std::string_view("ManagedDevice"));
         return c;
       },
       {}, false, nullptr},
      {"unparsable payload",
       [](int32_t id, const BCommand&) {
         BCommand c = ksconfiguration::MakeSendCallbackAnswer(id, {}, {0, nullptr});
         c.SetParamBuffer(5, std::string_view("\x05\x02\x01"));
         return c;
       },
       md::make_error_code(md::InvalidResponse), false,
       L"IPCCallbackMap::HandleSendCallback(): Could not deserialize innerBcmd"},
      {"unknown category",
       [](int32_t id, const BCommand&) {
         BCommand c = ksconfiguration::MakeSendCallbackAnswer(id, md::make_error_code(md::NoManager), {0, nullptr});
         c.SetParamBuffer(4, std::string_view("NoSuchCategory"));
         return c;
       },
       md::make_error_code(md::InvalidResponse), false,
       L"IPCCallbackMap::HandleSendCallback(): Caught CategoryParseError-Exception."},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksstd::testing::CapturingLog log;
    IPCCallbackMap map;
    std::vector<Call> calls;
    const int32_t id = map.Add(Recorder(calls));

    const BCommand answer = c.make(id, payload);
    map.HandleSendCallback(answer);
    map.HandleSendCallback(answer);  // a second answer finds nothing

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error, c.expected);
    if (c.expectPayload) {
      EXPECT_EQ(calls[0].answer, payload);
    } else {
      EXPECT_TRUE(calls[0].answer.GetParams().empty());
    }
    EXPECT_EQ(map.Size(), 0u);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log, kslogging::Error));
    }
  }
}

TEST(IPCCallbackMapTest, AnswerForUnknownIdIsIgnored) {
  IPCCallbackMap map;
  std::vector<Call> calls;
  const int32_t id = map.Add(Recorder(calls));
  map.HandleSendCallback(ksconfiguration::MakeSendCallbackAnswer(id + 1, {}, {0, nullptr}));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(map.Size(), 1u);
}

TEST(IPCCallbackMapTest, CancelAllFailsEveryCallbackOnceInIdOrder) {
  IPCCallbackMap map;
  std::vector<int32_t> order;
  std::vector<Call> calls;
  int32_t ids[3];
  for (int32_t& id : ids) {
    id = map.Add([&, slot = &id](const boost::system::error_code& error, const BCommand& answer) {
      order.push_back(*slot);
      calls.push_back({error, answer});
    });
  }
  map.CancelAll();
  map.HandleSendCallback(ksconfiguration::MakeSendCallbackAnswer(ids[1], {}, {0, nullptr}));

  EXPECT_EQ(order, (std::vector<int32_t>{ids[0], ids[1], ids[2]}));
  for (const Call& call : calls) {
    EXPECT_EQ(call.error, md::make_error_code(md::IpcNotAvailable));
    EXPECT_EQ(call.error.message(), "IPC not available");
    EXPECT_TRUE(call.answer.GetParams().empty());
  }
}

TEST(IPCCallbackMapTest, CallbackMayAddEntries) {
  IPCCallbackMap map;
  int32_t followUp = 0;
  const int32_t id = map.Add([&](const boost::system::error_code&, const BCommand&) { followUp = map.Add({}); });
  map.HandleSendCallback(id, {}, BCommand());
  EXPECT_EQ(followUp, id + 1);
  EXPECT_EQ(map.Size(), 1u);
}

// ---------------------------------------------------------------------------

ControlCenterCallbackData FullRecord(int64_t senderID) {
  ControlCenterCallbackData data;
  data.senderDeviceID = senderID;
  data.command = std::make_shared<BCommand>(31, 14);
  data.command->SetParamInt(1, 5);
  data.value3 = -3;
  data.value11 = 11;
  data.innerCommand = std::make_shared<BCommand>(4, 9);
  data.identifier = boost::uuids::random_generator()();
  data.senderType = 0x100000;
  data.accountID = 4000000000u;
  data.sessionID = 8;
  data.targetDeviceID = senderID + 1;
  data.value10 = {1, 2, 3, 4};
  return data;
}

TEST(ControlCenterCallbackDataTest, RoundTripKeepsEveryField) {
  for (int64_t senderID : {int64_t{1234}, int64_t{5000000000}}) {
    SCOPED_TRACE(senderID);
    const ControlCenterCallbackData sent = FullRecord(senderID);
    const ksstd::ByteArrayTuple bytes = sent.Serialize();

    BCommand wire;
    ASSERT_TRUE(wire.TryDeserializeAll(bytes));
    EXPECT_EQ(wire.GetCommandType(), 1);
    EXPECT_EQ(wire.GetCommandClass(), 17);
    EXPECT_EQ(wire.FindParam(1)->Length(), senderID < (int64_t{1} << 32) ? 4u : 8u);

    const ControlCenterCallbackData got(bytes);
    EXPECT_EQ(got.senderDeviceID, senderID);
    ASSERT_TRUE(got.command);
    EXPECT_EQ(*got.command, *sent.command);
    EXPECT_EQ(got.value3, -3);
    EXPECT_EQ(got.value11, 11);
    ASSERT_TRUE(got.innerCommand);
    EXPECT_EQ(*got.innerCommand, *sent.innerCommand);
    EXPECT_EQ(got.identifier, sent.identifier);
    EXPECT_EQ(got.senderType, sent.senderType);
    EXPECT_EQ(got.accountID, sent.accountID);
    EXPECT_EQ(got.sessionID, sent.sessionID);
    EXPECT_EQ(got.targetDeviceID, sent.targetDeviceID);
    EXPECT_EQ(got.value10, sent.value10);
  }
}

TEST(ControlCenterCallbackDataTest, AbsentCommandsAndOddSizedValuesReadAsEmpty) {
  BCommand wire(1, 17);
  wire.SetParamCompactInteger(1, 7);
  wire.SetParamBuffer(10, std::string_view("\x01\x02\x03"));
  wire.SetParamBuffer(3, std::string_view("\x01\x02"));

  const ControlCenterCallbackData got(wire.Serialize());
  EXPECT_EQ(got.senderDeviceID, 7);
  EXPECT_FALSE(got.command);
  EXPECT_FALSE(got.innerCommand);
  EXPECT_EQ(got.value3, 0);
  EXPECT_EQ(got.value10, (std::array<uint8_t, 4>{}));
}

TEST(ControlCenterCallbackDataTest, MalformedInputIsRefusedWithoutHalfParsedCommands) {
  ksstd::testing::CapturingLog log;
  const ksstd::ByteArrayTuple bytes = FullRecord(5000000000).Serialize();
  const auto size = ksstd::ByteArrayTupleSize(bytes);

  // Every truncation of a valid record, down to nothing.
  for (unsigned long length = 0; length < size; ++length) {
    SCOPED_TRACE(length);
    ControlCenterCallbackData data;
    EXPECT_FALSE(data.Deserialize(ksstd::ByteArrayTupleFromBuffer(ksstd::ByteArrayTupleData(bytes), length)));
    EXPECT_FALSE(data.command);
    EXPECT_EQ(data.senderDeviceID, 0);
  }
  EXPECT_TRUE(log.Contains(L"ControlCenterImplementationInterface::CallbackData::Deserialize: invalid BCommand",
                           kslogging::Error));

  // An embedded command that does not parse stays empty; what came before it stays.
  BCommand wire(1, 17);
  wire.SetParamCompactInteger(1, 42);
  wire.SetParamBuffer(2, std::string_view("\x01\x05\x01\xff\xff\xff\x7f"));
  ControlCenterCallbackData data;
  EXPECT_FALSE(data.Deserialize(wire.Serialize()));
  EXPECT_EQ(data.senderDeviceID, 42);
  EXPECT_FALSE(data.command);
}

// ---------------------------------------------------------------------------

TEST(DeviceManagerAccountInfoTest, ReadsItsParameters) {
  const boost::uuids::uuid accountUUID = boost::uuids::random_generator()();
  BCommand wire(1, 17);
  wire.SetParamInt(1, 501);
  wire.SetParamInt(2, -2);
  wire.SetParamUUID(3, accountUUID);
  wire.SetParamCompactInteger(6, 5000000000);
  wire.SetParamBuffer(8, std::string_view("eight"));
  wire.SetParamBuffer(9, std::string_view("nine"));

  DeviceManagerAccountInfo info(wire.Serialize());
  EXPECT_EQ(info.GetAccountID(), 501);
  EXPECT_EQ(info.GetSessionID(), -2);
  EXPECT_EQ(info.GetAccountUUID(), accountUUID);
  EXPECT_EQ(info.GetDeviceID(), 5000000000);
  EXPECT_TRUE(ksstd::ByteArrayTupleEqual(info.GetParam8(), ksstd::ByteArrayTupleFromBuffer("eight", 5)));
  EXPECT_TRUE(ksstd::ByteArrayTupleEqual(info.GetParam9(), ksstd::ByteArrayTupleFromBuffer("nine", 4)));
  EXPECT_FALSE(info.GetSignatureKey());
  EXPECT_FALSE(info.GetMdConnection());

  // A copy is independent of the original.
  DeviceManagerAccountInfo copy = info;
  copy.SetDeviceID(12);
  EXPECT_EQ(copy.GetDeviceID(), 12);
  EXPECT_EQ(info.GetDeviceID(), 5000000000);
  EXPECT_EQ(DeviceManagerAccountInfo(copy.Serialize()).GetDeviceID(), 12);
}

TEST(DeviceManagerAccountInfoTest, MalformedBytesGiveAnEmptyAccount) {
  ksstd::testing::CapturingLog log;
  BCommand wire(1, 17);
  wire.SetParamInt(1, 501);
  const ksstd::ByteArrayTuple full = wire.Serialize();
  const ksstd::ByteArrayTuple withTrailing = ksstd::ConcatByteArrayTuples(full, ksstd::ByteArrayTupleFromBuffer("x", 1));

  for (const ksstd::ByteArrayTuple& bytes :
       {ksstd::ByteArrayTupleFromBuffer(ksstd::ByteArrayTupleData(full), ksstd::ByteArrayTupleSize(full) - 1),
        withTrailing}) {
    DeviceManagerAccountInfo info(bytes);
    EXPECT_EQ(info.GetAccountID(), 0);
    EXPECT_EQ(info.GetCommand().GetCommandType(), 1);
    EXPECT_EQ(info.GetCommand().GetCommandClass(), 17);
  }
}

TEST(DeviceManagerAccountInfoTest, KeysThatCannotBeReadAreEmptyAndLogged) {
  ksstd::testing::CapturingLog log;
  ksclientbase::DeviceManagement::SetControlCenterCrypto(nullptr);
  BCommand wire(1, 17);
  wire.SetParamBuffer(5, std::string_view("not a key blob"));
  wire.SetParamBuffer(7, std::string_view("not a mac key"));
  DeviceManagerAccountInfo info(wire.Serialize());

  EXPECT_FALSE(info.GetSignatureKey());
  EXPECT_FALSE(info.GetMdConnection());
  EXPECT_TRUE(log.Contains(L"DeviceManagerAccountInfo::GetSignatureKey: could not deserialize signatureKey",
                           kslogging::Error));
  EXPECT_TRUE(log.Contains(L"DeviceManagerAccountInfo::GetMdConnection: could not deserialize MAC key",
                           kslogging::Error));
}

// The default key operations open what the cryptography layer seals: an
// AES key wrapped with the account's RSA key and a payload under AES-GCM.
TEST(ControlCenterCryptoTest, DefaultOperationsOpenASealedPacket) {
  ksclientbase::DeviceManagement::SetControlCenterCrypto(nullptr);
  auto crypto = ksclientbase::DeviceManagement::GetControlCenterCrypto();
  ASSERT_TRUE(crypto);

  ksrandom::RandomSource random;
  auto accountKey = std::make_shared<ksencrypt::CryptoKeyRSA>(true, random, 1024);
  auto imported = crypto->ImportRSAKey(accountKey->Export());
  ASSERT_TRUE(imported);

  std::vector<unsigned char> aesBytes(32);
  for (std::size_t i = 0; i < aesBytes.size(); ++i) {
    aesBytes[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  const ksstd::ByteArrayTuple aesKeyBytes = ksstd::ByteArrayTupleFromBuffer(aesBytes.data(), aesBytes.size());
  ksencrypt::CipherRSA rsa(accountKey);
  const ksstd::ByteArrayTuple wrappedKey = rsa.Encrypt(aesKeyBytes, random);
  ksencrypt::CipherAESGCM gcm(std::make_shared<ksencrypt::CryptoKeyAES>(false, aesKeyBytes));
  BCommand inner(31, 14);
  inner.SetParamInt(1, 77);
  const ksstd::ByteArrayTuple sealed = gcm.Encrypt(inner.Serialize(), random);

  const ksstd::ByteArrayTuple opened = crypto->DecryptPacket(imported, wrappedKey, sealed);
  EXPECT_EQ(ksstd::testing::ToBytes(opened), ksstd::testing::ToBytes(inner.Serialize()));

  // A payload sealed under another key must not open.
  std::vector<unsigned char> otherBytes(32, 0x5A);
  ksencrypt::CipherAESGCM other(std::make_shared<ksencrypt::CryptoKeyAES>(
      false, ksstd::ByteArrayTupleFromBuffer(otherBytes.data(), otherBytes.size())));
  EXPECT_ANY_THROW(crypto->DecryptPacket(imported, wrappedKey, other.Encrypt(inner.Serialize(), random)));
}

}  // namespace
