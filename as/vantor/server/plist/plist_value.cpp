#include "as/vantor/server/plist/plist_value.h"

#include <typeinfo>

#include "as/vantor/server/plist/plist_date.h"
#include "as/vantor/server/plist/plist_error.h"

namespace Plist {

Kind writableKind(const boost::any& value) {
    const std::type_info& t = value.type();
    if (t == typeid(int) || t == typeid(long long) || t == typeid(long) || t == typeid(short))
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

long long integerValue(const boost::any& value) {
    const std::type_info& t = value.type();
    if (t == typeid(int)) return boost::any_cast<int>(value);
    if (t == typeid(long)) return boost::any_cast<long>(value);
    if (t == typeid(short)) return boost::any_cast<short>(value);
    return boost::any_cast<long long>(value);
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
