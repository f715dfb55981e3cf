// Python classes of the containers, their static factories and members.
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "module/Runtime.h"
#include "values/IterNextSlot.h"
#include "values/PlainMethods.h"
#include "values/DictionaryViews.h"
#include "values/Trampolines.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

using converter::Converter;
using converter::VectorInfo;

namespace {

// Throws BindDataException with the given message when data is not an instance of type. isinstance
// also accepts subclasses, so a list subclass passes the list check. The list, tuple and ndarray
// factories call it so that a wrong Python type fails before any conversion starts.
void requireInstance(py::handle data, py::handle type, const char* message) {
    if (!py::isinstance(data, type)) throw BindDataException(message);
}

py::handle listType() { return reinterpret_cast<PyObject*>(&PyList_Type); }
py::handle tupleType() { return reinterpret_cast<PyObject*>(&PyTuple_Type); }
// Looks up numpy's ndarray attribute on every call instead of caching it.
py::handle ndarrayType() { return converter::numpyModule().attr("ndarray"); }

// from_list / from_tuple / from_numpy of Vector and ArrayVector.
template <class Cls>
void typedVectorFactories(Cls& cls, converter::VectorKind kind) {
    // Each lambda captures kind by value, so the same body serves Vector (VK_VECTOR) and
    // ArrayVector (VK_ARRAY_VECTOR). type is keyword-only and defaults to None; the lambda hands
    // it to Converter::parseType before converting.
    cls.def_static(
           "from_list",
           [kind](const py::object& data, const py::object& type) {
               requireInstance(data, listType(), "need convert from python list.");
               return wrapVector(Converter::toVector(data, Converter::parseType(type), kind));
           },
           py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def_static(
            "from_tuple",
            [kind](const py::object& data, const py::object& type) {
                requireInstance(data, tupleType(), "need convert from python tuple.");
                return wrapVector(Converter::toVector(data, Converter::parseType(type), kind));
            },
            py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def_static(
            "from_numpy",
            [kind](const py::object& data, const py::object& type) {
                requireInstance(data, ndarrayType(), "need convert from numpy ndarray.");
                // The vector factories pass 1 here, where Matrix.from_numpy passes 2. The result
                // goes through wrapVector, not wrapConstant.
                return wrapVector(Converter::toConstant_Numpy(data, Converter::parseType(type), kind, 1));
            },
            py::arg("data"), py::kw_only(), py::arg("type") = py::none());
}

// A C-level subscript slot for dictionaries: the same lookup as __getitem__ without the
// binding's method dispatch, which costs more than the lookup itself (a strategy's bar["close"]).
// The wrapper of a member read by the subscript's fast paths; `key`, the Python text it was read by, or null.
PyObject* wrapMember(const PellanDictionary& dictionary, const ConstantSP& member, PyObject* key) {
    // Only a dictionary of ANY values holds its members as objects; others make one per read.
    if (member->isScalar() && dictionary.getConstant()->getType() == qrn::DT_ANY)
        return dictionary.memberWrapper(member, key).release().ptr();
    // A member that is itself a dictionary is wrapped by wrapMemberDictionary. Those wrappers are
    // released by the runtime cleanup callback registered at the start of
    // registerContainerClasses.
    if (member->getForm() == qrn::DF_DICTIONARY) return wrapMemberDictionary(member).release().ptr();
    return wrapConstant(member).release().ptr();
}

// Installed as the Dictionary type's mp_subscript, so it must not let a C++ exception escape.
// Exact str keys try the cached member first and then a lookup by UTF-8 text. An engine scalar key
// is looked up by the value it holds. Every miss or other key kind falls through to
// OperatorGetItem, which produces the result or the error.
PyObject* dictionarySubscript(PyObject* self, PyObject* key) noexcept {
    try {
        const auto& dictionary = wrapperOf<PellanDictionary>(self);
        // PyUnicode_CheckExact rejects str subclasses, which therefore take the general path.
        if (PyUnicode_CheckExact(key)) {
            // The same key object read again from a dictionary that has not changed.
            if (PyObject* known = dictionary.keyedMember(key)) return known;
            Py_ssize_t length = 0;
            const char* text = PyUnicode_AsUTF8AndSize(key, &length);
            // Encoding can fail, for example on lone surrogates. The Python error is cleared so
            // that the general path at the end handles the key as it would any other.
            if (text == nullptr) {
                PyErr_Clear();
            } else if (ConstantSP member = dictionary.getConstant()->getMember(
                           std::string(text, static_cast<size_t>(length)))) {
                return wrapMember(dictionary, member, key);
            }
        } else if (const PellanConstant* wrapped = converter::engineWrapper(key)) {
            // An engine scalar key (a key another dictionary's items() handed out, msg[sym]): the
            // general indexing would look up the very value it holds, then wrap the member anew.
            const ConstantSP& held = wrapped->heldValue();
            ConstantSP member;
            // A null held value, a non-scalar key or an empty dictionary wrapper leaves member
            // empty. Any exception from getMember is swallowed, so every such case reaches
            // OperatorGetItem.
            if (held && held->isScalar() && dictionary.getConstant()) {
                try {
                    member = dictionary.getConstant()->getMember(held);
                } catch (...) {
                    // The general way reports it.
                    member = ConstantSP();
                }
            }
            if (member) return wrapMember(dictionary, member, nullptr);
        }
        return dictionary.OperatorGetItem(py::reinterpret_borrow<py::object>(key)).release().ptr();
    } catch (...) {
        // Converts the active C++ exception into a Python error through the binding's registered
        // translators. The null return then signals that error to CPython.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The iteration slot of the vector classes (the same body as their __iter__).
PyObject* vectorIter(PyObject* self) noexcept {
    try {
        // A dictionary entry's pair is unpacked as often as entries are walked: its value in place.
        static PyTypeObject* const pairClass = reinterpret_cast<PyTypeObject*>(py::type::of<PellanAnyVector>().ptr());
        auto* instance = reinterpret_cast<py::detail::instance*>(self);
        if (Py_TYPE(self) == pairClass && instance->simple_layout)
            return static_cast<const PellanAnyVector*>(instance->simple_value_holder[0])->iter().release().ptr();
        return wrapperOf<PellanVector>(self).iter().release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The same slot for tables: a step's msg["close"] without the method dispatch.
PyObject* tableSubscript(PyObject* self, PyObject* key) noexcept {
    // column() returns an empty object for a non-str key, a non-table value, an undecodable key or
    // a missing column. All of these fall back to OperatorGetItem.
    try {
        const auto& table = wrapperOf<PellanTable>(self);
        if (py::object column = table.column(key)) return column.release().ptr();
        return table.OperatorGetItem(py::reinterpret_borrow<py::object>(key)).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

}  // namespace

// The order of registration matters. Slot pointers are written after each class is created,
// followed by PyType_Modified. installPlainNoArgs runs only after every class has defined its
// methods.
void registerContainerClasses(py::module_& m) {
    // Registered before any class, so the wrappers cached by wrapMemberDictionary are dropped when
    // the runtime cleans up.
    addRuntimeCleanupCallback(&releaseMemberDictionaryWrappers);
    py::class_<PellanVector, PellanConstant, PyPellanVector> vector(m, "Vector",
            "An engine vector: one typed column of values.");
    vector.def(py::init<>())
        .def("__getitem__", &PellanConstant::OperatorGetItem)
        .def("__setitem__", &PellanConstant::OperatorSetItem)
        .def("__iter__", &PellanVector::iter)
        .def("to_numpy", &PellanVector::toNumpy)
        .def("to_list", &PellanVector::toList);
    typedVectorFactories(vector, converter::VK_VECTOR);

    // A fixed type spec of DT_ANY, so AnyVector's factories take no type argument, unlike the
    // typed vector factories.
    const converter::TypeSpec any{qrn::DT_ANY, INT_MIN};
    py::class_<PellanAnyVector, PellanVector> anyVectorClass(m, "AnyVector",
            "An engine ANY vector: a tuple of values of any type.");
    anyVectorClass.def(py::init<>())
        .def_static(
            "from_list",
            [any](const py::object& data) {
                requireInstance(data, listType(), "need convert from python list.");
                return wrapVector(Converter::toVector(data, any, converter::VK_ANY_VECTOR));
            },
            py::arg("data"))
        .def_static(
            "from_tuple",
            [any](const py::object& data) {
                requireInstance(data, tupleType(), "need convert from python tuple.");
                return wrapVector(Converter::toVector(data, any, converter::VK_ANY_VECTOR));
            },
            py::arg("data"))
        .def_static(
            "from_numpy",
            [any](const py::object& data) {
                requireInstance(data, ndarrayType(), "need convert from numpy ndarray.");
                return wrapVector(Converter::toConstant_Numpy(data, any, converter::VK_ANY_VECTOR, 1));
            },
            py::arg("data"));

    py::class_<PellanArrayVector, PellanVector> arrayVector(m, "ArrayVector",
            "An engine array vector: a column whose cells are arrays (DOUBLE[], LONG[], ...).");
    arrayVector.def(py::init<>());
    typedVectorFactories(arrayVector, converter::VK_ARRAY_VECTOR);

    py::class_<PellanPair, PellanConstant>(m, "Pair", "An engine pair (a:b).")
        .def(py::init<>())
        .def("__getitem__", &PellanConstant::OperatorGetItem)
        .def("__setitem__", &PellanConstant::OperatorSetItem)
        .def("__iter__", &PellanPair::iter)
        .def("to_list", &PellanPair::toList);

    // Matrix derives from Vector, so it inherits __getitem__, __setitem__ and __iter__. Its own
    // from_numpy, to_numpy and to_list replace the Vector versions.
    py::class_<PellanMatrix, PellanVector> matrixClass(m, "Matrix",
            "An engine matrix, columns of one type, with optional row and column labels.");
    matrixClass.def(py::init<>())
        .def_static(
            "from_numpy",
            [](const py::object& data, const py::object& type) {
                requireInstance(data, ndarrayType(), "need convert from numpy ndarray.");
                // Wrapped with wrapConstant rather than wrapVector, with VK_VECTOR and 2 instead
                // of the 1 used by the vector factories.
                return wrapConstant(Converter::toConstant_Numpy(data, Converter::parseType(type), converter::VK_VECTOR, 2));
            },
            py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def("to_numpy", &PellanMatrix::toNumpy)
        .def("to_list", &PellanMatrix::toList);

    py::class_<PellanSet, PellanConstant>(m, "Set", "An engine set of values of one type.")
        .def(py::init<>())
        .def("__iter__", &PellanSet::iter)
        .def_static(
            "from_set",
            [](const py::object& data, const py::object& type) {
                // PySet_Check accepts set and its subclasses but not frozenset, so a frozenset
                // raises this error.
                if (!PySet_Check(data.ptr())) throw BindDataException("need convert from python set.");
                return wrapConstant(Converter::toSet(data, Converter::parseType(type)));
            },
            py::arg("data"), py::kw_only(), py::arg("type") = py::none())
        .def("to_set", &PellanSet::toSet);

    py::class_<PellanDictionary, PellanConstant> dictionary(m, "Dictionary",
            "An engine dictionary of keys of one type to values.");
    dictionary.def(py::init<>())
        .def("__getitem__", &PellanConstant::OperatorGetItem)
        .def("__setitem__", &PellanConstant::OperatorSetItem)
        .def("__iter__", &PellanDictionary::iter)
        .def("items", &PellanDictionary::items)
        .def("keys", &PellanDictionary::keys)
        .def("values", &PellanDictionary::values)
        .def_static(
            "from_dict",
            [](const py::object& data, const py::object& keyType, const py::object& valueType) {
                // PyDict_Check accepts dict subclasses such as OrderedDict. key_type and val_type
                // are parsed separately, and either may be None.
                if (!PyDict_Check(data.ptr())) throw BindDataException("need convert from python dict.");
                return wrapConstant(Converter::toDictionary_PyDict(data, Converter::parseType(keyType),
                                                                   Converter::parseType(valueType), true));
            },
            py::arg("data"), py::kw_only(), py::arg("key_type") = py::none(), py::arg("val_type") = py::none())
        .def("to_dict", &PellanDictionary::toDict);
    // The slot is overwritten after the class exists. Heap types always point tp_as_mapping at
    // their own embedded struct, so it is not null. Afterwards d[k] uses dictionarySubscript,
    // while an explicit d.__getitem__(k) still dispatches to OperatorGetItem.
    auto* dictionaryType = reinterpret_cast<PyTypeObject*>(dictionary.ptr());
    dictionaryType->tp_as_mapping->mp_subscript = &dictionarySubscript;
    // Required after writing a slot directly, so that CPython's type attribute cache does not keep
    // serving the old lookup.
    PyType_Modified(dictionaryType);

    registerDictionaryViews(m);

    py::class_<PellanTable, PellanConstant> table(m, "Table",
            "An engine table; from_pandas() makes one from a DataFrame, to_pandas() turns it back.");
    table.def(py::init<>())
        .def("__getitem__", &PellanConstant::OperatorGetItem)
        .def("__setitem__", &PellanConstant::OperatorSetItem)
        .def("__iter__", &PellanTable::iter)
        .def("__getattr__", &PellanTable::getAttr, py::arg("name"))
        .def_static(
            "from_pandas",
            [](const py::object& data, const py::dict& types) {
                // pandasModule can return a null handle. A missing pandas then raises the same
                // data error as a non-DataFrame argument.
                py::handle pandas = converter::pandasModule();
                if (!pandas || !py::isinstance(data, pandas.attr("DataFrame")))
                    throw BindDataException("need convert from pandas DataFrame.");
                return wrapConstant(Converter::toTable_Columns(data, converter::TableChecker(types)));
            },
            py::arg("data"), py::kw_only(), py::arg("types") = py::dict())
        .def("to_pandas", &PellanTable::toPandas)
        .def_property_readonly("name", &PellanTable::name)
        .def_property_readonly("types", &PellanTable::types)
        .def_property_readonly("is_shared", &PellanTable::isShared)
        .def(
            "share",
            [](py::object self, const std::string& name, bool readonly) {
                self.cast<const PellanTable&>().share(name, readonly);
                return self;
            },
            py::arg("name"), py::kw_only(), py::arg("readonly") = false);
    auto* tableType = reinterpret_cast<PyTypeObject*>(table.ptr());
    // The same slot replacement as for Dictionary: t["col"] goes through tableSubscript, and
    // t.__getitem__("col") goes through OperatorGetItem.
    tableType->tp_as_mapping->mp_subscript = &tableSubscript;
    PyType_Modified(tableType);
    // After the subclasses' own methods: the binding refuses to overload a plain method.
    installPlainNoArgs<PellanVector, &PellanVector::toNumpy>(vector, "to_numpy");
    installPlainNoArgs<PellanVector, &PellanVector::toList>(vector, "to_list");
    installPlainNoArgs<PellanDictionary, &PellanDictionary::items>(dictionary, "items");
    // Unpacking a dictionary entry calls iter() on it and next() on what that gives: C slots, without
    // the binding's dispatch.
    auto* iteratorType = reinterpret_cast<PyTypeObject*>(py::type::of<PellanIterator>().ptr());
    // Pair iterators can then yield an unwritten pair's known objects directly. All other cases go
    // through PellanIterator::tryNext.
    iteratorType->tp_iternext = &iteratorNextSlot;
    PyType_Modified(iteratorType);
    // A slot written directly on a base type is not copied to subclasses that already exist. Each
    // of the four vector classes therefore gets vectorIter explicitly. Pair and Set keep their
    // pybind11 __iter__.
    for (py::handle cls : {vector.ptr(), anyVectorClass.ptr(), arrayVector.ptr(), matrixClass.ptr()}) {
        auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        type->tp_iter = &vectorIter;
        PyType_Modified(type);
    }
}

}  // namespace vudore_vadezizi
