// Values, their encodings in a real libdbus message (written with
// MessageAppendArgument, read back with ReadVariant, no bus needed) and the
// exception texts.

#include "system/dbus/connection.h"
#include "system/dbus/dbus_exceptions.h"
#include "system/dbus/dbus_message_args.h"
#include "system/dbus/dbus_variant.h"
#include "system/dbus/dbus_vtable.h"

#include "base/logging.h"
#include "base/testing/capturing_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <typeinfo>

namespace ksdbus {
namespace {

using ksstd::testing::CapturingLog;

const DBusVTable& VT() { return DBusVTable::Instance(); }

// A method-call message to hold arguments; it is never sent.
class ScratchMessage {
 public:
  ScratchMessage() : m_Message(VT().dbus_message_new_method_call(nullptr, "/", nullptr, "M")) {}
  ~ScratchMessage() { VT().dbus_message_unref(m_Message); }
  ScratchMessage(const ScratchMessage&) = delete;
  ScratchMessage& operator=(const ScratchMessage&) = delete;

  bool Append(const Variant& value) {
    if (!m_Appending) {
      VT().dbus_message_iter_init_append(m_Message, &m_Append);
      m_Appending = true;
    }
    return Connection::MessageAppendArgument(&m_Append, value);
  }
  // Positions a read iterator on the first argument.
  DBusMessageIter* Read() {
    VT().dbus_message_iter_init(m_Message, &m_Read);
    return &m_Read;
  }
  std::string FirstSignature() {
    char* raw = VT().dbus_message_iter_get_signature(Read());
    std::string signature = raw != nullptr ? raw : "";
    VT().dbus_free(raw);
    return signature;
  }

 private:
  DBusMessage* m_Message;
  DBusMessageIter m_Append{};
  DBusMessageIter m_Read{};
  bool m_Appending = false;
};

Variant Tagged(Variant value, uint32_t tag) { return Variant(std::move(value), tag); }
Variant InVariant(Variant value) { return Tagged(std::move(value), kTagVariant); }
Variant Struct(VariantArray elements) { return Tagged(Variant(std::move(elements)), kTagStruct); }
Variant Array(VariantArray elements) { return Tagged(Variant(std::move(elements)), kTagArray); }
Variant Dictionary(VariantMap entries) { return Tagged(Variant(std::move(entries)), kTagDictionary); }
Variant Entry(const std::string& key, Variant value) {
  return Tagged(Variant(DictEntry(key, std::move(value))), kTagDictEntry);
}

class DBusVariantTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(IsDBusAvailable()) << "libdbus-1.so.3 is installed by scripts/setup"; }
};

TEST_F(DBusVariantTest, StorageGivesTheDefaultTagAndCastsLookOnlyAtStorage) {
  EXPECT_EQ(Variant(true).GetTypeTag(), kTagBoolean);
  EXPECT_EQ(Variant("x").GetTypeTag(), kTagString);
  EXPECT_EQ(Variant(VariantArray{}).GetTypeTag(), 12u);
  EXPECT_EQ(Variant(DictEntry("k", Variant(1))).GetTypeTag(), 13u);
  EXPECT_EQ(Variant(VariantMap{}).GetTypeTag(), 14u);
  EXPECT_FALSE(Variant().IsValid());
  EXPECT_EQ(Variant().GetTypeTag(), kTagInvalid);

  // A file descriptor is an int32 under another tag.
  EXPECT_EQ(VariantCast<int32_t>(Tagged(Variant(int32_t{7}), kTagUnixFd)), 7);
  EXPECT_THROW(VariantCast<uint32_t>(Variant(int32_t{7})), BadVariantCastException);
}

