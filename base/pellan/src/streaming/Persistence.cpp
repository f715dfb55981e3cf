#include "Persistence.h"

#include "DerevoDOLib.h"
#include "Exceptions.h"

namespace qrn {

namespace {

std::string persistenceDirectory() {
    ConstantSP dir = DerevoDOLib::getDynamicConfig("persistenceDir");
    return dir.isNull() || dir->isNothing() ? std::string() : dir->getString();
}

}  // namespace

void enablePersistence(const ObjectPtr<StreamTable>& table, const PersistenceSettings&) {
    if (!table->isShared()) throw RuntimeException("The table must be shared before enabling persistence.");
    if (persistenceDirectory().empty()) throw RuntimeException("The persistence directory is not set.");
    throw RuntimeException("Stream table persistence is not available yet.");
}

void disablePersistence(StreamTable&, bool) {}

PersistenceInfo persistenceInfo(const StreamTable&) { return PersistenceInfo(); }

}  // namespace qrn
