// The executable nodes the script compiler builds: expressions, assignment
// targets and statements, each evaluating itself over a call frame.
// Included by ScriptCompiler.cpp alone: the nodes keep internal linkage, so the
// compiler sees every one of them when it inlines and devirtualises.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../functions/ReadingCalls.h"
#include "FunctionUtil.h"
#include "Heap.h"
#include "HeldStorage.h"
#include "MetaCode.h"
#include "ScriptNodes.h"
#include "ScriptStack.h"
#include "Session.h"
#include "SystemUtil.h"
#include "Void.h"

namespace qrn::script {

namespace {

// Deep enough for real recursion, shallow enough to stay inside a thread's stack.
constexpr int kMaxCallDepth = 1000;

[[noreturn]] void undefinedVariable(const std::string& name) {
    throw RuntimeException("Undefined variable '" + name + "'");
}

std::string countText(int n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

// Locals of one call: small frames live on the C++ stack.
class LocalFrame {
public:
    explicit LocalFrame(int n) {
        if (n > kSmall) {
            big_.reset(new ConstantSP[n]);
            data_ = big_.get();
        } else {
            data_ = small_;
        }
    }
    ConstantSP* data() { return data_; }

private:
    static constexpr int kSmall = 8;
    ConstantSP small_[kSmall];
    std::unique_ptr<ConstantSP[]> big_;
    ConstantSP* data_;
};

class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {
        if (depth_ + 1 > kMaxCallDepth)
            throw RuntimeException("Function calls are nested deeper than " + std::to_string(kMaxCallDepth));
        if (stackNearlyExhausted())
            throw RuntimeException("Function calls are nested too deeply for the thread's stack");
        ++depth_;
    }
    ~DepthGuard() { --depth_; }

private:
    int& depth_;
};

// ---------------------------------------------------------------- expressions

// Whether `part`, read from `obj`, is a piece of a table or matrix that an in-place call must not
// change alone (a column, a label vector).
bool partOfTableOrMatrix(const ConstantSP& obj, const ConstantSP& part) {
    return (obj->isTable() || obj->isMatrix()) && part.count() > 1 && copiedOnAssignment(*part);
}

// A call's answer that something else still holds (a global a user function returns, a part of a
// built-in's argument): an in-place change works on a value of its own, sharing storage until then.
inline ConstantSP answerToChange(ConstantSP v) {
    if (v.count() == 1 || !copiedOnAssignment(*v)) return v;
    return shareValue(v);
}

class ConstExpr : public Expr {
public:
    // Shared values (the VOID placeholders, built-ins) are already marked and
    // must not be written by concurrent compilations.
    explicit ConstExpr(ConstantSP v) : v_(std::move(v)) {
        if (v_->getType() != DT_VOID && v_->isTemporary()) v_->setTemporary(false);
        hasRaw_ = rawOf(v_, raw_);
    }
    ConstantSP eval(Frame&) const override { return v_; }
    bool isConstant() const override { return true; }
    const ConstantSP* ref(Frame&) const override { return &v_; }
    bool isPure() const override { return true; }
    bool evalRaw(Frame&, RawScalar& out) const override {
        out = raw_;
        return hasRaw_;
    }
    bool evalRawOr(Frame&, RawScalar& raw, ConstantSP& value) const override {
        if (hasRaw_) {
            raw = raw_;
            return true;
        }
        value = v_;
        return false;
    }

private:
    ConstantSP v_;
    RawScalar raw_;
    bool hasRaw_;
};

class GlobalVarExpr : public Expr {
public:
    explicit GlobalVarExpr(VariableCell* cell) : cell_(cell) {}
    // An undefined cell is not borrowed: eval finds the shared object or fails.
    const ConstantSP* ref(Frame&) const override { return cell_->value ? &cell_->value : nullptr; }
    ConstantSP eval(Frame& f) const override {
        if (!cell_->value) return sharedOrUndefined(f, cell_->name);
        return cell_->value;
    }
    bool isPure() const override { return true; }
    ConstantSP evalToChange(Frame& f) const override { return eval(f); }
    bool evalRaw(Frame& f, RawScalar& out) const override {
        if (!cell_->value) return rawOf(sharedOrUndefined(f, cell_->name), out);
        return rawOf(cell_->value, out);
    }
    bool evalRawOr(Frame& f, RawScalar& raw, ConstantSP& value) const override {
        if (!cell_->value) {
            value = sharedOrUndefined(f, cell_->name);
            return rawOf(value, raw);
        }
        if (rawOf(cell_->value, raw)) return true;
        value = cell_->value;
        return false;
    }

private:
    // A name the session does not define may be one its resolver knows (a
    // store table), else a shared object.
    static ConstantSP sharedOrUndefined(Frame& f, const std::string& name) {
        if (Session* s = f.heap ? f.heap->currentSession() : nullptr) {
            ConstantSP resolved = s->resolveName(name);
            if (resolved) return resolved;
        }
        ConstantSP v = SharedObjects::global().get(name);
        if (!v) undefinedVariable(name);
        return v;
    }

    VariableCell* cell_;
};

class LocalVarExpr : public Expr {
public:
    // reboundSlot: for a read-only parameter the function assigns to, the slot set once it has
    // (then it holds the function's own value); -1 otherwise.
    LocalVarExpr(int slot, std::string name, bool readOnlyParam = false, int reboundSlot = -1)
        : slot_(slot), name_(std::move(name)), readOnlyParam_(readOnlyParam), reboundSlot_(reboundSlot) {}
    ConstantSP eval(Frame& f) const override { return *ref(f); }
    // A read-only parameter holds the caller's value: what a mutable parameter is given from it is
    // a value of its own (a table stays shared).
    ConstantSP evalToChange(Frame& f) const override {
        const ConstantSP& v = *ref(f);
        if (!readOnlyParam_ || v->isTable() || (reboundSlot_ >= 0 && f.locals[reboundSlot_])) return v;
        if (v->isDictionary() || v->isSet()) return v->getValue();
        return shareValue(v);
    }
    const ConstantSP* ref(Frame& f) const override {
        const ConstantSP& v = f.locals[slot_];
        if (!v) undefinedVariable(name_);
        return &v;
    }
    bool isPure() const override { return true; }
    bool evalRaw(Frame& f, RawScalar& out) const override { return rawOf(*ref(f), out); }
    bool evalRawOr(Frame& f, RawScalar& raw, ConstantSP& value) const override {
        const ConstantSP& v = *ref(f);
        if (rawOf(v, raw)) return true;
        value = v;
        return false;
    }

