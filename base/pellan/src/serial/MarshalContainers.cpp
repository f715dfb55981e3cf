// Set, dictionary and table construction and queries for the codec.
#include "BasicTable.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "MarshalValues.h"
#include "Set.h"
#include "Table.h"

namespace qrn {
namespace marshal {

// Builds a set sized for the decoded keys, and an empty key vector skips append. A failed creation
// or append throws RuntimeException, which runStep reports as INVALIDDATA.
ConstantSP newSet(int keyType, const ConstantSP& keys) {
    ObjectPtr<Set> s = Util::createSet((DATA_TYPE)keyType, SymbolBaseSP(), keys->size(), keys->getExtraParam());
    if (s.isNull() || (keys->size() > 0 && !s->append(keys)))
        throw RuntimeException("Cannot unmarshal a set of data type " + std::to_string(keyType) + ".");
    return s;
}

ConstantSP newDictionary(int keyType, int valueType, bool ordered, const ConstantSP& keys,
                         const ConstantSP& values) {
    ObjectPtr<Dictionary> d = Util::createDictionary((DATA_TYPE)keyType, SymbolBaseSP(), (DATA_TYPE)valueType,
                                                     SymbolBaseSP(), ordered, keys->getExtraParam(),
                                                     values->getExtraParam());
    // Empty key vectors skip set, so an empty dictionary needs no value lookup.
    if (d.isNull() || (keys->size() > 0 && !d->set(keys, values)))
        throw RuntimeException("Cannot unmarshal a dictionary of key type " + std::to_string(keyType) +
                               " and value type " + std::to_string(valueType) + ".");
    return d;
}

ConstantSP newTable(const std::string& name, const std::vector<std::string>& names, std::vector<ConstantSP>& columns) {
    ObjectPtr<Table> t = Util::createTable(names, columns);
    if (t.isNull()) throw RuntimeException("Cannot unmarshal a table of these columns.");
    // An empty name leaves whatever name createTable gave the table.
    if (!name.empty()) t->setName(name);
    return t;
}

// Anything that is not a Dictionary counts as unordered.
bool isOrderedDictionary(const Constant& v) {
    const Dictionary* d = dynamic_cast<const Dictionary*>(&v);
    return d != nullptr && d->isOrdered();
}

// Appends to the caller's vectors without clearing them.
void tableParts(const Constant& v, std::string& name, std::vector<std::string>& names,
                std::vector<ConstantSP>& columns) {
    const Table* t = dynamic_cast<const Table*>(&v);
    if (t == nullptr) throw RuntimeException("Cannot marshal a table of this kind.");
    // A table other threads append to is written at the rows of one moment, from columns kept
    // alive however it grows meanwhile (a node answering a shared table).
    ObjectPtr<Table> view;
    if (auto* basic = dynamic_cast<const BasicTable*>(t); basic != nullptr && basic->getLock() != nullptr) {
        // view keeps the snapshot alive while t points at it, until this function returns.
        view = basic->readView();
        t = view.get();
    }
    name = t->getName();
    int cols = t->columns();
    for (int i = 0; i < cols; i++) {
        names.push_back(t->getColumnName(i));
        columns.push_back(t->getColumn(i));
    }
}

}  // namespace marshal
}  // namespace qrn
