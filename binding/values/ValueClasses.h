// Registration of the value classes, one function per family, called by the
// module body in the module's class order.
#pragma once

#include <pybind11/pybind11.h>

namespace vudore_vadezizi {

void registerConstantClasses(pybind11::module_& m);       // Constant, Iterator, Scalar
void registerEnumClasses(pybind11::module_& m);           // EnumInt and the five enum classes
void registerContainerClasses(pybind11::module_& m);      // Vector ... Table
void registerScalarClasses(pybind11::module_& m);         // Void ... Duration
void registerSystemScalarClasses(pybind11::module_& m);   // MetaCode, Handle, Resource
void registerTrailingValueClasses(pybind11::module_& m);  // Decimal32 ... Point, Unknown
// After the value classes: their plain C methods also on the subclasses that inherit them.
void sharePlainMethods(pybind11::module_& m);

}  // namespace vudore_vadezizi