    int slot() const { return slot_; }
    const std::string& name() const { return name_; }

private:
    int slot_;
    std::string name_;
    bool readOnlyParam_;
    int reboundSlot_;
};

// The value a `!` call changes, rooted in a read-only parameter: refused unless it is a table,
// however it was reached (a table is shared: a handler appends to the tables it is given, also
// through a dictionary or tuple of them).
class ReadOnlyParamGuard : public Expr {
public:
    ReadOnlyParamGuard(ExprPtr inner, int slot, std::string name, int reboundSlot)
        : inner_(std::move(inner)), slot_(slot), name_(std::move(name)), reboundSlot_(reboundSlot) {}
    ConstantSP eval(Frame& f) const override { return inner_->eval(f); }
    ConstantSP evalToChange(Frame& f) const override {
        const ConstantSP& root = f.locals[slot_];
        bool rebound = reboundSlot_ >= 0 && f.locals[reboundSlot_];
        if (rebound || (root && root->isTable())) return inner_->evalToChange(f);
        // read, not taken to change: the collection holding the table stays the caller's
        if (root) {
            ConstantSP target = inner_->eval(f);
            if (target && target->isTable()) return target;
        }
        throw RuntimeException("Cannot modify the read-only parameter '" + name_ + "'; declare it mutable");
    }

private:
    ExprPtr inner_;
    int slot_;
    std::string name_;
    int reboundSlot_;
};

// An operand read straight from its local slot when it is a local variable (no virtual call), else
// through the expression.
class OperandRead {
public:
    explicit OperandRead(const Expr& e) : e_(e) {
        if (auto* v = dynamic_cast<const LocalVarExpr*>(&e)) {
            slot_ = v->slot();
            name_ = &v->name();
        }
    }
    bool isLocal() const { return slot_ >= 0; }
    // The value kept where it is (a local, a constant) or computed into holder.
    const ConstantSP& operator()(Frame& f, ConstantSP& holder) const {
        if (slot_ >= 0) return local(f);
        return operand(e_, f, holder);
    }
    // As Expr::evalRawOr.
    bool evalRawOr(Frame& f, RawScalar& raw, ConstantSP& value) const {
        if (slot_ < 0) return e_.evalRawOr(f, raw, value);
        const ConstantSP& v = local(f);
        if (rawOf(v, raw)) return true;
        value = v;
        return false;
    }
    // Whether the value is kept somewhere (throws like ref for an undefined variable).
    bool kept(Frame& f) const {
        if (slot_ >= 0) {
            local(f);
            return true;
        }
        return e_.ref(f) != nullptr;
    }

private:
    const ConstantSP& local(Frame& f) const {
        const ConstantSP& v = f.locals[slot_];
        if (!v) undefinedVariable(*name_);
        return v;
    }

