// The getters JIT-compiled strategies call without the interpreter: native
// entries that read their arguments from cells and answer a cell referring to
// the result, and `initialize`, which attaches them (with the classes of their
// results) to the plugin's getter functions.
#include <cstdio>
#include <typeinfo>

#include "BacktestEngine.h"
#include "BacktestJit.h"
#include "BacktestService.h"
#include "Crypto/Cryptocurrency.h"
#include "Exceptions.h"
#include "FunctionUtil.h"
#include "TemporalScalar.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

using Avolt::AvoltValue;

namespace {

// Reads the argument buffer as an array of cells. Checking count before indexing is left to the
// callers.
const AvoltValue* cellsOf(char* args) { return reinterpret_cast<const AvoltValue*>(args); }

// Holds the engine lock from lookup to the getter's return or failure.
class HeldEngine {
public:
    // Cell 0 (a missing one refused); a LONG id is read from the cell itself.
    HeldEngine(char* args, int count) : engine_(lockOf(args, count)) {}
    // Releases the engine lock held since the lookup. As a destructor it also runs when the getter
    // throws; if the lookup itself throws, no object exists and nothing is unlocked here.
    ~HeldEngine() { engine_->mutex.unlock(); }
    // The class is not copyable, so the unlock runs exactly once per lookup.
    HeldEngine(const HeldEngine&) = delete;
    HeldEngine& operator=(const HeldEngine&) = delete;
    BacktestEngine* operator->() const { return engine_.get(); }
    BacktestEngine* get() const { return engine_.get(); }

private:
    static SmartPointer<BacktestEngine> lockOf(char* args, int count) {
        const AvoltValue* cells = cellsOf(args);
        // A null LONG cell is not taken as an id; it goes the second way and is converted to a
        // constant.
        if (count > 0 && cells[0].type == Avolt::LONG && !cells[0].isNull())
            return lockBacktestEngine(cells[0].payload.l);
        return lockBacktestEngine(count > 0 ? cells[0].toConstantSP(false) : ConstantSP());
    }

