// Enum values: named engine INT scalars (qrn::EnumInt) with a kind telling
// which enumeration they belong to. DataType objects pack a decimal scale into
// the value: code | scale << 16 | 0x80000000.
#pragma once

#include "values/PellanConstant.h"

namespace vudore_vadezizi {

// Kinds of enum objects.
enum EnumKind { ENUM_INT = 0, ENUM_DATA_TYPE = 1, ENUM_DATA_FORM = 2, ENUM_OBJECT_TYPE = 3,
                ENUM_LOG_LEVEL = 4, ENUM_PARTITION_TYPE = 5 };

class PellanEnumInt : public PellanScalar {
public:
    PellanEnumInt(const std::string& name, int value, int kind);
    PellanEnumInt(const PellanEnumInt&) = default;
    PellanEnumInt(PellanEnumInt&&) = default;
    ~PellanEnumInt() override;

    py::object getDataType() const override;  // INT for every enum class
    py::object OperatorInt() const override;
    std::string OperatorStr() const override;  // the name
    std::string OperatorRepr() const override;  // prefix + name + ", val=" + value + ")"
    py::object OperatorGetItem(const py::object& key) const override;
    py::object toPython() const override;

    int kind() const noexcept { return kind_; }
    int value() const;
    // Stores the object called by a DataForm's subscript.
    void setFunction(const py::object& function);

protected:
    virtual const char* reprPrefix() const { return "EnumInt("; }

private:
    int kind_;
    py::object function_;
};

class PellanDataType : public PellanEnumInt {
public:
    // scale INT_MIN counts as 0; it matters only for decimal types and arrays of them.
    explicit PellanDataType(int code, int scale = 0);
    // The type spec (code, scale) it stands for; scale INT_MIN when none.
    std::pair<int, int> decode() const;
    PellanDataType toArrayType() const;

protected:
    const char* reprPrefix() const override { return "DataType("; }
};

class PellanDataForm : public PellanEnumInt {
public:
    explicit PellanDataForm(int form);

protected:
    const char* reprPrefix() const override { return "DataForm("; }
};

class PellanObjectType : public PellanEnumInt {
public:
    PellanObjectType(const std::string& name, int value) : PellanEnumInt(name, value, ENUM_OBJECT_TYPE) {}

protected:
    const char* reprPrefix() const override { return "ObjectType("; }
};

class PellanLogLevel : public PellanEnumInt {
public:
    PellanLogLevel(const std::string& name, int value) : PellanEnumInt(name, value, ENUM_LOG_LEVEL) {}

protected:
    const char* reprPrefix() const override { return "LogLevel("; }
};

class PellanPartitionType : public PellanEnumInt {
public:
    PellanPartitionType(const std::string& name, int value) : PellanEnumInt(name, value, ENUM_PARTITION_TYPE) {}

protected:
    const char* reprPrefix() const override { return "PartitionType("; }
};

// New Python DataType / DataForm objects (what `type` and `form` return).
py::object makeDataTypeObject(int code, int scale = 0);
py::object makeDataFormObject(int form);
// The DataType of a value: its type code and extra parameter (decimal scale).
py::object dataTypeOfValue(const ConstantSP& value);

void registerEnumClasses(py::module_& m);

}  // namespace vudore_vadezizi
