// Scalar factories and the type metadata of the engine.
//
// The metadata functions read constant tables only: they work during static
// initialisation and before the runtime starts, and accept any code.
#pragma once

#include <string>

#include "SmartPointer.h"
#include "Types.h"

namespace qrn {
namespace Util {

// A new scalar of the type holding its zero value (0, false, empty text,
// 0 at the scale for decimals; VOID gives the nothing value); empty when the
// type has no scalar or the decimal scale is out of range.
ConstantSP createConstant(int type, int scale = 0);
// A new null scalar of the type; empty as for createConstant.
ConstantSP createNullConstant(int type, int scale = 0);

// "INT", "DECIMAL64", "INT[]" for array types (64 + element); "UNKNOWN" otherwise.
std::string getDataTypeString(int type);
// The reverse, case-insensitive, "INT[]" included; DT_VOID for an unknown name.
DATA_TYPE getDataType(const std::string& name);
// "SCALAR", "VECTOR", "PAIR", "MATRIX", "SET", "DICTIONARY", "TABLE"...
std::string getDataFormString(int form);
// Category of a type code: ARRAY for array types, DENARY for decimals,
// NOTHING for unknown codes.
DATA_CATEGORY getCategory(int type);
std::string getCategoryString(int category);
// Bytes of one element of a fixed-width type (a DURATION vector element is its
// packed 32-bit word); 0 for the others, arrays and unknown codes.
int getTypeWidth(int type);
// Suffix of the null literal "00" + symbol ('i' INT, 'd' DATE...); ' ' when
// the type has none.
char getDataTypeSymbol(int type);
// A letter, then letters, digits and underscores.
bool isVariableCandidate(const std::string& name);

// The text as a script string literal: double-quoted, with \" \\ \n \r \t \0 escapes.
std::string literalConstant(const std::string& text);

}  // namespace Util
}  // namespace qrn