    const Expr& e_;
    int slot_ = -1;
    const std::string* name_ = nullptr;
};

class UnaryOpExpr : public Expr {
public:
    UnaryOpExpr(Op op, ExprPtr a) : op_(op), fn_(operatorFunction(op)), a_(std::move(a)), aRead_(*a_) {}
    // not x of a plain scalar is its falsity; -x of a plain INT, LONG or DOUBLE keeps its type (BOOL
    // and the rest go to the kernel).
    bool evalRawOr(Frame& f, RawScalar& r, ConstantSP& v) const override {
        RawScalar x;
        ConstantSP hx;
        if (aRead_.evalRawOr(f, x, hx)) {
            if (op_ == Op::Not) {
                r.type = DT_BOOL;
                r.l = !rawTruth(x);
                return true;
            }
            if (op_ == Op::Neg && x.type != DT_BOOL) {
                r.type = x.type;
                if (x.type == DT_DOUBLE)
                    r.d = -x.d;
                else
                    r.l = -x.l;
                return true;
            }
        }
        v = fn_(f.heap, hx ? hx : box(x), nothing());
        return rawOfPlain(*v, r);
    }
    ConstantSP eval(Frame& f) const override {
        RawScalar r;
        ConstantSP v;
        return evalRawOr(f, r, v) ? boxedOf(r, v) : v;
    }

private:
    Op op_;
    OperatorFn fn_;
    ExprPtr a_;
    OperandRead aRead_;
};

class BinaryOpExpr : public Expr {
public:
    BinaryOpExpr(Op op, ExprPtr a, ExprPtr b)
        : op_(op), fn_(operatorFunction(op)), a_(std::move(a)), b_(std::move(b)), aRead_(*a_), bRead_(*b_),
          pure_(isRawOperator(op) && a_->isPure() && b_->isPure()) {}
    bool isPure() const override { return pure_; }
    bool evalRaw(Frame& f, RawScalar& out) const override {
        RawScalar x, y;
        return pure_ && a_->evalRaw(f, x) && b_->evalRaw(f, y) && rawArithmetic(op_, x, y, out);
    }
    bool evalRawOr(Frame& f, RawScalar& r, ConstantSP& v) const override {
        RawScalar x, y;
        ConstantSP hx, hy;
        const bool rx = aRead_.evalRawOr(f, x, hx);
        const bool ry = bRead_.evalRawOr(f, y, hy);
        if (rx && ry && rawArithmetic(op_, x, y, r)) return true;
        v = fn_(f.heap, rx ? boxedOf(x, hx) : hx, ry ? boxedOf(y, hy) : hy);
        return false;
    }
    ConstantSP eval(Frame& f) const override {
        RawScalar r;
        ConstantSP v;
        return evalRawOr(f, r, v) ? box(r) : v;
    }

private:
    Op op_;
    OperatorFn fn_;
    ExprPtr a_, b_;
    OperandRead aRead_, bRead_;
    bool pure_;
};

// and / or: a scalar left operand that decides the result skips the right one.
class LogicalExpr : public Expr {
public:
    LogicalExpr(bool isAnd, ExprPtr a, ExprPtr b)
        : isAnd_(isAnd), fn_(operatorFunction(isAnd ? Op::And : Op::Or)), a_(std::move(a)), b_(std::move(b)),
          aRead_(*a_), bRead_(*b_), pure_(a_->isPure() && b_->isPure()) {}
    bool isPure() const override { return pure_; }
    bool evalRaw(Frame& f, RawScalar& out) const override {
        RawScalar x, y;
        if (!pure_ || !a_->evalRaw(f, x)) return false;
        bool truth = x.type == DT_DOUBLE ? x.d != 0 : x.l != 0;
        if (isAnd_ == truth) {
            if (!b_->evalRaw(f, y)) return false;
            truth = y.type == DT_DOUBLE ? y.d != 0 : y.l != 0;
        }
        out.type = DT_BOOL;
        out.l = truth;
        return true;
    }
    bool evalRawOr(Frame& f, RawScalar& r, ConstantSP& v) const override {
        RawScalar x, y;
        ConstantSP hx, hy;
        const bool rx = aRead_.evalRawOr(f, x, hx);
        // A non-null scalar left operand decides alone when it can; with a plain right one the
        // result is the right one's truth.
        bool known = rx;
        bool truth = rx && rawTruth(x);
        if (!rx && hx->isScalar() && !hx->isNull() && hx->getCategory() != LITERAL) {
            known = true;
            truth = hx->getBool() != 0;
        }
        if (known && truth != isAnd_) {
            r.type = DT_BOOL;
            r.l = truth;
            return true;
        }
        const bool ry = bRead_.evalRawOr(f, y, hy);
        if (known && ry) {
            r.type = DT_BOOL;
            r.l = rawTruth(y);
            return true;
        }
        v = fn_(f.heap, rx ? boxedOf(x, hx) : hx, ry ? boxedOf(y, hy) : hy);
        return false;
    }
    ConstantSP eval(Frame& f) const override {
        RawScalar r;
        ConstantSP v;
        return evalRawOr(f, r, v) ? box(r) : v;
    }

private:
    bool isAnd_;
    OperatorFn fn_;
    ExprPtr a_, b_;
    OperandRead aRead_, bRead_;
    bool pure_;
};

// x between lo:hi, both ends included.
class BetweenExpr : public Expr {
public:
    BetweenExpr(ExprPtr x, ExprPtr lo, ExprPtr hi) : x_(std::move(x)), lo_(std::move(lo)), hi_(std::move(hi)) {}
    ConstantSP eval(Frame& f) const override {
        ConstantSP x = x_->eval(f);
        ConstantSP lo = lo_->eval(f);
        ConstantSP hi = hi_->eval(f);
        ConstantSP above = operatorFunction(Op::Ge)(f.heap, x, lo);
        ConstantSP below = operatorFunction(Op::Le)(f.heap, x, hi);
        return operatorFunction(Op::And)(f.heap, above, below);
    }

private:
    ExprPtr x_, lo_, hi_;
};

std::vector<ConstantSP> evalAll(Frame& f, const std::vector<ExprPtr>& items) {
    std::vector<ConstantSP> out;
    out.reserve(items.size());
    for (const ExprPtr& e : items) out.push_back(e->eval(f));
    return out;
}

// Argument lists of built-in calls, reused: a call takes a list of the thread's spares and gives
// it back emptied, so calls (nested ones too) allocate no list each.
class ArgumentList {
public:
    ArgumentList() {
        std::vector<std::vector<ConstantSP>>& s = spares();
        if (s.empty()) return;
        list_ = std::move(s.back());
        s.pop_back();
    }
    ~ArgumentList() {
        list_.clear();
        std::vector<std::vector<ConstantSP>>& s = spares();
        if (s.size() < kKept && list_.capacity() <= kLongest) s.push_back(std::move(list_));
    }
    std::vector<ConstantSP>& operator*() { return list_; }

private:
    static constexpr size_t kKept = 64, kLongest = 64;
    static std::vector<std::vector<ConstantSP>>& spares() {
        thread_local std::vector<std::vector<ConstantSP>> s;
        return s;
    }
    std::vector<ConstantSP> list_;
};

class SystemCallExpr : public Expr {
public:
    SystemCallExpr(const SystemFunction* fn, std::vector<ExprPtr> args) : fn_(fn), args_(std::move(args)) {
        // A function that changes its argument must not change a literal.
        modifies_ = !fn_->name.empty() && fn_->name.back() == '!';
    }
    ConstantSP eval(Frame& f) const override {
        ArgumentList list;
        std::vector<ConstantSP>& vals = *list;
        if (modifies_)
            for (const ExprPtr& e : args_) vals.push_back(e->evalToChange(f));
        else
            for (const ExprPtr& e : args_) vals.push_back(e->eval(f));
        return callSystem(*fn_, f.heap, vals);
    }
    // A `!` call answers the value it changed: a chain of them goes on changing it. Another built-in
    // may answer a part of its argument (a label vector, a tuple's element): that is copied.
    ConstantSP evalToChange(Frame& f) const override {
        ConstantSP v = eval(f);
        return modifies_ ? v : answerToChange(std::move(v));
    }

private:
    const SystemFunction* fn_;
    std::vector<ExprPtr> args_;
    bool modifies_;
};

// isNull(x) and isValid(x) of a scalar: its null mark as a plain BOOL, with no call. Other
// values, and a JIT version whose calls go to a registered native entry, take the call.
class NullTestExpr : public Expr {
public:
    NullTestExpr(const SystemFunction* fn, ExprPtr arg, bool valid)
        : fn_(fn), arg_(std::move(arg)), argRead_(*arg_), valid_(valid) {}
    bool evalRawOr(Frame& f, RawScalar& r, ConstantSP& v) const override {
        RawScalar x;
        ConstantSP hx;
        const bool rx = argRead_.evalRawOr(f, x, hx);
        if (rx || (hx->isScalar() && !callsNativeEntry(*fn_))) {
            r.type = DT_BOOL;
            r.l = (!rx && hx->isNull()) != valid_;
            return true;
        }
        ArgumentList list;
        (*list).push_back(std::move(hx));
        v = callSystem(*fn_, f.heap, *list);
        return false;
    }
    ConstantSP eval(Frame& f) const override {
        RawScalar r;
        ConstantSP v;
        return evalRawOr(f, r, v) ? box(r) : v;
    }

private:
    const SystemFunction* fn_;
    ExprPtr arg_;
    OperandRead argRead_;
    bool valid_;
};

// table(x as a, ...): the columns written with `as` take those names.
class NamedColumnsCallExpr : public Expr {
public:
    NamedColumnsCallExpr(const SystemFunction* fn, std::vector<ExprPtr> args, std::vector<std::string> names)
        : fn_(fn), args_(std::move(args)), names_(std::move(names)) {}
    ConstantSP eval(Frame& f) const override {
        std::vector<ConstantSP> vals = evalAll(f, args_);
        std::vector<ConstantSP> kept = vals;
        ConstantSP result = callSystem(*fn_, f.heap, vals);
        // table(capacity:size, names, types) takes its names from its arguments
        bool schemaForm = kept.size() == 3 && !kept[0].isNull() && kept[0]->isPair();
        if (schemaForm) return result;
        // Named from the arguments the call read (a table's view), not a second read of a table
        // another thread may change meanwhile.
        for (size_t i = 0; i < vals.size() && i < kept.size(); ++i)
            if (vals[i].isNull()) vals[i] = kept[i];
        nameColumns(result, vals.size() == kept.size() ? vals : kept, names_);
        return result;
    }

private:
    const SystemFunction* fn_;
    std::vector<ExprPtr> args_;
    std::vector<std::string> names_;
};

// A call of a user function through its cell; while the cell is empty a
// global variable of the same name may hold a function value.
class UserCallExpr : public Expr {
public:
    UserCallExpr(FunctionCell* cell, VariableCell* fallback, std::vector<ExprPtr> args)
        : cell_(cell), fallback_(fallback), args_(std::move(args)) {}
    ConstantSP eval(Frame& f) const override {
        // Held while it runs: the call may replace or undefine its own definition.
        std::shared_ptr<UserFunction> held = cell_->fn;
        const UserFunction* fn = held.get();
        if (!fn) {
            if (fallback_ && fallback_->value) {
                std::vector<ConstantSP> vals = evalAll(f, args_);
                return callValue(f.heap, fallback_->value, vals);
            }
            throw RuntimeException("Undefined function '" + cell_->name + "'");
        }
        if (args_.size() > fn->params.size())
            throw RuntimeException("Function '" + fn->displayName() + "' takes at most " +
                                   countText(int(fn->params.size())) + " but got " + std::to_string(args_.size()));
        LocalFrame frame(fn->frameSize);
        ConstantSP* locals = frame.data();
        for (size_t i = 0; i < args_.size(); ++i) {
            // A mutable parameter must not write into a literal, a part of a table or matrix, or a
            // scalar that assignment shares.
            if (!fn->params[i].isMutable) {
                locals[i] = args_[i]->eval(f);
                continue;
            }
            locals[i] = args_[i]->evalToChange(f);
            if (locals[i]->isScalar() && !args_[i]->isConstant()) locals[i] = locals[i]->getValue();
        }
        return fn->invoke(*f.state, f.heap, locals, args_.size(), nullptr);
    }
    ConstantSP evalToChange(Frame& f) const override { return answerToChange(eval(f)); }

private:
    FunctionCell* cell_;
    VariableCell* fallback_;
    std::vector<ExprPtr> args_;
};

class ValueCallExpr : public Expr {
public:
    ValueCallExpr(ExprPtr callee, std::vector<ExprPtr> args) : callee_(std::move(callee)), args_(std::move(args)) {}
    ConstantSP eval(Frame& f) const override {
        ConstantSP fn = callee_->eval(f);
        std::vector<ConstantSP> vals = evalAll(f, args_);
        return callValue(f.heap, fn, vals);
    }
    ConstantSP evalToChange(Frame& f) const override { return answerToChange(eval(f)); }

private:
    ExprPtr callee_;
    std::vector<ExprPtr> args_;
};

class IndexCode : public Expr {
public:
    // `live`: the object of an assignment target, which must reach the table itself.
    IndexCode(ExprPtr obj, ExprPtr idx, bool live = false)
        : obj_(std::move(obj)), idx_(std::move(idx)), objRead_(*obj_), idxRead_(*idx_), live_(live) {}
    ConstantSP eval(Frame& f) const override {
        ConstantSP ho, hi;
        const ConstantSP& o = idxRead_.kept(f) ? objRead_(f, ho) : (ho = obj_->eval(f));
        const ConstantSP& k = idxRead_(f, hi);
        if (!live_) {
            if (const ConstantSP* e = entryRef(o, k, hint_)) return *e;
            return readIndex(f.heap, o, k, &hint_);
        }
        // The element an assignment writes into is this container's own.
        const ConstantSP* e = entryRef(o, k, hint_);
        return ownedElement(o, k, e ? *e : writeIndex(f.heap, o, k, &hint_));
    }
    // A column of a table or matrix must not change alone; an element a tuple or dictionary shares
    // with another container (the one it was written from) is first made this one's own.
    ConstantSP evalToChange(Frame& f) const override {
        ConstantSP o = obj_->evalToChange(f);
        ConstantSP hi;
        const ConstantSP& k = idxRead_(f, hi);
        ConstantSP v;
        if (const ConstantSP* e = entryRef(o, k, hint_))
            v = *e;
        else
            v = live_ ? writeIndex(f.heap, o, k, &hint_) : readIndex(f.heap, o, k, &hint_);
        return partOfTableOrMatrix(o, v) ? shareValue(v) : ownedElement(o, k, std::move(v));
    }
    // A typed dictionary's number is read without the object a read would make.
    bool evalRawOr(Frame& f, RawScalar& r, ConstantSP& v) const override {
        ConstantSP ho, hi;
        const ConstantSP& o = idxRead_.kept(f) ? objRead_(f, ho) : (ho = obj_->eval(f));
        const ConstantSP& k = idxRead_(f, hi);
        const ConstantSP* e;
        switch (readTextKeyed(o, k, hint_, e, r)) {
            case TextRead::Entry:
                v = *e;
                return false;
            case TextRead::Raw: return true;
            case TextRead::None: break;
        }
        // Other dictionaries answer a scalar key themselves, as index() would ask them.
        if (o->isDictionary() && k->isScalar() && (v = o->getMember(k))) return rawOfPlain(*v, r);
        v = live_ ? writeIndex(f.heap, o, k, &hint_) : readIndex(f.heap, o, k, &hint_);
        return rawOfPlain(*v, r);
    }

private:
    ExprPtr obj_, idx_;
    OperandRead objRead_, idxRead_;
    bool live_;
    mutable SlotHint hint_;
};

// obj.name and obj["name"] read: a JIT instance's attribute straight from its cell, a text-keyed
// dictionary's entry by the name's text.
class MemberReadExpr : public Expr {
public:
    MemberReadExpr(ExprPtr obj, const std::string& name)
        : obj_(std::move(obj)), objRead_(*obj_), name_(makeString(name)), text_(name) {
        name_->setTemporary(false);
    }
    bool evalRawOr(Frame& f, RawScalar& r, ConstantSP& v) const override {
        ConstantSP ho;
        return readMember(f.heap, objRead_(f, ho), name_, text_, cache_, r, v);
    }
    ConstantSP eval(Frame& f) const override {
        RawScalar r;
        ConstantSP v;
        return evalRawOr(f, r, v) ? boxedOf(r, v) : v;
    }
    // t.b: the column must not change alone; d.k shared with another container is made d's own.
    ConstantSP evalToChange(Frame& f) const override {
        ConstantSP o = obj_->evalToChange(f);
        RawScalar r;
        ConstantSP v;
        if (readMember(f.heap, o, name_, text_, cache_, r, v)) return boxedOf(r, v);
        return partOfTableOrMatrix(o, v) ? shareValue(v) : ownedElement(o, name_, std::move(v));
    }

private:
    ExprPtr obj_;
    OperandRead objRead_;
    ConstantSP name_;
    std::string text_;
    mutable MemberCache cache_;
};

class PairExprC : public Expr {
public:
    PairExprC(ExprPtr a, ExprPtr b) : a_(std::move(a)), b_(std::move(b)) {}
    ConstantSP eval(Frame& f) const override {
        ConstantSP x = a_ ? a_->eval(f) : openEnd();
        ConstantSP y = b_ ? b_->eval(f) : openEnd();
        return makePair(f.heap, x, y);
    }

private:
    ExprPtr a_, b_;
};

// Items of a collection a script writes that go in as adopted values: vectors, tuples among them
// (a tuple's share is one level deep, so `x = (x, 1)` in a loop stays cheap).
bool keptAsCopy(const Constant& item) { return !item.isScalar(); }

class CollectionExpr : public Expr {
public:
    enum Kind { Vector, Tuple };
    CollectionExpr(Kind kind, std::vector<ExprPtr> items) : kind_(kind), items_(std::move(items)) {}
    ConstantSP eval(Frame& f) const override {
        std::vector<ConstantSP> vals = evalAll(f, items_);
        // The collection keeps its items: a vector or tuple held elsewhere (a literal, a variable, a
        // table's column) goes in as a share of its own, so editing an element never changes its source.
        for (ConstantSP& v : vals)
            if (keptAsCopy(*v)) v = adoptValue(std::move(v));
        return kind_ == Vector ? makeVector(vals) : makeTuple(vals);
    }

private:
    Kind kind_;
    std::vector<ExprPtr> items_;
};

class DictExprC : public Expr {
public:
    DictExprC(std::vector<ExprPtr> keys, std::vector<ExprPtr> values) : keys_(std::move(keys)), values_(std::move(values)) {}
    ConstantSP eval(Frame& f) const override {
        std::vector<ConstantSP> k = evalAll(f, keys_);
        std::vector<ConstantSP> v = evalAll(f, values_);
        for (ConstantSP& value : v)
            if (keptAsCopy(*value)) value = adoptValue(std::move(value));   // as a collection's items
        return makeDictionary(k, v);
    }

private:
    std::vector<ExprPtr> keys_, values_;
};

// A lambda or anonymous def: a function value holding copies of the
// enclosing locals it uses.
class LambdaExpr : public Expr {
public:
    LambdaExpr(std::shared_ptr<UserFunction> fn, std::vector<int> outerSlots)
        : fn_(std::move(fn)), outerSlots_(std::move(outerSlots)) {}
    ConstantSP eval(Frame& f) const override {
        std::vector<ConstantSP> captured;
        captured.reserve(outerSlots_.size());
        for (int slot : outerSlots_) captured.push_back(f.locals[slot]);
        return new ScriptFunctionDef(f.state->shared_from_this(), fn_, std::move(captured));
    }

private:
    std::shared_ptr<UserFunction> fn_;
    std::vector<int> outerSlots_;
};

// A named user function used as a value.
class FunctionRefExpr : public Expr {
public:
    explicit FunctionRefExpr(FunctionCell* cell) : cell_(cell) {}
    ConstantSP eval(Frame& f) const override {
        if (!cell_->fn) throw RuntimeException("Undefined function '" + cell_->name + "'");
        return new ScriptFunctionDef(f.state->shared_from_this(), cell_->fn, {});
    }

private:
    FunctionCell* cell_;
};

class PartialExprC : public Expr {
public:
    PartialExprC(ExprPtr callee, std::vector<ExprPtr> args) : callee_(std::move(callee)), args_(std::move(args)) {}
    ConstantSP eval(Frame& f) const override {
        ConstantSP fn = callee_->eval(f);
        if (fn->getType() != DT_FUNCTIONDEF) throw RuntimeException("Only a function can be partially applied");
        std::vector<ConstantSP> fixed;
        fixed.reserve(args_.size());
        for (const ExprPtr& a : args_) fixed.push_back(a ? a->eval(f) : ConstantSP());   // empty: open
        return Util::createPartialFunction(FunctionDefSP(static_cast<FunctionDef*>(fn.get())), fixed, f.heap);
    }

private:
    ExprPtr callee_;
    std::vector<ExprPtr> args_;
};

class UnsupportedExpr : public Expr {
public:
    explicit UnsupportedExpr(std::string what) : what_(std::move(what)) {}
    ConstantSP eval(Frame&) const override { throw RuntimeException(what_ + " is not supported yet"); }

private:
    std::string what_;
};

// ---------------------------------------------------------------- targets

class GlobalTarget : public Target {
public:
    explicit GlobalTarget(VariableCell* cell) : cell_(cell) {}
    void store(Frame&, ConstantSP value) const override { cell_->value = adoptValue(std::move(value)); }
    ConstantSP load(Frame&) const override {
        if (!cell_->value) undefinedVariable(cell_->name);
        return cell_->value;
    }
    void storeRaw(Frame& f, const RawScalar& r) const override {
        if (!assignRawInPlace(cell_->value, r)) store(f, box(r));
    }
    bool loadRaw(Frame&, RawScalar& out) const override {
        if (!cell_->value) undefinedVariable(cell_->name);
        return rawOf(cell_->value, out);
    }

private:
    VariableCell* cell_;
};

class LocalTarget : public Target {
public:
    LocalTarget(int slot, std::string name) : slot_(slot), name_(std::move(name)) {}
    void store(Frame& f, ConstantSP value) const override { f.locals[slot_] = adoptValue(std::move(value)); }
    ConstantSP load(Frame& f) const override {
        if (!f.locals[slot_]) undefinedVariable(name_);
        return f.locals[slot_];
    }
    void storeRaw(Frame& f, const RawScalar& r) const override {
        if (!assignRawInPlace(f.locals[slot_], r)) store(f, box(r));
    }
    bool loadRaw(Frame& f, RawScalar& out) const override {
        if (!f.locals[slot_]) undefinedVariable(name_);
        return rawOf(f.locals[slot_], out);
    }
    // A text element is written into the variable's own string when nothing else holds it.
    void storeElement(Frame& f, const ConstantSP& vec, INDEX i) const override {
        ConstantSP& cur = f.locals[slot_];
        if (!rewriteTextElement(cur, vec, i)) store(f, vec->get(i));
    }

private:
    int slot_;
    std::string name_;
};

// An assignment to a read-only parameter: from then on the parameter holds the function's own
// value, which its in-place calls may change. Until then the slot holds the caller's object, which
// is replaced, never written into.
class ReboundParamTarget : public LocalTarget {
public:
    ReboundParamTarget(int slot, std::string name, int reboundSlot)
        : LocalTarget(slot, std::move(name)), reboundSlot_(reboundSlot) {}
    void store(Frame& f, ConstantSP value) const override {
        LocalTarget::store(f, std::move(value));
        markRebound(f);
    }
    void storeRaw(Frame& f, const RawScalar& r) const override {
        if (f.locals[reboundSlot_]) LocalTarget::storeRaw(f, r);
        else store(f, box(r));
    }
    void storeElement(Frame& f, const ConstantSP& vec, INDEX i) const override {
        if (f.locals[reboundSlot_]) LocalTarget::storeElement(f, vec, i);
        else store(f, vec->get(i));
    }

private:
    void markRebound(Frame& f) const {
        static const ConstantSP marker = makeBool(true);
        f.locals[reboundSlot_] = marker;
    }
    int reboundSlot_;
};


// The value an indexed assignment writes into when it is not a variable (f()[0] = 1): the value an
// in-place call would change.
class ChangedValueExpr : public Expr {
public:
    explicit ChangedValueExpr(ExprPtr e) : e_(std::move(e)) {}
    ConstantSP eval(Frame& f) const override { return e_->evalToChange(f); }
    ConstantSP evalToChange(Frame& f) const override { return e_->evalToChange(f); }

private:
    ExprPtr e_;
};

// obj[idx] = value and obj.name = value, written into obj in place.
class IndexTarget : public Target {
public:
    // table: for t.x[i] = v and t[`x][i] = v, the expression of t, whose lock (when another thread may
    // append to it) is held while the element is written.
    IndexTarget(ExprPtr obj, ExprPtr idx, ExprPtr table = nullptr)
        : obj_(std::move(obj)), idx_(std::move(idx)), table_(std::move(table)), objRead_(*obj_), idxRead_(*idx_),
          constKey_(idx_->isConstant()) {}
    void store(Frame& f, ConstantSP value) const override {
        LockGuard<Mutex> guard = tableLock(f);
        ConstantSP ho, hi;
        const ConstantSP& o = idxRead_.kept(f) ? objRead_(f, ho) : (ho = obj_->eval(f));
        assignIndex(f.heap, o, idxRead_(f, hi), adoptValue(std::move(value)), &hint_);
    }
    // d[k] = number: the entry's own value is rewritten when only the
    // dictionary holds it (the count is the dictionary's and ours).
    void storeRaw(Frame& f, const RawScalar& r) const override {
        LockGuard<Mutex> guard = tableLock(f);
        ConstantSP ho, hi;
        const ConstantSP& o = idxRead_.kept(f) ? objRead_(f, ho) : (ho = obj_->eval(f));
        const ConstantSP& k = idxRead_(f, hi);
        if (o->isDictionary() && k->isScalar() &&
            (assignEntryRaw(constKey_ ? &entry_ : nullptr, o, k, r, &hint_) || writeNumberEntry(o, k, hint_, r)))
            return;
        if (constKey_ && writeMemberRaw(o, k, member_, r)) return;
        assignIndex(f.heap, o, k, adoptValue(box(r)), &hint_);
    }
    ConstantSP load(Frame& f) const override {
        ConstantSP o = obj_->eval(f);
        return index(f.heap, o, idx_->eval(f));
    }

private:
    LockGuard<Mutex> tableLock(Frame& f) const {
        return table_ ? lockTableForWrite(table_->eval(f)) : LockGuard<Mutex>();
    }

