/*
 * Defines MetaCode, a code value shown as its script wrapped in "< " and " >", and the rules for
 * finding who made a value that holds code. makerOfCode walks a value depth-first with MakerWalk.
 * It merges the maker of each piece of code it meets through jointMaker, where any other maker
 * wins over "admin" and otherwise the first one met is kept. makerNow gives the acting user of a
 * heap, or an empty name when there is no heap.
 */
#include "MetaCode.h"

#include <unordered_set>

#include "BasicTable.h"
#include "Dictionary.h"
#include "OOClass.h"
#include "SystemFunction.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"
#include "ScriptNodes.h"
#include "../sql/SqlCode.h"

namespace qrn {

namespace {

// getScriptText strips exactly two characters from each end, so the two must change together:
// "x+1" becomes "< x+1 >" and comes back as "x+1".
std::string wrapped(const std::string& script) { return "< " + script + " >"; }

// Walks a value for the makers of the code it holds. Every kind that can hold another value is
// opened, at any depth (past what the stack holds the walk is refused in words); a container met
// twice (a dictionary holding itself) is walked once.
class MakerWalk {
public:
    // The starting maker takes part in every join, so it can be replaced only by jointMaker's
    // rules.
    explicit MakerWalk(std::string maker) : maker_(std::move(maker)) {}
    const std::string& maker() const { return maker_; }

    void walk(const ConstantSP& v) {
        if (v.isNull()) return;
        Util::checkValueNesting("makerOfCode");
        // MetaCode and HoldsCode are tested before the form, so they are read through their own
        // accessors rather than as plain scalars or containers.
        if (auto* m = dynamic_cast<const MetaCode*>(v.get())) {
            // A MetaCode is not recorded in seen_, so one reached twice is walked twice.
            join(m->getMaker());
            walk(m->getCode());
            return;
        }
        if (auto* h = dynamic_cast<const HoldsCode*>(v.get())) {
            // Visited before joining, so a HoldsCode reached again adds nothing.
            if (!firstVisit(v)) return;
            join(h->codeMaker());
            for (const ConstantSP& x : h->heldValues()) walk(x);
            return;
        }
        switch (v->getForm()) {
            case DF_VECTOR:
            case DF_PAIR:
            case DF_MATRIX:
                // Only vectors of ANY-type values are opened and recorded; a vector of plain
                // numbers is skipped without any visit.
                if (holdsObjects(v->getType()) && firstVisit(v))
                    for (INDEX i = 0; i < v->size(); ++i) walk(v->get(i));
                return;
            case DF_DICTIONARY: {
                auto* d = static_cast<const Dictionary*>(v.get());
                if (!holdsObjects(d->getType()) || !firstVisit(v)) return;
                // Each value as the dictionary holds it (values() answers copies).
                ConstantSP keys = d->keys();
                // getMember is called for each key, so the walk sees the dictionary's own values
                // rather than copies.
                for (INDEX i = 0; i < keys->size(); ++i) walk(d->getMember(keys->get(i)));
                return;
            }
            case DF_TABLE: {
                // Engines and database tables hold plain columns; an in-memory table is read at one moment.
                auto* t = dynamic_cast<const BasicTable*>(v.get());
                // Tables that are not BasicTable are skipped.
                if (t == nullptr || !firstVisit(v)) return;
                ObjectPtr<Table> view = t->readView();
                for (INDEX i = 0; i < view->columns(); ++i) {
                    ConstantSP column = view->getColumn(i);
                    // Only columns of ANY-type values are walked; columns of plain values cannot
                    // hold code.
                    if (!column.isNull() && holdsObjects(column->getType())) walk(column);
                }
                return;
            }
            default: scalar(v); return;  // a set holds plain scalars only
        }
    }

private:
    std::string maker_;
    std::unordered_set<const Constant*> seen_;

