#include "MarketDataInterfaces.h"

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"

namespace qrn::BacktestPlugin {

DictionarySP MsgDict::getWrapperDict(bool reset) {
    if (wrapper.isNull()) wrapper = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    // Steps of the same symbols with the same message objects (refilled in place) and a
    // wrapper nobody changed show the same entries: the wrapper stays as it is.
    bool same = wrapper->version() == shownVersion && static_cast<int>(shownMessages.size()) == count;
    for (int i = 0; same && i < count; ++i) same = shownMessages[i] == messages[i].get() && shownSymbols[i] == symbols[i];
    if (!same) {
        wrapper->clear();
        shownMessages.resize(count);
        shownSymbols.resize(count);
        for (int i = 0; i < count; ++i) {
            wrapper->set(new String(symbols[i]), messages[i]);
            shownMessages[i] = messages[i].get();
            shownSymbols[i] = symbols[i];
        }
        shownVersion = wrapper->version();
    }
    if (reset) count = 0;
    return wrapper;
}

bool MsgDict::releaseKeptWrapper() {
    if (wrapper.isNull() || !wrapper->heldOutside(1)) return false;
    wrapper = DictionarySP();
    shownMessages.clear();
    shownSymbols.clear();
    return true;
}

}  // namespace qrn::BacktestPlugin
