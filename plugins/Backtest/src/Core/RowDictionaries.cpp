// A step's rows as symbol -> row dictionary for the interpreted callbacks.
// The row dictionaries are made once per symbol and refilled in place, and
// only when something reads them: a strategy that looks at two symbols of
// fifty pays for two. The key dictionary is shared by the steps that hold
// the same symbols in the same order.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

#include "Concurrent.h"
#include "ArrayVector.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SubTable.h"
#include "SymbolBase.h"
#include "Table.h"
#include "TextCompare.h"
#include "Vector.h"
#include "Void.h"

namespace qrn::BacktestPlugin {

namespace {
// Refills a row's decimal array cell in place from an array column; false when the cell or the
// column is of another layout.
bool refillDecimalRow(const ConstantSP& cell, const ConstantSP& column, int row) {
    auto* array = dynamic_cast<FastArrayVector*>(column.get());
    if (array == nullptr || !cell->isVector() || cell->getType() != DT_DECIMAL128) return false;
    const VectorSP& values = array->getValueVector();
    int scale = values->getExtraParam();
    if (cell->getExtraParam() != scale) return false;
    INDEX start = array->getRowStart(row);
    int len = static_cast<int>(array->getRowLength(row));
    auto* vector = static_cast<Vector*>(cell.get());
    if (!vector->resize(len)) return false;
    if (len == 0) return true;
    int128 buffer[64];
    for (int done = 0; done < len; done += 64) {
        int n = std::min(64, len - done);
        const int128* got = values->getDecimal128Const(start + done, n, scale, buffer);
        vector->setDecimal128(done, n, scale, got);
    }
    vector->setNullFlag(true);
    vector->setNullFlag(vector->hasNull());
    return true;
}
}  // namespace

struct RowCache {
    struct Row {
        std::string symbol;
        ConstantSP key;
        DictionarySP dict;
        std::vector<ConstantSP> values;
        // The step and source row the values were last read from.
        unsigned long long filledStep = 0;
        INDEX filledRow = -1;
        // The latest step that holds the symbol, and its source row there.
        unsigned long long step = 0;
        INDEX row = -1;
        // The dictionary's version as last filled: another one means the strategy changed it.
        unsigned long long dictVersion = 0;
    };

    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    std::vector<ConstantSP> nameKeys;
    std::unordered_map<std::string, std::unique_ptr<Row>> bySymbol;
    int key = 0;
    // Rows by symbol code of the key column when it is a SYMBOL column over `codeBase`.
    SymbolBaseSP codeBase;
    std::vector<Row*> byCode;
    unsigned long long steps = 0;
    DictionarySP lastKeys;
    std::vector<Row*> lastRows;
    // fill's working space, kept between steps.
    std::vector<INDEX> sourceRows;
    std::vector<QuorinString*> symbolTexts;

    bool sameSchema(const TableSP& table) const {
        int n = table->columns();
        if (static_cast<int>(names.size()) != n) return false;
        for (int j = 0; j < n; ++j)
            if (names[j] != table->getColumnName(j) || types[j] != table->getColumnType(j)) return false;
        return true;
    }

    Row& add(const std::string& symbol, const TableSP& source, INDEX i, unsigned long long step) {
        auto row = std::make_unique<Row>();
        row->symbol = symbol;
        row->key = new String(symbol);
        row->dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
        for (size_t j = 0; j < names.size(); ++j) {
            row->values.push_back(source->getColumn(static_cast<int>(j))->get(i));
            row->dict->set(nameKeys[j], row->values.back());
        }
        row->filledStep = step;
        row->filledRow = i;
        row->dictVersion = row->dict->version();
        return *bySymbol.emplace(symbol, std::move(row)).first->second;
    }