    ExprPtr obj_, idx_, table_;
    OperandRead objRead_, idxRead_;
    bool constKey_;
    mutable EntryCache entry_;
    mutable MemberCache member_;
    mutable SlotHint hint_;
};

// ---------------------------------------------------------------- statements

class ExprStmtC : public Stmt {
public:
    ExprStmtC(ExprPtr e, bool top) : e_(std::move(e)), top_(top) {}
    Flow exec(Frame& f) const override {
        ConstantSP v = e_->eval(f);
        if (top_) f.result = std::move(v);
        return Flow::Normal;
    }
    bool isExpression() const override { return top_; }

private:
    ExprPtr e_;
    bool top_;
};

class AssignStmtC : public Stmt {
public:
    AssignStmtC(TargetPtr t, ExprPtr v, Op op)
        : t_(std::move(t)), v_(std::move(v)), vRead_(*v_), op_(op),
          compound_(op == Op::None ? nullptr : operatorFunction(op)) {}
    Flow exec(Frame& f) const override {
        RawScalar cur, v, r;
        ConstantSP val;
        const bool raw = vRead_.evalRawOr(f, v, val);
        if (!compound_) {
            // A plain scalar is stored by value: the target keeps no object it shares.
            if (raw)
                t_->storeRaw(f, v);
            else
                t_->store(f, std::move(val));
            return Flow::Normal;
        }
        if (raw && t_->loadRaw(f, cur) && rawArithmetic(op_, cur, v, r)) {
            t_->storeRaw(f, r);
            return Flow::Normal;
        }
        ConstantSP old = t_->load(f);
        const ConstantSP& y = raw ? boxedOf(v, val) : val;
        ConstantSP result = scalarArithmetic(op_, old, y);
        t_->store(f, result ? result : compound_(f.heap, old, y));
        return Flow::Normal;
    }

private:
    TargetPtr t_;
    ExprPtr v_;
    OperandRead vRead_;
    Op op_;
    OperatorFn compound_;
};

class MultiAssignC : public Stmt {
public:
    MultiAssignC(std::vector<TargetPtr> targets, std::vector<ExprPtr> values)
        : targets_(std::move(targets)), values_(std::move(values)) {}
    Flow exec(Frame& f) const override {
        const size_t n = targets_.size();
        if (values_.size() == 1) {
            ConstantSP all = values_[0]->eval(f);
            if (all->isScalar() || all->size() != static_cast<INDEX>(n))
                throw RuntimeException("Cannot unpack the value into " + std::to_string(n) + " variables");
            std::vector<ConstantSP> parts;
            parts.reserve(n);
            for (size_t i = 0; i < n; ++i) parts.push_back(all->get(static_cast<INDEX>(i)));
            for (size_t i = 0; i < n; ++i) targets_[i]->store(f, std::move(parts[i]));
        } else {
            // All values first, so a, b = b, a swaps.
            std::vector<ConstantSP> vals = evalAll(f, values_);
            for (size_t i = 0; i < n; ++i) targets_[i]->store(f, std::move(vals[i]));
        }
        return Flow::Normal;
    }

private:
    std::vector<TargetPtr> targets_;
    std::vector<ExprPtr> values_;
};

class BlockC : public Stmt {
public:
    explicit BlockC(std::vector<StmtPtr> stmts) : stmts_(std::move(stmts)) {}
    Flow exec(Frame& f) const override {
        for (const StmtPtr& s : stmts_) {
            Flow fl = s->exec(f);
            if (fl != Flow::Normal) return fl;
        }
        return Flow::Normal;
    }

private:
    std::vector<StmtPtr> stmts_;
};

class IfC : public Stmt {
public:
    IfC(ExprPtr cond, StmtPtr then, StmtPtr otherwise)
        : cond_(std::move(cond)), then_(std::move(then)), otherwise_(std::move(otherwise)) {}
    Flow exec(Frame& f) const override {
        if (conditionHolds(*cond_, f)) return then_->exec(f);
        return otherwise_ ? otherwise_->exec(f) : Flow::Normal;
    }

private:
    ExprPtr cond_;
    StmtPtr then_, otherwise_;
};

// if (cond) break / continue: the jump's flow straight from the condition.
class IfJumpC : public Stmt {
public:
    IfJumpC(ExprPtr cond, Flow flow) : cond_(std::move(cond)), flow_(flow) {}
    Flow exec(Frame& f) const override { return conditionHolds(*cond_, f) ? flow_ : Flow::Normal; }

private:
    ExprPtr cond_;
    Flow flow_;
};

class LoopC : public Stmt {
public:
    // cond null: forever; checkFirst false: do / while.
    LoopC(StmtPtr init, ExprPtr cond, StmtPtr step, StmtPtr body, bool checkFirst)
        : init_(std::move(init)), cond_(std::move(cond)), step_(std::move(step)), body_(std::move(body)),
          checkFirst_(checkFirst) {}
    Flow exec(Frame& f) const override {
        if (init_) init_->exec(f);
        bool first = true;
        for (;;) {
            if ((checkFirst_ || !first) && cond_ && !conditionHolds(*cond_, f)) return Flow::Normal;
            first = false;
            Flow fl = body_->exec(f);
            if (fl == Flow::Break) return Flow::Normal;
            if (fl == Flow::Return) return fl;
            if (step_) step_->exec(f);
        }
    }

private:
    StmtPtr init_;
    ExprPtr cond_;
    StmtPtr step_, body_;
    bool checkFirst_;
};

class ForInC : public Stmt {
public:
    ForInC(TargetPtr var, ExprPtr iterable, StmtPtr body)
        : var_(std::move(var)), iterable_(std::move(iterable)), body_(std::move(body)) {}
    Flow exec(Frame& f) const override {
        ConstantSP it = iterable_->eval(f);
        if (it->isPair()) return range(f, it);
        if (it->isScalar()) return step(f, it);
        if (it->isDictionary()) it = it->keys();
        if (!it->isVector() && !it->isTable() && !it->isSet())
            throw RuntimeException("A for loop cannot iterate over a value of this form");
        if (it->isSet()) it = it->keys();
        const INDEX n = it->isTable() ? it->rows() : it->size();
        const bool elements = it->isVector();
        for (INDEX i = 0; i < n; ++i) {
            if (elements)
                var_->storeElement(f, it, i);
            else
                var_->store(f, it->get(i));
            Flow fl = body_->exec(f);
            if (fl == Flow::Continue) fl = Flow::Normal;
            if (fl == Flow::Break) break;
            if (fl == Flow::Return) return fl;
        }
        return Flow::Normal;
    }

private:
    Flow step(Frame& f, ConstantSP item) const {
        var_->store(f, std::move(item));
        Flow fl = body_->exec(f);
        return fl == Flow::Continue ? Flow::Normal : fl;
    }

