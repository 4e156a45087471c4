/*
 * Maps the type held in a boost::any to a property-list kind and converts numbers between their
 * held types and one wide form. Callers establish the kind with writableKind first: integerValue
 * and realValue end in an any_cast that throws boost::bad_any_cast for a type outside their kind.
 */
#include "as/vantor/server/plist/plist_value.h"

#include <typeinfo>

#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"

namespace Plist {

Kind writableKind(const boost::any& value) {
    // Types must match exactly, without conversion: an unsigned int or a const char* gives None,
    // as does an empty any.
    const std::type_info& t = value.type();
    if (t == typeid(int) || t == typeid(long long) || t == typeid(long) || t == typeid(short) ||
        t == typeid(unsigned long long))
        return Kind::Integer;
    if (t == typeid(Dictionary)) return Kind::Dictionary;
    if (t == typeid(std::string)) return Kind::String;
    if (t == typeid(Array)) return Kind::Array;
    if (t == typeid(Data)) return Kind::Data;
    if (t == typeid(double) || t == typeid(float)) return Kind::Real;
    if (t == typeid(Date)) return Kind::Date;
    if (t == typeid(bool)) return Kind::Boolean;
    return Kind::None;
}

std::string IntegerValue::text() const {
    // The flag decides how equal bits read: all 64 set print as 18446744073709551615 when
    // unsigned, else as -1.
    return isUnsigned ? std::to_string(bits) : std::to_string(static_cast<long long>(bits));
}

IntegerValue integerValue(const boost::any& value) {
    const std::type_info& t = value.type();
    if (t == typeid(unsigned long long)) return {boost::any_cast<unsigned long long>(value), true};
    long long v = 0;
    if (t == typeid(int)) v = boost::any_cast<int>(value);
    else if (t == typeid(long)) v = boost::any_cast<long>(value);
    else if (t == typeid(short)) v = boost::any_cast<short>(value);
    else v = boost::any_cast<long long>(value);
    // v was sign-extended on assignment, so a short of -1 becomes 64 set bits.
    return {static_cast<uint64_t>(v), false};
}

boost::any makeInteger(IntegerValue value) {
    if (value.fitsSigned()) return static_cast<long long>(value.bits);
    return static_cast<unsigned long long>(value.bits);
}

double realValue(const boost::any& value) {
    if (value.type() == typeid(float)) return boost::any_cast<float>(value);
    return boost::any_cast<double>(value);
}

void throwCantSerialize(const boost::any& value) {
    throw Error(std::string("Plist Error: Can't serialize type ") + value.type().name(),
                kCantSerialize);
}

}  // namespace Plist