    // `columns` are the source's, in the schema's order; `keys` the step's symbol -> row dictionary,
    // which lists the row. A row dictionary or value a reader holds past its step stays as it was:
    // the row reads into new ones. So does a dictionary the strategy wrote to or erased from: its
    // keys are the step's, and the next step's values go into a dictionary of the row's own.
    void refill(Row& row, const std::vector<ConstantSP>& columns, INDEX i, const DictionarySP& keys) const {
        // The row and the step's keys own its dictionary.
        bool freshDict = row.dict->heldOutside(2) || row.dict->version() != row.dictVersion;
        if (freshDict) {
            row.dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
            for (size_t j = 0; j < names.size(); ++j) row.values[j] = row.values[j]->getValue();
        }
        for (size_t j = 0; j < names.size(); ++j) {
            ConstantSP& value = row.values[j];
            // A row's key is its symbol, which never changes.
            if (static_cast<int>(j) == key) {
                if (freshDict) row.dict->set(nameKeys[j], value);
                continue;
            }
            const ConstantSP& column = columns[j];
            // The row and its dictionary are the value's owners.
            bool fresh = freshDict || value->heldOutside(2);
            if (fresh && !freshDict) value = value->getValue();
            switch (static_cast<int>(types[j])) {
                case DT_DOUBLE: value->setDouble(column->getDouble(i)); break;
                case DT_LONG:
                case DT_TIMESTAMP: value->setLong(column->getLong(i)); break;
                case DT_INT:
                case DT_DATE: value->setInt(column->getInt(i)); break;
                case DT_STRING:
                case DT_SYMBOL: value->setString(QuorinString(column->getString(i))); break;
                case DT_DECIMAL128: {
                    int scale = column->getExtraParam();
                    value->setDecimal128(0, scale, column->getDecimal128(i, scale));
                    break;
                }
                case ARRAY_TYPE_BASE + DT_DECIMAL128:
                    if (refillDecimalRow(value, column, i)) break;
                    [[fallthrough]];
                default:
                    value = column->get(i);
                    fresh = true;
            }
            if (fresh) row.dict->set(nameKeys[j], value);
        }
        if (freshDict) keys->set(row.key, row.dict);
        row.dictVersion = row.dict->version();
    }
};

namespace {
class StepRows;
}  // namespace

// The step dictionary that still reads its step's table, or none. A dictionary leaving clears it
// under the lock, so keepRows never reaches one that is gone.
struct LiveStepRows {
    qrn::Mutex mutex;
    StepRows* rows = nullptr;
};

namespace {

// One step's symbol -> row dictionary. Reading a row brings it up to this step; changing the
// dictionary gives it keys of its own and reads every row first.
class StepRows final : public Dictionary {
public:
    using Entry = std::pair<RowCache::Row*, INDEX>;

    StepRows(std::shared_ptr<RowCache> cache, std::shared_ptr<LiveStepRows> live, DictionarySP keys, TableSP source,
             std::vector<Entry> rows, unsigned long long step)
        : Dictionary(DT_STRING, DT_ANY, Util::getCategory(DT_ANY)),
          cache_(std::move(cache)),
          live_(std::move(live)),
          keys_(std::move(keys)),
          source_(std::move(source)),
          rows_(std::move(rows)),
          step_(step) {}
    ~StepRows() override {
        std::lock_guard<qrn::Mutex> lock(live_->mutex);
        if (live_->rows == this) live_->rows = nullptr;
    }

    int getKeyExtraParam() const override { return keys_->getKeyExtraParam(); }
    int getExtraParam() const override { return keys_->getExtraParam(); }
    DATA_TYPE getRawType() const override { return keys_->getRawType(); }
    bool isOrdered() const override { return keys_->isOrdered(); }
    INDEX size() const override { return keys_->size(); }
    INDEX count() const override { return keys_->count(); }
    bool contain(const ConstantSP& key) const override { return keys_->contain(key); }
    void contain(const ConstantSP& target, const ConstantSP& result) const override { keys_->contain(target, result); }
    ConstantSP keys() const override { return keys_->keys(); }

    void clear() override {
        detach();
        keys_->clear();
    }
    bool set(const ConstantSP& key, const ConstantSP& value) override {
        detach();
        return keys_->set(key, value);
    }
    bool remove(const ConstantSP& key) override {
        detach();
        return keys_->remove(key);
    }

