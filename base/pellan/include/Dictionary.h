// Dictionaries: scalar keys of one type mapped to values of one type (or ANY).
// Ordered dictionaries iterate in insertion order; unordered ones promise no
// order. The implementations (src/containers) keep keys in a typed hash index,
// values in one engine vector.
#pragma once

#include <string>
#include <string_view>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class Dictionary : public Constant {
public:
    // The data type of a dictionary is its value type.
    Dictionary(DATA_TYPE keyType, DATA_TYPE valueType, DATA_CATEGORY valueCategory);
    // A copy is another dictionary: it takes a version of its own.
    Dictionary(const Dictionary& other);
    Dictionary& operator=(const Dictionary& other);
    ~Dictionary() override;

    DATA_TYPE getKeyType() const override { return keyType_; }
    DATA_CATEGORY getKeyCategory() const;
    DATA_TYPE getValueType() const { return getType(); }
    virtual int getKeyExtraParam() const = 0;
    virtual bool isOrdered() const = 0;
    virtual void clear() = 0;
    // Removes one key (scalar) or several (vector); absent keys are ignored.
    virtual bool remove(const ConstantSP& key) = 0;
    // Adds or replaces: a scalar key with a scalar value, or a key vector with
    // a value vector of the same length (or one scalar for every key). Answers
    // false, leaving the dictionary unchanged, when a key or value has a type
    // that does not fit.
    bool set(const ConstantSP& key, const ConstantSP& value) override = 0;
    using Constant::set;
    // The value of a scalar key, or a vector of values for a key vector; a
    // missing key gives the null of the value type (or an empty pointer when the
    // value type has no null scalar).
    ConstantSP getMember(const ConstantSP& key) const override = 0;
    ConstantSP getMember(const std::string& key) const override = 0;
    ConstantSP get(const ConstantSP& key) const override { return getMember(key); }
    using Constant::get;
    // True when the scalar key is present.
    virtual bool contain(const ConstantSP& key) const = 0;
    using Constant::contain;
    // Keys and values as vectors, in the same order.
    ConstantSP keys() const override = 0;
    ConstantSP values() const override = 0;
    bool sizeable() const override { return true; }
    // "key->value" lines joined by '\n', in iteration order.
    std::string getString() const override = 0;
    // dict(keys, values): its keys and values in their script forms.
    std::string getScript() const override;
    bool isLargeConstant() const override { return true; }
    // Changes whenever an entry is added, replaced or removed, and is never
    // shared by two dictionaries: (address, version) names one state for good.
    unsigned long long version() const { return version_; }
    // True when getMember reads the dictionary's own entries and nothing else,
    // and they hold their values as objects (ANY): while version() stays, a
    // key answers the same member object, so a reader may keep what it found.
    virtual bool membersFollowVersion() const { return false; }
    // Text-keyed dictionaries that can list their entries without building a
    // key vector call visit(context, key text, value) for each, in iteration
    // order, and answer true; the others visit nothing and answer false.
    // The value of the entry at `position` of keys(), as getMember answers it, read without a lookup:
    // for a reader walking a key list it took at `version`. An empty pointer when the dictionary
    // has changed since (or cannot tell): the reader then looks the key up.
    virtual ConstantSP memberAt(INDEX position, unsigned long long version) const {
        (void)position;
        (void)version;
        return ConstantSP();
    }
    // False when no value holds a table now (AnyVector::mayHoldTables, which an ANY dictionary's
    // values answer).
    virtual bool mayHoldTables() const { return false; }
    // Calls visit(context, value) for each value that may hold a table (AnyVector::forEachHolding),
    // under the dictionary's lock: the walk costs the tables held, not the size.
    using ValueVisitor = void (*)(void* context, const ConstantSP& value);
    virtual void visitValuesHoldingTables(ValueVisitor visit, void* context) const {
        (void)visit;
        (void)context;
    }
    // A value is taken to be changed in place (d[k].append!(x)): it may come to hold a table.
    virtual void markMayHoldTables() {}
    // An ANY dictionary whose values may hold a table (AnyVector::mayHoldTables): a copy of it (the
    // same keys) holding replace(context, value) for each value, for a reader that takes each table at
    // one moment. An empty pointer when replace changed no value, or no value can be a table. Only
    // the values that may hold a table are handed to replace.
    using ValueReplacer = ConstantSP (*)(void* context, const ConstantSP& value);
    virtual ConstantSP withValuesReplaced(ValueReplacer replace, void* context) const {
        (void)replace;
        (void)context;
        return ConstantSP();
    }
    using TextEntryVisitor = void (*)(void* context, std::string_view key, const ConstantSP& value);
    virtual bool visitTextEntries(TextEntryVisitor visit, void* context) const {
        (void)visit;
        (void)context;
        return false;
    }

protected:
    void touch();

    DATA_TYPE keyType_;
    unsigned long long version_;
};

}  // namespace qrn
