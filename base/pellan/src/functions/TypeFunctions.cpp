// Type inspection and conversion: type, typestr, form, cast and the
// constructors named after each type.
#include "ContainerUtil.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"

namespace qrn::builtin {

namespace {

ConstantSP typeFn(Heap*, Args& a) { return intScalar(a[0]->getType()); }
ConstantSP formFn(Heap*, Args& a) { return intScalar(a[0]->getForm()); }

// typestr: the type name for a scalar, "<TYPE> <FORM>" for other forms ("INT VECTOR", "TABLE").
ConstantSP typestrFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    DATA_FORM f = x->getForm();
    if (f == DF_SCALAR) return new String(Util::getDataTypeString(x->getType()));
    if (f == DF_TABLE || f == DF_DICTIONARY || f == DF_SET) return new String(Util::getDataFormString(f));
    return new String(Util::getDataTypeString(x->getType()) + " " + Util::getDataFormString(f));
}

// cast(x, type): type as a code (decimals packed with their scale) or a name.
ConstantSP castFn(Heap* heap, Args& a) {
    const ConstantSP& t = a[1];
    int code;
    if (isText(t)) {
        DATA_TYPE d = Util::getDataType(t->getString());
        if (d == DT_VOID) fail("cast", "Unknown data type " + t->getString());
        code = d;
    } else {
        if (!t->isScalar() || t->getCategory() != INTEGRAL) fail("cast", "The target must be a data type");
        code = t->getInt();
    }
    return OperatorImp::cast(heap, a[0], new Int(code));
}

template <DATA_TYPE T>
ConstantSP to(Heap* heap, Args& a) { return OperatorImp::cast(heap, a[0], new Int(T)); }

template <DATA_TYPE T>
ConstantSP toDecimal(Heap* heap, Args& a) {
    long long scale = requireInteger(a[1], "decimal", "scale");
    if (scale < 0 || scale > 38) fail("decimal", "The scale is out of range");
    return OperatorImp::cast(heap, a[0], new Int(Util::packDecimalType(T, static_cast<int>(scale))));
}

ConstantSP isVoidFn(Heap*, Args& a) { return boolScalar(a[0]->getType() == DT_VOID); }
ConstantSP isNothingFn(Heap*, Args& a) { return boolScalar(a[0]->isNothing()); }

}  // namespace

const Family typeFunctions{{
    {"type", &typeFn, 1, 1, Kind::Scalar},
    {"typestr", &typestrFn, 1, 1, Kind::Scalar},
    {"form", &formFn, 1, 1, Kind::Scalar},
    {"cast", &castFn, 2, 2, Kind::Scalar},
    {"bool", &to<DT_BOOL>, 1, 1, Kind::Scalar},
    {"char", &to<DT_CHAR>, 1, 1, Kind::Scalar},
    {"short", &to<DT_SHORT>, 1, 1, Kind::Scalar},
    {"int", &to<DT_INT>, 1, 1, Kind::Scalar},
    {"long", &to<DT_LONG>, 1, 1, Kind::Scalar},
    {"float", &to<DT_FLOAT>, 1, 1, Kind::Scalar},
    {"double", &to<DT_DOUBLE>, 1, 1, Kind::Scalar},
    {"blob", &to<DT_BLOB>, 1, 1, Kind::Scalar},
    {"uuid", &to<DT_UUID>, 1, 1, Kind::Scalar},
    {"ipaddr", &to<DT_IPADDR>, 1, 1, Kind::Scalar},
    {"int128", &to<DT_INT128>, 1, 1, Kind::Scalar},
    {"decimal32", &toDecimal<DT_DECIMAL32>, 2, 2, Kind::Scalar},
    {"decimal64", &toDecimal<DT_DECIMAL64>, 2, 2, Kind::Scalar},
    {"decimal128", &toDecimal<DT_DECIMAL128>, 2, 2, Kind::Scalar},
    {"isVoid", &isVoidFn, 1, 1, Kind::Scalar},
    {"isNothing", &isNothingFn, 1, 1, Kind::Scalar},
}};

}  // namespace qrn::builtin