    // The current maker is passed first, so it wins when neither maker is empty or "admin".
    void join(const std::string& maker) { maker_ = jointMaker(maker_, maker); }
    // Keyed by address, so two distinct but equal containers are each walked.
    bool firstVisit(const ConstantSP& v) { return seen_.insert(v.get()).second; }
    static bool holdsObjects(DATA_TYPE type) { return Util::isAnyVectorType(type); }

    void walk(const std::vector<ConstantSP>& values) {
        for (const ConstantSP& x : values) walk(x);
    }

    void scalar(const ConstantSP& v) {
        const Constant* c = v.get();
        // Only function definitions, and objects further down, are recorded for scalars; other
        // scalars are never remembered.
        if (c->getType() == DT_FUNCTIONDEF && !firstVisit(v)) return;  // a function that holds itself
        if (auto* p = dynamic_cast<const PartialFunctionDef*>(c)) {
            // A partial application adds its own maker, then that of its function and of each
            // bound argument.
            join(p->getMaker());
            walk(ConstantSP(p->getFunction()));
            walk(p->getArguments());
        } else if (auto* f = dynamic_cast<const script::ScriptFunctionDef*>(c)) {
            // A script function adds the user it runs as and walks the values it captured.
            join(f->runsAs());
            walk(f->captured());
        } else if (auto* call = dynamic_cast<const sql::CallCode*>(c)) {
            walk(call->function());
            walk(call->arguments());
        } else if (auto* q = dynamic_cast<const sql::SqlCode*>(c)) {
            // Every clause of a query is walked, in this order and then the source, because each
            // may hold a function with its own maker.
            for (const auto* part : {&q->select, &q->where, &q->groupBy, &q->csort, &q->having, &q->orderBy})
                walk(*part);
            walk(q->from);
        } else if (auto* r = dynamic_cast<const Resource*>(c)) {
            // A resource can carry code only through its close procedure.
            walk(ConstantSP(r->getCloseProcedure()));
        } else if (auto* o = dynamic_cast<const OOInstance*>(c)) {
            const QuorinClassSP& cls = o->getClass();
            // Objects without a class are skipped; each object's attributes are walked once.
            if (cls.isNull() || !firstVisit(v)) return;
            for (int i = 0; i < cls->getAttributeCount(); ++i) walk(o->getMember(cls->getAttributeName(i)));
        }
    }
};

}  // namespace

// The code value is kept, so a later walk can reach the makers inside it.
MetaCode::MetaCode(const ConstantSP& code, std::string maker)
    : String(wrapped(code->getScript())), code_(code), maker_(std::move(maker)) {
    setType(DT_CODE);
    setCategory(SYSTEM);
}

// Built from text alone, so code_ stays default and a walk of getCode() finds nothing.
MetaCode::MetaCode(const std::string& script, std::string maker) : String(wrapped(script)), maker_(std::move(maker)) {
    setType(DT_CODE);
    setCategory(SYSTEM);
}

MetaCode::~MetaCode() = default;

std::string MetaCode::getScriptText() const {
    std::string text = getString();
    // Text shorter than the four wrapper characters gives an empty script.
    return text.size() >= 4 ? text.substr(2, text.size() - 4) : std::string();
}

// Both return a full copy that keeps the same maker.
ConstantSP MetaCode::getInstance() const { return new MetaCode(*this); }
ConstantSP MetaCode::getValue() const { return new MetaCode(*this); }

// Empty means no maker. For example, ("", "u1") gives "u1", ("admin", "u1") gives "u1", ("u1",
// "admin") gives "u1", and ("u1", "u2") gives "u1".
std::string jointMaker(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty() || a == b) return a;
    return a == "admin" ? b : a;
}

std::string makerOfCode(const ConstantSP& value, std::string maker) {
    MakerWalk w(std::move(maker));
    w.walk(value);
    return w.maker();
}

// Without a heap the answer is empty, which jointMaker treats as no maker at all.
std::string makerNow(Heap* heap) { return heap ? actingUser(heap) : std::string(); }

}  // namespace qrn