    // for (i in a:b) runs i over [a, b).
    Flow range(Frame& f, const ConstantSP& pair) const {
        DATA_TYPE t = pair->getType();
        if (t != DT_INT && t != DT_LONG && t != DT_SHORT && t != DT_CHAR)
            throw RuntimeException("A for loop over a pair needs integer bounds");
        const long long lo = pair->getLong(0), hi = pair->getLong(1);
        RawScalar r;
        r.type = t == DT_LONG ? DT_LONG : DT_INT;
        for (long long i = lo; i < hi; ++i) {
            r.l = i;
            var_->storeRaw(f, r);
            Flow fl = body_->exec(f);
            if (fl == Flow::Continue) fl = Flow::Normal;
            if (fl == Flow::Break) break;
            if (fl == Flow::Return) return fl;
        }
        return Flow::Normal;
    }

    TargetPtr var_;
    ExprPtr iterable_;
    StmtPtr body_;
};

class JumpC : public Stmt {
public:
    explicit JumpC(Flow flow) : flow_(flow) {}
    Flow exec(Frame&) const override { return flow_; }

private:
    Flow flow_;
};

class ReturnC : public Stmt {
public:
    explicit ReturnC(ExprPtr v) : v_(std::move(v)) {}
    Flow exec(Frame& f) const override {
        f.result = v_ ? v_->eval(f) : nothing();
        return Flow::Return;
    }

private:
    ExprPtr v_;
};

class DefC : public Stmt {
public:
    DefC(FunctionCell* cell, std::shared_ptr<UserFunction> fn) : cell_(cell), fn_(std::move(fn)) {}
    Flow exec(Frame&) const override {
        if (cell_->fn != fn_) cell_->fn = fn_;
        return Flow::Normal;
    }

private:
    FunctionCell* cell_;
    std::shared_ptr<UserFunction> fn_;
};

class PrintC : public Stmt {
public:
    explicit PrintC(std::vector<ExprPtr> args) : args_(std::move(args)) {}
    Flow exec(Frame& f) const override {
        for (const ExprPtr& a : args_) {
            ConstantSP v = a->eval(f);
            if (!f.state->printer) continue;
            std::string text;
            try {
                text = builtin::viewedValue(v)->getString();
            } catch (const Util::ValueNestingException& e) {
                if (!e.function().empty()) throw;
                throw Util::ValueNestingException("print", e.limit());
            }
            f.state->printer(text);
        }
        return Flow::Normal;
    }

private:
    std::vector<ExprPtr> args_;
};

class TryC : public Stmt {
public:
    TryC(StmtPtr body, TargetPtr var, StmtPtr handler)
        : body_(std::move(body)), var_(std::move(var)), handler_(std::move(handler)) {}
    Flow exec(Frame& f) const override {
        std::string message;
        try {
            return body_->exec(f);
        } catch (const std::exception& e) {
            message = errorText(e);
        }
        if (var_) var_->store(f, makeString(message));
        return handler_->exec(f);
    }

private:
    StmtPtr body_;
    TargetPtr var_;
    StmtPtr handler_;
};

class ShareC : public Stmt {
public:
    ShareC(ExprPtr value, std::string name) : value_(std::move(value)), name_(std::move(name)) {}
    Flow exec(Frame& f) const override {
        SharedObjects::global().share(name_, value_->eval(f));
        return Flow::Normal;
    }

private:
    ExprPtr value_;
    std::string name_;
};

}  // namespace

}  // namespace qrn::script