TEST_F(DBusVariantTest, TypeCodeTablesAgree) {
  for (uint32_t tag = 0; tag < kTagInvalid; ++tag) {
    const char code = TypeTagToCode(tag);
    // Arrays and dictionaries share 'a', which reads as an array; 'e' reads
    // as a dictionary.
    const uint32_t expected = tag == kTagDictionary ? uint32_t{kTagArray} : tag == kTagDictEntry ? uint32_t{kTagDictionary} : tag;
    EXPECT_EQ(TypeCodeToTag(code), expected) << "tag " << tag;
  }
  EXPECT_EQ(TypeTagToCode(kTagInvalid), '\0');
  EXPECT_EQ(TypeCodeToTag('z'), uint32_t{kTagInvalid});
  EXPECT_EQ(TypeTagToSignature(kTagStruct), "r");
  EXPECT_EQ(TypeTagToSignature(kTagDictEntry), "e");
  EXPECT_EQ(TypeTagToSignature(kTagDictionary), "");
  EXPECT_EQ(TypeTagToSignature(kTagInvalid), "");
}

TEST_F(DBusVariantTest, ExceptionTexts) {
  try {
    VariantCast<uint32_t>(Variant("text"));
    FAIL() << "no exception";
  } catch (const DBusException& e) {
    EXPECT_EQ(std::string(e.what()), std::string("DBus: Error in casting variant from s to ") + typeid(uint32_t).name());
  }

  ::DBusError empty;
  VT().dbus_error_init(&empty);
  EXPECT_STREQ(MethodCallError("a.b.C", "/p", &empty).what(), "DBus: '' () when calling 'a.b.C' on '/p'");

  // The record is consumed: a later libdbus call may use it again.
  ::DBusError record;
  VT().dbus_error_init(&record);
  VT().dbus_set_error(&record, "org.example.Error.Failed", "%s", "went wrong");
  const MethodCallError error("org.example.I.M", "/obj", &record);
  EXPECT_STREQ(error.what(), "DBus: 'org.example.Error.Failed' (went wrong) when calling 'org.example.I.M' on '/obj'");
  EXPECT_EQ(error.GetName(), "org.example.Error.Failed");
  EXPECT_FALSE(VT().dbus_error_is_set(&record));
}

struct RoundTripCase {
  const char* name;
  Variant written;
  std::string signature;
  Variant read;
};

class DBusRoundTripTest : public DBusVariantTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(DBusRoundTripTest, ReadsBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  ScratchMessage message;
  ASSERT_TRUE(message.Append(c.written));
  EXPECT_EQ(message.FirstSignature(), c.signature);
  const Variant read = ReadVariant(message.Read());
  EXPECT_EQ(read, c.read) << read.ToDebugString() << " != " << c.read.ToDebugString();
}