    ConstantSP getMember(const ConstantSP& key) const override {
        if (!key.isNull() && key->isScalar()) {
            if (typeid(*key) == typeid(String)) {
                const QuorinString& text = static_cast<const String&>(*key).getText();
                if (RowCache::Row* row = bring(std::string_view(text.data(), text.size()))) return row->dict;
            } else if (key->getCategory() == LITERAL) {
                if (RowCache::Row* row = bring(key->getString())) return row->dict;
            }
        } else {
            bringAll();
        }
        return keys_->getMember(key);
    }
    ConstantSP getMember(const std::string& key) const override {
        // Undetached, a symbol's value is its row's dictionary: no second lookup.
        if (const RowCache::Row* row = bring(key)) return row->dict;
        return keys_->getMember(key);
    }
    // The keys list the step's rows in rows_'s order (both were made from one list of rows): a walk
    // over the keys finds each row by its place, without a lookup by its text.
    ConstantSP memberAt(INDEX position, unsigned long long version) const override {
        if (detached_ || version != this->version() || position < 0 ||
            static_cast<size_t>(position) >= rows_.size() || static_cast<INDEX>(rows_.size()) != keys_->size())
            return ConstantSP();
        const Entry& e = rows_[static_cast<size_t>(position)];
        bring(*e.first, e.second);
        return e.first->dict;
    }
    ConstantSP values() const override {
        bringAll();
        return keys_->values();
    }
    std::string getString() const override {
        bringAll();
        return keys_->getString();
    }
    ConstantSP getValue() const override {
        bringAll();
        return keys_->getValue();
    }
    ConstantSP getInstance() const override { return keys_->getInstance(); }
    bool visitTextEntries(TextEntryVisitor visit, void* context) const override {
        // Changed, the dictionary lists its own entries.
        if (detached_) return false;
        for (const Entry& e : rows_) {
            bring(*e.first, e.second);
            visit(context, e.first->symbol, e.first->dict);
        }
        return true;
    }
    long long getAllocatedMemory() const override {
        return static_cast<long long>(sizeof(*this) + rows_.capacity() * sizeof(Entry)) +
               keys_->getAllocatedMemory();
    }

    // The source's rows are about to be overwritten and the rows refilled for later steps: a
    // dictionary kept past its step takes rows of its own.
    void ownRows() {
        if (detached_) return;
        DictionarySP own = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        const RowCache& c = *cache_;
        for (const Entry& e : rows_) {
            DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
            for (size_t j = 0; j < c.names.size(); ++j)
                row->set(c.nameKeys[j], source_->getColumn(static_cast<int>(j))->get(e.second));
            own->set(e.first->key, row);
        }
        keys_ = own;
        source_ = TableSP();
        columns_.clear();
        rows_.clear();
        detached_ = true;
        touch();
    }

private:
    void bring(RowCache::Row& row, INDEX i) const {
        if (row.filledStep == step_ && row.filledRow == i) return;
        if (columns_.empty()) {
            for (int j = 0; j < source_->columns(); ++j) columns_.push_back(source_->getColumn(j));
        }
        cache_->refill(row, columns_, i, keys_);
        row.filledStep = step_;
        row.filledRow = i;
    }

    // The symbol's row brought up to this step: its dictionary is the step's entry for the symbol,
    // so the caller needs no second lookup. Null when the step lacks the symbol or has keys of its own.
    RowCache::Row* bring(std::string_view symbol) const {
        if (detached_) return nullptr;
        // Readers mostly walk the step's symbols in its order: the entry after the one read last is
        // checked before the lookup.
        const size_t next = next_.load(std::memory_order_relaxed);
        if (next < rows_.size() && sameText(rows_[next].first->symbol, symbol)) {
            next_.store(next + 1, std::memory_order_relaxed);
            bring(*rows_[next].first, rows_[next].second);
            return rows_[next].first;
        }
        auto it = cache_->bySymbol.find(std::string(symbol));
        if (it == cache_->bySymbol.end()) return nullptr;
        RowCache::Row& row = *it->second;
        if (row.step == step_) {
            bring(row, row.row);
            return &row;
        }
        // A dictionary kept from an earlier step reads that step's row.
        for (const Entry& e : rows_)
            if (e.first == &row) {
                bring(row, e.second);
                return &row;
            }
        return nullptr;
    }

    void bringAll() const {
        if (detached_) return;
        for (const Entry& e : rows_) bring(*e.first, e.second);
    }

    // The keys may be shared with later steps: a change goes to a copy.
    void detach() {
        if (detached_) return;
        bringAll();
        keys_ = keys_->getValue().getAs<Dictionary>();
        detached_ = true;
        touch();
    }

