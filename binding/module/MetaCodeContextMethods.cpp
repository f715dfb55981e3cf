/*
 * Adds the meta-code builders to MetaCodeContextImpl. Most builders turn their Python arguments
 * into engine constants with Converter::toConstant. They pass those constants to an OperatorImp
 * routine on the heap of the context's live connection, then wrap the answer for Python with
 * wrapConstant. const and casewhen use no connection. tablejoiner reads its function definition
 * through the connection's session and makes the MetaCode itself; tablejoiner and casewhen both
 * fold the maker of each element into the one maker string the new MetaCode carries.
 */
#include "module/MetaCodeContextMethods.h"

#include <string>
#include <vector>

#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Session.h"
#include "SqlEngine.h"
#include "TableJoiner.h"
#include "Types.h"
#include "convert/Converter.h"
#include "functions/PellanFunctionDef.h"
#include "module/BindExceptions.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace vudore_vadezizi {

namespace {

using converter::Converter;

// Made once when the module loads; it keeps no state of its own.
const qrn::TableJoinerFactorySP& tableJoinerFactory() {
    static const qrn::TableJoinerFactorySP factory(new qrn::TableJoinerFactoryImp());
    return factory;
}
// The comma expression calls tableJoinerFactory during this file's static initialization, and the
// bool exists only to hold that call; the builders then find the factory already made.
const bool tableJoinerFactoryMade = (tableJoinerFactory(), true);

ConstantSP stringScalar(const std::string& text) { return new qrn::String(text); }

py::object wrapMetaCode(const ConstantSP& code) { return wrapConstant(new qrn::MetaCode(code)); }

// The code object of a MetaCode element; a meta-code value made from text has
// none and stands for itself.
ConstantSP codeOf(py::handle element) {
    const ConstantSP& value = py::cast<const PellanConstant&>(element).getConstant();
    // The type is checked before the dynamic_cast. A constant of any other type, a string for
    // instance, leaves meta null and is refused.
    auto* meta = value->getType() == qrn::DT_CODE ? dynamic_cast<qrn::MetaCode*>(value.get()) : nullptr;
    if (meta == nullptr) throw BindDataException("casewhen takes MetaCode objects only.");
    return meta->getCode().isNull() ? value : meta->getCode();
}

std::vector<ConstantSP> codesOf(const py::list& elements) {
    std::vector<ConstantSP> codes;
    codes.reserve(elements.size());
    // Elements convert in list order, so the first one that is not a MetaCode throws before later
    // ones are looked at; an empty list gives an empty vector.
    for (py::handle element : elements) codes.push_back(codeOf(element));
    return codes;
}

py::object var(MetaCodeContext& self, const std::string& name) {
    PellanConnection* connection = self.liveConnection();
    // A borrowed session stays usable while the guard lives.
    SessionGuard guard = connection->getSessionGuard();
    qrn::Heap* heap = connection->getHeap();
    // A name the heap lacks is first uploaded to the session as a void value, and a failed upload
    // throws with the session's last error before the name is parsed.
    if (!heap->contains(name)) {
        if (!guard.session->upload({name}, {converter::getVoidConstant()}))
            throw qrn::RuntimeException(guard.session->getLastErrorMessage());
    }
    std::vector<ConstantSP> args{stringScalar(name)};
    return wrapConstant(qrn::OperatorImp::parseExpression(heap, args));
}

py::object col(MetaCodeContext& self, const std::string& name, const py::object& qualifier) {
    std::vector<ConstantSP> args{stringScalar(name)};
    if (!qualifier.is_none()) {
        ConstantSP none = converter::getVoidConstant();
        // With qualifier "t" the arguments become name, void, void, "t", so the qualifier takes
        // the fourth slot; without a qualifier sqlCol gets the name alone.
        args.insert(args.end(), {none, none, stringScalar(py::cast<std::string>(qualifier))});
    }
    return wrapConstant(qrn::OperatorImp::sqlCol(self.liveConnection()->getHeap(), args));
}

py::object constant(const py::object& value) { return wrapMetaCode(Converter::toConstant(value)); }

py::object colAlias(MetaCodeContext& self, const py::object& column, const py::object& alias) {
    std::vector<ConstantSP> args{Converter::toConstant(column), Converter::toConstant(alias)};
    return wrapConstant(qrn::OperatorImp::sqlColAlias(self.liveConnection()->getHeap(), args));
}

py::object parse(MetaCodeContext& self, const py::object& value) {
    std::vector<ConstantSP> args{Converter::toConstant(value)};
    return wrapConstant(qrn::OperatorImp::parseExpression(self.liveConnection()->getHeap(), args));
}

py::object callFunction(MetaCodeContext& self, const py::object& function, const py::args& rest) {
    std::vector<ConstantSP> args;
    args.reserve(rest.size() + 1);
    // The first argument must be a FunctionDef object, or the cast throws; call(f, 1, 2) passes f,
    // 1 and 2 to makeCall.
    args.push_back(py::cast<const PellanFunctionDef&>(function).getConstant());
    for (py::handle item : rest) args.push_back(Converter::toConstant(item));
    return wrapConstant(qrn::OperatorImp::makeCall(self.liveConnection()->getHeap(), args));
}

py::object tablejoiner(MetaCodeContext& self, const std::string& name, const py::args& rest) {
    std::vector<ConstantSP> args;
    args.reserve(rest.size());
    for (py::handle item : rest) args.push_back(Converter::toConstant(item));
    qrn::FunctionDefSP entry;
    {
        SessionGuard guard = self.liveConnection()->getSessionGuard();
        entry = guard.session->getFunctionDef(name);
    }
    std::string maker;
    // maker starts empty, and each argument folds into it in turn.
    for (const ConstantSP& a : args) maker = qrn::makerOfCode(a, maker);
    return wrapConstant(new qrn::MetaCode(tableJoinerFactory()->create(name, entry, args), maker));
}

// The login meta-code built of these elements runs as (see qrn::jointMaker).
std::string makerOf(const py::list& elements, std::string maker) {
    for (py::handle element : elements)
        maker = qrn::makerOfCode(py::cast<const PellanConstant&>(element).getConstant(), maker);
    return maker;
}

py::object casewhen(const py::list& conditions, const py::list& values, const py::object& otherwise) {
    // All three conversions run before anything is built, so a non-MetaCode anywhere throws with
    // no CaseWhen made; the lengths of the two lists are not compared here.
    std::vector<ConstantSP> conditionCodes = codesOf(conditions);
    std::vector<ConstantSP> valueCodes = codesOf(values);
    ConstantSP defaultCode = codeOf(otherwise);
    std::string maker = qrn::makerOfCode(py::cast<const PellanConstant&>(otherwise).getConstant());
    // The maker folds otherwise first, then each condition, then each value.
    maker = makerOf(values, makerOf(conditions, maker));
    return wrapConstant(new qrn::MetaCode(
        new qrn::CaseWhen(std::move(conditionCodes), std::move(valueCodes), std::move(defaultCode)), maker));
}

}  // namespace

void defineMetaCodeContextMethods(py::class_<MetaCodeContext, PellanContext>& cls) {
    // Every method but col takes its arguments by position only. col's qualifier defaults to None,
    // and call and tablejoiner gather their remaining arguments into py::args.
    cls.def("var", &var, py::arg("name"), py::pos_only())
        .def("col", &col, py::arg("name"), py::arg("qualifier") = py::none())
        .def(
            "const", [](MetaCodeContext&, const py::object& value) { return constant(value); }, py::arg("value"),
            py::pos_only())
        .def("col_alias", &colAlias, py::arg("column"), py::arg("alias"), py::pos_only())
        .def("parse", &parse, py::arg("value"), py::pos_only())
        .def("call", &callFunction, py::arg("function"), py::pos_only())
        .def("tablejoiner", &tablejoiner, py::arg("name"), py::pos_only())
        .def("casewhen", [](MetaCodeContext&, const py::list& conditions, const py::list& values,
                            const py::object& otherwise) { return casewhen(conditions, values, otherwise); },
             py::arg("conditions"), py::arg("values"), py::arg("otherwise"), py::pos_only());
}

}  // namespace vudore_vadezizi
