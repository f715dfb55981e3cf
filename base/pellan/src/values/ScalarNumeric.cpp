// Text forms and factories of Bool, Char, Short, Int, Long, Float, Double and EnumInt.
#include <cmath>

#include "Scalar.h"
#include "ScalarUtil.h"
#include "ValueText.h"

namespace qrn {

Bool::~Bool() = default;
// Each getInstance returns a zero of the same type, and each getValue copies the held value.
ConstantSP Bool::getInstance() const { return new Bool(0); }
ConstantSP Bool::getValue() const { return new Bool(val_); }
std::string Bool::toString(char val) { return Util::formatBool(val); }

Char::~Char() = default;
ConstantSP Char::getInstance() const { return new Char(0); }
ConstantSP Char::getValue() const { return new Char(val_); }
std::string Char::toString(char val) { return Util::formatChar(val); }

Short::~Short() = default;
ConstantSP Short::getInstance() const { return new Short(0); }
ConstantSP Short::getValue() const { return new Short(val_); }
std::string Short::toString(short val) { return Util::formatShort(val); }

Int::~Int() = default;
ConstantSP Int::getInstance() const { return new Int(0); }
ConstantSP Int::getValue() const { return new Int(val_); }
std::string Int::toString(int val) { return Util::formatInt(val); }

Long::~Long() = default;
ConstantSP Long::getInstance() const { return new Long(0); }
ConstantSP Long::getValue() const { return new Long(val_); }
std::string Long::toString(long long val) { return Util::formatLong(val); }

Float::~Float() = default;
ConstantSP Float::getInstance() const { return new Float(0); }
ConstantSP Float::getValue() const { return new Float(val_); }
std::string Float::toString(float val) { return Util::formatFloat(val); }

namespace {
// NaN and both infinities become DOUBLE_NULL; every finite value passes through unchanged.
inline double finiteOrNull(double v) { return std::isfinite(v) ? v : DOUBLE_NULL; }
}  // namespace

// Both the constructor and setDouble apply finiteOrNull, so neither path can store a non-finite
// value.
Double::Double(double val) noexcept : AbstractScalar<double>(DT_DOUBLE, FLOATING, finiteOrNull(val)) {}
Double::~Double() = default;
void Double::setDouble(double val) { val_ = finiteOrNull(val); }
ConstantSP Double::getInstance() const { return new Double(0); }
ConstantSP Double::getValue() const { return new Double(val_); }
std::string Double::toString(double val) { return Util::formatDouble(val); }

EnumInt::~EnumInt() = default;
// A non-null enum prints its name. A null prints "00" followed by the INT type symbol.
std::string EnumInt::getScript(Heap*) const {
    if (!isNull()) return name_;
    std::string s = "00";
    s += Util::getDataTypeSymbol(DT_INT);
    return s;
}
// Unlike the other getInstance methods, this one keeps the current name and value rather than
// zero.
ConstantSP EnumInt::getInstance() const { return new EnumInt(name_, val_); }
ConstantSP EnumInt::getValue() const { return new EnumInt(name_, val_); }

}  // namespace qrn
