// Built-ins of the storage layer that act on any table kind that supports them.
#include "../functions/FunctionSupport.h"
#include "Exceptions.h"
#include "Table.h"

namespace qrn::builtin {

namespace {

// upsert!(t, rows): rows whose key the table has replace those rows, the
// others are inserted; all or nothing.
ConstantSP upsertFn(Heap*, Args& a) {
    if (!a[0]->isTable()) fail("upsert!", "Expect a table");
    const ConstantSP& y = a[1];
    std::vector<ConstantSP> values;
    if (y->isTable()) values.push_back(y);
    else if (y->isDictionary() || y->isVector())
        for (INDEX i = 0; i < y->size(); ++i) values.push_back(y->get(i));
    else fail("upsert!", "Expect a table, tuple or dictionary of rows");
    int inserted = 0;
    std::string err;
    if (!static_cast<Table*>(a[0].get())->upsert(values, false, inserted, err)) throw RuntimeException("upsert!: " + err);
    return a[0];
}

}  // namespace

const Family storageFunctions{{
    {"upsert!", &upsertFn, 2, 2, Kind::Table},
}};

}  // namespace qrn::builtin
