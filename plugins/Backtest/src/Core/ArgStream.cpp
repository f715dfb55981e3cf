/*
 * Reads a plugin function's positional arguments in order, each `>>` consuming one field of the
 * given layout and, normally, one argument. Every value is checked against its field's form and
 * its type or category before it is stored. limits.first is the count of required reads and
 * limits.second the most reads made. Optional arguments may be missing or void, and reads past the
 * cap are ignored. A read that yields nothing leaves the target untouched, so callers set defaults
 * beforehand.
 */
#include "ArgStream.h"

#include "Constant.h"
#include "Exceptions.h"
#include "PluginTypeUtils.h"
#include "ScalarUtil.h"
#include "PluginBasics.h"

namespace qrn {

using BacktestPlugin::PREFIX;

IArgStream::IArgStream(const std::vector<ConstantSP>& args, const std::vector<ArgField>& fields,
                       std::pair<int, int> limits)
    : args(args), fields(fields), limits(limits) {}

// count counts read attempts, including skipped ones. With limits {1,4} and args [engine, "A"],
// reads 1 and 2 return values, reads 3 and 4 return null because nothing is left, and read 5
// returns null because it is over the cap.
ConstantSP IArgStream::next() {
    int n = ++count;
    if (n > limits.second) return ConstantSP();
    bool left = argCursor < args.size();
    // A void argument in a required position is not skipped; it goes on to check and is refused
    // unless its field's type matches.
    if (n <= limits.first) {
        if (!left) throw RuntimeException(PREFIX + "Failed to read argument " + fields.at(fieldCursor).name + ".");
    } else {
        if (!left) {
            // Only the field cursor moves when an optional argument is missing, so later reads
            // also find nothing.
            ++fieldCursor;
            return ConstantSP();
        }
        if (args[argCursor]->getType() == DT_VOID) {
            ++argCursor;
            ++fieldCursor;
            return ConstantSP();
        }
    }
    const ConstantSP& arg = args[argCursor];
    check(arg, fields.at(fieldCursor));
    ++fieldCursor;
    ++argCursor;
    return arg;
}

// The form must match exactly. For fields without a category, the type must match exactly, except
// that a DT_LONG value is accepted for a DT_RESOURCE field.
void IArgStream::check(const ConstantSP& arg, const ArgField& field) const {
    if (arg->getForm() != field.form)
        throw RuntimeException(PREFIX + "Invalid data form of argument " + field.name + ", should be " +
                               Util::getDataFormString(field.form) + ".");
    if (field.category == NOTHING) {
        DATA_TYPE type = arg->getType();
        if (type != field.type && !(type == DT_LONG && field.type == DT_RESOURCE))
            throw RuntimeException(PREFIX + "Invalid data type of argument " + field.name + ", should be " +
                                   Util::getDataTypeString(field.type) + ".");
        return;
    }
    bool ok;
    // An any-vector passes only if every element is a scalar of the field's category, so an empty
    // one passes.
    if (arg->getType() == DT_ANY && arg->isVector() && field.form == DF_VECTOR) {
        ok = true;
        for (int i = 0; ok && i < arg->size(); ++i) {
            ConstantSP item = arg->get(i);
            ok = item->isScalar() && Util::getCategory(item->getType()) == field.category;
        }
    } else {
        ok = Util::getCategory(arg->getType()) == field.category;
    }
    if (!ok)
        throw RuntimeException(PREFIX + "Invalid data category of arg " + field.name + ", should be " +
                               getCategoryString(field.category) + " type.");
}

// In this and the following scalar readers, a null from next leaves the target at its prior value.
IArgStream& IArgStream::operator>>(long long& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = arg->getLong();
    return *this;
}

IArgStream& IArgStream::operator>>(long& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = arg->getLong();
    return *this;
}

IArgStream& IArgStream::operator>>(int& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = arg->getInt();
    return *this;
}

IArgStream& IArgStream::operator>>(bool& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = arg->getBool() != 0;
    return *this;
}

IArgStream& IArgStream::operator>>(double& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = arg->getDouble();
    return *this;
}

IArgStream& IArgStream::operator>>(std::string& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = arg->getString();
    return *this;
}

// The target is cleared only when an argument was read. A value that is not a vector, pair or
// matrix leaves it empty.
IArgStream& IArgStream::operator>>(std::vector<long>& target) {
    ConstantSP arg = next();
    if (arg.isNull()) return *this;
    target.clear();
    if (arg->isVector() || arg->isPair() || arg->isMatrix())
        for (int i = 0; i < arg->size(); ++i) target.push_back(arg->getLong(i));
    return *this;
}

// The value is read at decimal128::SCALE digits.
IArgStream& IArgStream::operator>>(decimal128& target) {
    if (ConstantSP arg = next(); !arg.isNull()) target = decimal128(arg->getDecimal128(decimal128::SCALE));
    return *this;
}

}  // namespace qrn
