// Built-ins of the storage layer that act on any table kind that supports them.
#include "../functions/FunctionSupport.h"
#include "Exceptions.h"
#include "Table.h"

namespace qrn::builtin {

namespace {

// upsert!(t, rows): rows whose key the table has replace those rows, the
// others are inserted; all or nothing.
ConstantSP upsertFn(Call& c) {
    if (!c[0]->isTable()) c.fail("Expect a table");
    const ConstantSP& y = c[1];
    std::vector<ConstantSP> values;
    if (y->isTable()) values.push_back(y);
    else if (y->isDictionary() || y->isVector())
        for (INDEX i = 0; i < y->size(); ++i) values.push_back(y->get(i));
    else c.fail("Expect a table, tuple or dictionary of rows");
    int inserted = 0;
    std::string err;
    if (!static_cast<Table*>(c[0].get())->upsert(values, false, inserted, err))
        throw RuntimeException(std::string(c.name) + ": " + err);
    return c[0];
}

}  // namespace

const Family storageFunctions{{
    fn<"upsert!", &upsertFn>(2, 2, Kind::Table, "upsert!(table, rows)"),
}};

}  // namespace qrn::builtin