    SmartPointer<BacktestEngine> engine_;
};

std::string printed(const char* format, auto value) {
    char buf[64];
    // snprintf never writes past the 64 bytes, and the result is the text up to the terminator.
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// The symbol text of a cell of any kind, as compiled code hands it over.
std::string symbolText(const AvoltValue& cell) {
    switch (static_cast<int>(cell.type)) {
        case Avolt::BOOL:
        // BOOL and CHAR print as signed byte numbers, so a CHAR holding 'A' gives "65", not "A".
        case Avolt::CHAR: return printed("%d", static_cast<int>(static_cast<signed char>(cell.payload.b)));
        case Avolt::SHORT: return printed("%d", static_cast<int>(cell.payload.s));
        case Avolt::INT: return printed("%d", cell.payload.i);
        case Avolt::LONG: return printed("%lld", cell.payload.l);
        case Avolt::TIME: return Time(cell.payload.i).getString();
        case Avolt::TIMESTAMP: return Timestamp(cell.payload.l).getString();
        case Avolt::SECOND: return Second(cell.payload.i).getString();
        case Avolt::DATE: return Date(cell.payload.i).getString();
        // Floating types print with six decimals, so 1.5 gives "1.500000".
        case Avolt::FLOAT: return printed("%f", static_cast<double>(cell.payload.f));
        case Avolt::DOUBLE: return printed("%f", cell.payload.d);
        case Avolt::DECIMAL64:
        // These cells refer to an object, and a null one gives an empty string. Any type not
        // listed throws.
        case Avolt::COUNTER: return cell.payload.obj ? cell.payload.obj->getString() : std::string();
        default: throw RuntimeException("JIT internal error");
    }
}

// The cryptocurrency getters' engine; another kind is refused with the text of a failed cast to the
// crypto owner's type.
BacktestEngine& cryptocurrencyOf(BacktestEngine* engine) {
    if (engine->answersCryptocurrencyGetters()) return *engine;
    // typeid names are implementation-defined; a leading '*' is dropped before they go into the
    // message.
    auto name = [](const char* n) { return std::string(n[0] == '*' ? n + 1 : n); };
    throw RuntimeException("cast from type<" + name(typeid(BacktestEngine).name()) + "> to type<" +
                           name(typeid(crypto::Cryptocurrency).name()) + "> is not allowed");
}

ConstantSP totalPortfoliosOf(char* args, const char* assetClass, const char* fn) {
    // Only cell 0 is read, so the count passed is 1 whatever the caller gave. The lock is held
    // while the totals are computed.
    HeldEngine engine(args, 1);
    return engine->assetClassTotalPortfolios(assetClass, fn);
}

// The result cell refers to the value; the value lives at least until the calling JIT version
// returns, whoever else keeps it.
void answer(char* result, const ConstantSP& value) {
    value->setTemporary(false);
    Avolt::keepUntilJitVersionReturns(value);
    // The value is kept before the null check, so it outlives this call even when there is no cell
    // to fill. The cell holds a bare pointer whose lifetime comes only from that keep.
    if (!result) return;
    auto* cell = reinterpret_cast<AvoltValue*>(result);
    cell->type = Avolt::COUNTER;
    cell->flags = 0;
    cell->payload.obj = value.get();
}
}  // namespace

// ---- the getters

ConstantSP getPositionJIT(Heap* heap, char* args, int count) {
    HeldEngine engine(args, count);
    // The symbol is optional: without a second cell, an empty string is passed on.
    std::string symbol = count > 1 ? symbolText(cellsOf(args)[1]) : std::string();
    return engine->getPositionByJIT(heap, symbol);
}

ConstantSP getCryptocurrencyPositionJIT(Heap* heap, char* args, int count) {
    // The count is checked before locking, so a wrong call never touches the engine. A failure
    // after locking still unlocks through HeldEngine.
    if (count != 3)
        throw IllegalArgumentException("getCryptocurrencyPositionJIT",
                                       PREFIX + "Usage: getCryptocurrencyPosition(engine, symbol, account)");
    HeldEngine engine(args, count);
    BacktestEngine& owner = cryptocurrencyOf(engine.get());
    std::string symbol = symbolText(cellsOf(args)[1]);
    std::string account = symbolText(cellsOf(args)[2]);
    return owner.getAccountPosition(heap, symbol, account);
}

ConstantSP getCryptocurrencyPortfolioJIT(Heap* heap, char* args, int count) {
    // This follows the same pattern with two cells, the engine and the account.
    if (count != 2)
        throw IllegalArgumentException("getCryptocurrencyPortfolioJIT",
                                       PREFIX + "Usage: getCryptocurrencyTotalPortfolio(engine, account)");
    HeldEngine engine(args, count);
    std::string account = symbolText(cellsOf(args)[1]);
    return cryptocurrencyOf(engine.get()).getAccountTotalPortfolios(heap, account);
}

ConstantSP getStockTotalPortfoliosJIT(char* args) {
    return totalPortfoliosOf(args, "stock", "getStockTotalPortfolios");
}

ConstantSP getFuturesTotalPortfoliosJIT(char* args) {
    return totalPortfoliosOf(args, "futures", "getFuturesTotalPortfolios");
}

ConstantSP getOptionTotalPortfoliosJIT(char* args) {
    return totalPortfoliosOf(args, "option", "getOptionTotalPortfolios");
}

// ---- native entries

void jitGetPosition(char* result, Heap* heap, char* args, int count) {
    // Each entry fills the result cell from its matching getter. The total-portfolio entries
    // ignore heap and count.
    answer(result, getPositionJIT(heap, args, count));
}
void jitGetCryptocurrencyPosition(char* result, Heap* heap, char* args, int count) {
    answer(result, getCryptocurrencyPositionJIT(heap, args, count));
}
void jitGetCryptocurrencyPortfolios(char* result, Heap* heap, char* args, int count) {
    answer(result, getCryptocurrencyPortfolioJIT(heap, args, count));
}
void jitGetStockTotalPortfolios(char* result, Heap*, char* args, int) {
    answer(result, getStockTotalPortfoliosJIT(args));
}
void jitGetFuturesTotalPortfolios(char* result, Heap*, char* args, int) {
    answer(result, getFuturesTotalPortfoliosJIT(args));
}
void jitGetOptionTotalPortfolios(char* result, Heap*, char* args, int) {
    answer(result, getOptionTotalPortfoliosJIT(args));
}

// ---- attaching them

namespace {
// Ties a builtin's name to its native entry and to the class its result is declared with.
struct JitRegistration {
    const char* functionName;
    AvoltJitFuncPtr entry;
    QuorinClassSP returnClass;
};
}  // namespace

ConstantSP initialize(Heap* heap, std::vector<ConstantSP>&) {
    const std::vector<JitRegistration> table{
        {"BacktestPlugin::getPosition", jitGetPosition, getPositionClass()},
        {"BacktestPlugin::getCryptocurrencyPosition", jitGetCryptocurrencyPosition, getCryptocurrencyPositionClass()},
        {"BacktestPlugin::getCryptocurrencyTotalPortfolios", jitGetCryptocurrencyPortfolios,
         getCryptocurrencyEquityClass()},
        {"BacktestPlugin::getStockTotalPortfolios", jitGetStockTotalPortfolios, getStockTotalPortfoliosClass()},
        {"BacktestPlugin::getFuturesTotalPortfolios", jitGetFuturesTotalPortfolios,
         getFuturesOptionTotalPortfoliosClass(true)},
        {"BacktestPlugin::getOptionTotalPortfolios", jitGetOptionTotalPortfolios,
         getFuturesOptionTotalPortfoliosClass(false)},
    };
    for (const JitRegistration& r : table) {
        FunctionDefSP fn = Util::getBuiltinFunction(r.functionName);
        // A builtin that is not found is skipped without error, so the rest are still attached.
        // Futures and option share one class function, told apart by its flag.
        if (fn.isNull()) continue;
        fn->registerAvoltImplementation(reinterpret_cast<void*>(r.entry));
        fn->setAvoltReturnClass(r.returnClass);
    }
    return new Void();
}

// ---- the native entries as host functions

namespace {
// Lets a native entry be called as an ordinary host function: callAvoltEntry passes the host
// arguments to it through cells.
template <AvoltJitFuncPtr Entry>
ConstantSP throughCells(Heap* heap, std::vector<ConstantSP>& args) {
    return Avolt::callAvoltEntry(Entry, heap, args);
}
}  // namespace

const std::vector<std::pair<std::string, PluginEntry>>& jitGetterFunctions() {
    // Built once on the first call and returned by reference, so every caller sees the same table.
    static const std::vector<std::pair<std::string, PluginEntry>> table{
        {"jitGetPosition", throughCells<jitGetPosition>},
        {"jitGetCryptocurrencyPosition", throughCells<jitGetCryptocurrencyPosition>},
        {"jitGetCryptocurrencyPortfolios", throughCells<jitGetCryptocurrencyPortfolios>},
        {"jitGetStockTotalPortfolios", throughCells<jitGetStockTotalPortfolios>},
        {"jitGetFuturesTotalPortfolios", throughCells<jitGetFuturesTotalPortfolios>},
        {"jitGetOptionTotalPortfolios", throughCells<jitGetOptionTotalPortfolios>},
    };
    return table;
}

}  // namespace qrn::BacktestPlugin
