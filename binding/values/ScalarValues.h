// One Python class per engine scalar type. Each holds nothing but the engine
// scalar; the classes differ in their type, text forms and Python value.
// NULL_VALUE of each class (and Void's three singletons) are built when the
// module is loaded and live until the process ends.
#pragma once

#include "values/PellanConstant.h"

namespace vudore_vadezizi {

class PellanVoid : public PellanScalar {
public:
    using PellanScalar::PellanScalar;
    // Holds the host's null placeholder when isNull, its default placeholder
    // when isDefault, else its void placeholder.
    PellanVoid(bool isNull, bool isDefault);

    static PellanVoid VOID_VALUE;
    static PellanVoid NULL_VALUE;
    static PellanVoid DFLT_VALUE;

    bool isNull() const override;
    py::object getDataType() const override;
    std::string OperatorStr() const override;   // "NULL", without reading the value
    std::string OperatorRepr() const override;  // ""
    py::object toPython() const override;       // None
    bool isNothing() const;
    bool isDefault() const;
};

// A scalar class with a fixed type code and the common "Name(" + text + ")" repr.
#define PELLAN_SCALAR_CLASS(Name, EXTRA)                      \
    class Pellan##Name : public PellanScalar {                \
    public:                                                   \
        using PellanScalar::PellanScalar;                     \
        static Pellan##Name NULL_VALUE;                       \
        py::object getDataType() const override;              \
        std::string OperatorStr() const override;             \
        std::string OperatorRepr() const override;            \
        py::object toPython() const override;                 \
        EXTRA                                                 \
    };

#define PELLAN_INT_FACE py::object OperatorInt() const override;
#define PELLAN_BOOL_FACE py::object OperatorInt() const override; py::object OperatorBool() const override;
#define PELLAN_NO_EXTRA
// The str to_python made last, handed out again while the text is the same (a dictionary's key
// wrappers are found again step after step, and read again).
#define PELLAN_TEXT_FACE mutable KeptObject text_;

PELLAN_SCALAR_CLASS(Bool, PELLAN_BOOL_FACE)
PELLAN_SCALAR_CLASS(Char, PELLAN_INT_FACE)
PELLAN_SCALAR_CLASS(Short, PELLAN_INT_FACE)
PELLAN_SCALAR_CLASS(Int, PELLAN_INT_FACE)
PELLAN_SCALAR_CLASS(Long, PELLAN_INT_FACE)
PELLAN_SCALAR_CLASS(Float, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Double, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(String, PELLAN_TEXT_FACE)
PELLAN_SCALAR_CLASS(Blob, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Date, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Month, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Time, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Minute, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Second, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(DateTime, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Timestamp, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(NanoTime, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(NanoTimestamp, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(DateHour, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Uuid, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Int128, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Ipaddr, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Duration, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Decimal32, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Decimal64, PELLAN_NO_EXTRA)
PELLAN_SCALAR_CLASS(Decimal128, PELLAN_NO_EXTRA)

#undef PELLAN_SCALAR_CLASS
#undef PELLAN_INT_FACE
#undef PELLAN_BOOL_FACE
#undef PELLAN_NO_EXTRA
#undef PELLAN_TEXT_FACE

// A point has no null value of its own class.
class PellanPoint : public PellanScalar {
public:
    using PellanScalar::PellanScalar;
    py::object getDataType() const override;
    std::string OperatorStr() const override;
    std::string OperatorRepr() const override;
    py::object toPython() const override;
};

// Registration in the module's order: Void to Duration; Handle and
// Resource; then the decimals, Point and Unknown.
void registerScalarClasses(py::module_& m);
void registerSystemScalarClasses(py::module_& m);
void registerTrailingValueClasses(py::module_& m);

}  // namespace vudore_vadezizi