INSTANTIATE_TEST_SUITE_P(
    AllTags, DBusRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Bool", Variant(true), "b", Variant(true)},
        RoundTripCase{"Byte", Variant(uint8_t{200}), "y", Variant(uint8_t{200})},
        RoundTripCase{"Int16", Variant(int16_t{-2}), "n", Variant(int16_t{-2})},
        RoundTripCase{"UInt16", Variant(uint16_t{65535}), "q", Variant(uint16_t{65535})},
        RoundTripCase{"Int32", Variant(int32_t{-70000}), "i", Variant(int32_t{-70000})},
        RoundTripCase{"UInt32", Variant(uint32_t{4000000000u}), "u", Variant(uint32_t{4000000000u})},
        RoundTripCase{"Int64", Variant(int64_t{-5000000000}), "x", Variant(int64_t{-5000000000})},
        RoundTripCase{"UInt64", Variant(uint64_t{18000000000000000000u}), "t",
                      Variant(uint64_t{18000000000000000000u})},
        RoundTripCase{"Double", Variant(2.5), "d", Variant(2.5)},
        RoundTripCase{"String", Variant("gr\xC3\xBC\xC3\x9F"), "s", Variant("gr\xC3\xBC\xC3\x9F")},
        RoundTripCase{"EmptyString", Variant(""), "s", Variant("")},
        RoundTripCase{"ObjectPath", Variant(ObjectPath("/org/x")), "o", Variant(ObjectPath("/org/x"))},
        RoundTripCase{"Signature", Variant(Signature("a{sv}")), "g", Variant(Signature("a{sv}"))},
        // The variant layer disappears on reading.
        RoundTripCase{"VariantOfString", InVariant(Variant("in")), "v", Variant("in")},
        RoundTripCase{"VariantOfUInt32", InVariant(Variant(uint32_t{9})), "v", Variant(uint32_t{9})},
        RoundTripCase{"Struct", Struct({Variant(int32_t{1}), Variant("x")}), "(is)",
                      Variant(VariantArray{Variant(int32_t{1}), Variant("x")})},
        RoundTripCase{"Array", Array({Variant("a"), Variant("b")}), "as",
                      Variant(VariantArray{Variant("a"), Variant("b")})},
        RoundTripCase{"ArrayOfStructs",
                      Array({Struct({Variant("a"), Variant(uint32_t{1})}), Struct({Variant("b"), Variant(uint32_t{2})})}),
                      "a(su)",
                      Variant(VariantArray{Variant(VariantArray{Variant("a"), Variant(uint32_t{1})}),
                                           Variant(VariantArray{Variant("b"), Variant(uint32_t{2})})})},
        RoundTripCase{"ArrayOfArrays", Array({Array({Variant(true)}), Array({Variant(false), Variant(true)})}),
                      "aab",
                      Variant(VariantArray{Variant(VariantArray{Variant(true)}),
                                           Variant(VariantArray{Variant(false), Variant(true)})})},
        RoundTripCase{"ArrayOfVariants", Array({InVariant(Variant(int32_t{1})), InVariant(Variant("two"))}), "av",
                      Variant(VariantArray{Variant(int32_t{1}), Variant("two")})},
        RoundTripCase{"Dictionary",
                      Dictionary({{"b", InVariant(Variant(int32_t{2}))}, {"a", InVariant(Variant("one"))}}), "a{sv}",
                      Variant(VariantMap{{"a", Variant("one")}, {"b", Variant(int32_t{2})}})},
        RoundTripCase{"EmptyDictionary", Dictionary({}), "a{ss}", Variant(VariantMap{})},
        // An array of dictionary entries is a dictionary; the first of
        // repeated keys wins.
        RoundTripCase{"RepeatedKey",
                      Array({Entry("k", InVariant(Variant(int32_t{1}))), Entry("k", InVariant(Variant(int32_t{2})))}),
                      "a{sv}", Variant(VariantMap{{"k", Variant(int32_t{1})}})},
        RoundTripCase{"StructWithDictionary",
                      Struct({Variant("name"), Dictionary({{"x", InVariant(Variant(1.5))}})}), "(sa{sv})",
                      Variant(VariantArray{Variant("name"), Variant(VariantMap{{"x", Variant(1.5)}})})}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

TEST_F(DBusVariantTest, BooleanTravelsAsThe32BitNumberOne) {
  ScratchMessage message;
  ASSERT_TRUE(message.Append(Variant(true)));
  dbus_bool_t raw = 0;
  VT().dbus_message_iter_get_basic(message.Read(), &raw);
  EXPECT_EQ(raw, 1u);
}

TEST_F(DBusVariantTest, UnixFdTravelsAsANewDescriptorOfTheSameFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ScratchMessage message;
  ASSERT_TRUE(message.Append(Tagged(Variant(int32_t{fds[0]}), kTagUnixFd)));
  EXPECT_EQ(message.FirstSignature(), "h");
  const Variant read = ReadVariant(message.Read());
  ASSERT_EQ(read.GetTypeTag(), kTagUnixFd);
  const int received = VariantCast<int32_t>(read);
  EXPECT_NE(received, fds[0]);
  struct stat original {};
  struct stat copy {};
  ASSERT_EQ(::fstat(fds[0], &original), 0);
  ASSERT_EQ(::fstat(received, &copy), 0);
  EXPECT_EQ(original.st_ino, copy.st_ino);
  ::close(received);
  ::close(fds[0]);
  ::close(fds[1]);
}

struct RefusalCase {
  const char* name;
  Variant value;
  std::wstring errorLine;
};

class DBusRefusalTest : public DBusVariantTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each of these would have libdbus abort the process, recurse without end or
// cut data short; the writer refuses them with an Error line instead.
TEST_P(DBusRefusalTest, IsRefusedWithAnErrorLine) {
  const RefusalCase& c = GetParam();
  CapturingLog log;
  ScratchMessage message;
  EXPECT_FALSE(message.Append(c.value));
  EXPECT_TRUE(log.Contains(c.errorLine, kslogging::Error)) << "expected: " << std::string(c.errorLine.begin(), c.errorLine.end());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DBusRefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyArray", Array({}), L"Got an empty array."},
        RefusalCase{"MixedArray", Array({Variant(int32_t{1}), Variant("x")}),
                    L"All elements of an Array need to be of the same type."},
        // Elements of one tag but different shapes would fail libdbus's own
        // type check, which aborts.
        RefusalCase{"MixedStructs", Array({Struct({Variant(int32_t{1})}), Struct({Variant("x")})}),
                    L"All elements of an Array need to be of the same type."},
        RefusalCase{"ListAsVariant", Variant(VariantArray{Variant(int32_t{1})}),
                    L"A list cannot be written as a variant."},
        RefusalCase{"NestedListAsVariant", Struct({Variant(VariantArray{})}),
                    L"A list cannot be written as a variant."},
        RefusalCase{"Invalid", Variant(), L"ksdbus::ConnectionError: Received a (18)"},
        RefusalCase{"EmptyStruct", Struct({}), L"Got an empty struct."},
        RefusalCase{"DictionaryOfPlainValues", Dictionary({{"k", Variant(int32_t{1})}}),
                    L"The values of a dictionary need to be variants."},
        RefusalCase{"NotUtf8", Variant(std::string("\xFF\xFE")), L"Invalid text for type s."},
        RefusalCase{"EmbeddedNul", Variant(std::string("a\0b", 3)), L"Invalid text for type s."},
        RefusalCase{"BadObjectPath", Variant(ObjectPath("no/slash")), L"Invalid text for type o."},
        RefusalCase{"BadSignature", Variant(Signature("a{")), L"Invalid text for type g."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(DBusVariantTest, DictionaryEntryOutsideAnArrayIsRefused) {
  CapturingLog log;
  ScratchMessage message;
  EXPECT_FALSE(message.Append(Entry("k", Variant("v"))));
  EXPECT_TRUE(log.Contains(L"Invalid signature {ss}."));
}

TEST_F(DBusVariantTest, StorageThatDoesNotFitTheTagThrows) {
  ScratchMessage message;
  // What the reader returns for a dictionary and an entry carries the default
  // tag of its storage; written back unchanged it does not fit.
  EXPECT_THROW(message.Append(Variant(VariantMap{{"k", InVariant(Variant(1))}})), BadVariantCastException);
  EXPECT_THROW(message.Append(Variant(DictEntry("k", Variant(1)))), BadVariantCastException);
  EXPECT_THROW(message.Append(Tagged(Variant(int32_t{1}), kTagString)), BadVariantCastException);
  EXPECT_THROW(message.Append(Tagged(Variant("x"), kTagArray)), BadVariantCastException);
}

TEST_F(DBusVariantTest, DictionaryWithNonStringKeysIsACastError) {
  // Written with libdbus directly: the writer only makes string keys.
  DBusMessage* message = VT().dbus_message_new_method_call(nullptr, "/", nullptr, "M");
  DBusMessageIter append;
  DBusMessageIter array;
  DBusMessageIter entry;
  VT().dbus_message_iter_init_append(message, &append);
  ASSERT_TRUE(VT().dbus_message_iter_open_container(&append, DBUS_TYPE_ARRAY, "{us}", &array));
  ASSERT_TRUE(VT().dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry));
  const dbus_uint32_t key = 1;
  const char* text = "one";
  ASSERT_TRUE(VT().dbus_message_iter_append_basic(&entry, DBUS_TYPE_UINT32, &key));
  ASSERT_TRUE(VT().dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &text));
  ASSERT_TRUE(VT().dbus_message_iter_close_container(&array, &entry));
  ASSERT_TRUE(VT().dbus_message_iter_close_container(&append, &array));

  DBusMessageIter read;
  VT().dbus_message_iter_init(message, &read);
  EXPECT_THROW(ReadVariant(&read), BadVariantCastException);
  VT().dbus_message_unref(message);
}

}  // namespace
}  // namespace ksdbus