    std::shared_ptr<RowCache> cache_;
    std::shared_ptr<LiveStepRows> live_;
    DictionarySP keys_;
    TableSP source_;
    mutable std::vector<ConstantSP> columns_;  // source_'s, found at the first row read
    std::vector<Entry> rows_;
    unsigned long long step_;
    bool detached_ = false;
    mutable std::atomic<size_t> next_{0};  // the entry of rows_ a reader in step order reads next
};

}  // namespace

RowDictionaries::RowDictionaries()
    : cache_(std::make_shared<RowCache>()), live_(std::make_shared<LiveStepRows>()) {}
RowDictionaries::~RowDictionaries() = default;

ConstantSP RowDictionaries::fill(const TableSP& table) {
    if (table.isNull()) return new Void();
    if (!cache_->sameSchema(table)) {
        // Dictionaries handed out earlier keep the cache they were made from.
        cache_ = std::make_shared<RowCache>();
        RowCache& c = *cache_;
        for (int j = 0; j < table->columns(); ++j) {
            c.names.push_back(table->getColumnName(j));
            c.types.push_back(table->getColumnType(j));
            c.nameKeys.emplace_back(new String(c.names.back()));
        }
        c.key = symbolColumnOf(table);
    }
    RowCache& c = *cache_;
    // A view's rows are read where they stand: no copy of its columns per call.
    auto* view = dynamic_cast<SubTable*>(table.get());
    TableSP source = view != nullptr ? view->getSource() : table;
    ConstantSP symbols = source->getColumn(c.key);
    bool coded = symbols->getType() == DT_SYMBOL && !symbols->getSymbolBase().isNull();
    if (coded && symbols->getSymbolBase().get() != c.codeBase.get()) {
        c.codeBase = symbols->getSymbolBase();
        c.byCode.clear();
    }
    bool texts = symbols->getType() == DT_STRING;
    unsigned long long step = ++c.steps;
    int n = table->size();
    // The step's rows in the source; when they follow one another (a range view, or the table itself)
    // their symbol texts are taken in one read.
    std::vector<INDEX>& sourceRows = c.sourceRows;
    sourceRows.resize(n);
    bool consecutive = true;
    for (int k = 0; k < n; ++k) {
        sourceRows[k] = view != nullptr ? view->getSourceRow(k) : k;
        consecutive = consecutive && sourceRows[k] == sourceRows[0] + k;
    }
    QuorinString** stepTexts = nullptr;
    if (texts && consecutive && n > 0 && !c.lastRows.empty()) {
        c.symbolTexts.resize(n);
        stepTexts = symbols->getStringConst(sourceRows[0], n, c.symbolTexts.data());
    }
    std::vector<RowCache::Row*> order;
    order.reserve(n);
    for (int k = 0; k < n; ++k) {
        INDEX i = sourceRows[k];
        int code = coded ? symbols->getInt(i) : -1;
        RowCache::Row* known = code >= 0 && code < static_cast<int>(c.byCode.size()) ? c.byCode[code] : nullptr;
        // Steps mostly list their symbols in the last step's order: the row at the same place is tried first.
        if (known == nullptr && stepTexts != nullptr && k < static_cast<int>(c.lastRows.size())) {
            const QuorinString* text = stepTexts[k];
            if (text != nullptr && sameText(c.lastRows[k]->symbol, text->view())) known = c.lastRows[k];
        } else if (known == nullptr && texts && k < static_cast<int>(c.lastRows.size())) {
            QuorinString* text = nullptr;
            QuorinString** got = symbols->getStringConst(i, 1, &text);
            if (got != nullptr && got[0] != nullptr && sameText(c.lastRows[k]->symbol, got[0]->view()))
                known = c.lastRows[k];
        }
        if (known == nullptr) {
            std::string symbol = symbols->getString(i);
            auto it = c.bySymbol.find(symbol);
            known = it != c.bySymbol.end() ? it->second.get() : &c.add(symbol, source, i, step);
            if (code >= 0) {
                if (code >= static_cast<int>(c.byCode.size())) c.byCode.resize(code + 1, nullptr);
                c.byCode[code] = known;
            }
        }
        RowCache::Row& row = *known;
        // A later row of a symbol replaces an earlier one.
        if (row.step != step) order.push_back(&row);
        row.step = step;
        row.row = i;
    }
    if (c.lastKeys.isNull() || order != c.lastRows) {
        c.lastKeys = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (RowCache::Row* row : order) c.lastKeys->set(row->key, row->dict);
        c.lastRows = order;
    }
    std::vector<StepRows::Entry> rows;
    rows.reserve(order.size());
    for (RowCache::Row* row : order) rows.emplace_back(row, row->row);
    auto* stepRows = new StepRows(cache_, live_, c.lastKeys, source, std::move(rows), step);
    ConstantSP result(stepRows);
    std::lock_guard<qrn::Mutex> lock(live_->mutex);
    live_->rows = stepRows;
    return result;
}

void RowDictionaries::keepRows() {
    // A step's dictionary nobody holds is gone already.
    std::lock_guard<qrn::Mutex> lock(live_->mutex);
    if (live_->rows != nullptr) live_->rows->ownRows();
    live_->rows = nullptr;
}

}  // namespace qrn::BacktestPlugin
