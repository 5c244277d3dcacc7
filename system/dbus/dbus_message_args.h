#pragma once

// Reading message arguments into values. The writing side is
// ksdbus::Connection::MessageAppendArgument (system/dbus/connection.h).

#include "system/dbus/dbus_variant.h"

#include <dbus/dbus.h>

#include <string>

namespace ksdbus {

// The value at a read iterator (invalid past the last argument). Arrays and
// structs come back as a VariantArray (tag 12), arrays of dictionary entries
// as a VariantMap (tag 14, the first of repeated keys wins), a dictionary
// entry as a DictEntry (tag 13); a bus variant is unwrapped to its content.
// Throws BadVariantCastException for a dictionary whose keys are not
// strings. A received Unix file descriptor ('h') is a new descriptor that
// the caller owns and must close.
Variant ReadVariant(DBusMessageIter* iterator);

// The value of a basic type code as libdbus returned it; invalid, with an
// Error line, for a code that is not basic.
Variant MakeBasicVariant(int typeCode, const DBusBasicValue& value);

// The complete bus signature a value is written with ("i", "as", "(si)",
// "a{sv}", ...). Throws BadVariantCastException when the storage does not fit
// the tag. Empty when the value cannot be written: an invalid value, an empty
// array or struct, an array whose elements differ in signature, a variant
// holding a list, or a non-empty dictionary whose values are not variants.
std::string SignatureOf(const Variant& value);

}  // namespace ksdbus
