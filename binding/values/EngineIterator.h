// An engine value that walks a container: the elements of a vector or pair,
// the columns of a matrix, the rows of a table. The host's containers do not
// hand out iterators of their own, so the binding makes this one.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"

namespace vudore_vadezizi {

class ElementIterator : public qrn::Constant {
public:
    explicit ElementIterator(const qrn::ConstantSP& source);

    // The next element, or an empty pointer at the end. The count is read
    // at each step, so elements appended meanwhile are visited too.
    qrn::ConstantSP next() override;

    std::string getString() const override;
    std::string getScript() const override { return getString(); }
    qrn::DATA_TYPE getRawType() const override { return source_->getRawType(); }
    int getExtraParam() const override { return source_->getExtraParam(); }
    qrn::ConstantSP getInstance() const override;
    qrn::ConstantSP getValue() const override { return getInstance(); }

    const qrn::Constant* source() const noexcept { return source_.get(); }
    void restart(const qrn::ConstantSP& source) {
        if (source_.get() != source.get()) source_ = source;
        position_ = 0;
    }
    // Back to the first element of the same source.
    void rewind() noexcept { position_ = 0; }
    // Past the element at `at`, which the caller has read another way.
    void passed(qrn::INDEX at) noexcept { position_ = at + 1; }
    // The place of the next element, advancing past it; false at the end.
    bool step(qrn::INDEX& at) {
        if (position_ >= count()) return false;
        at = position_++;
        return true;
    }
    const qrn::ConstantSP& sourceValue() const noexcept { return source_; }
    // The next element of `items` (the source's own items, an ANY vector's), no new reference
    // taken; null at the end.
    const qrn::ConstantSP* nextItem(const std::vector<qrn::ConstantSP>& items) {
        if (position_ < 0 || static_cast<size_t>(position_) >= items.size()) return nullptr;
        return &items[static_cast<size_t>(position_++)];
    }

private:
    qrn::INDEX count() const {
        if (source_->isMatrix()) return source_->columns();
        if (source_->isTable()) return source_->rows();
        return source_->size();
    }

    qrn::ConstantSP source_;
    qrn::INDEX position_ = 0;
};

// A new iterator over the container (its form and type are the container's).
qrn::ConstantSP makeIterator(const qrn::ConstantSP& container);
// Points `iterator` at the start of `container`: the same iterator object when nothing else holds
// it, else a new one.
void restartIterator(qrn::ConstantSP& iterator, const qrn::ConstantSP& container);
// The number of references `iterator` holds to `container` when nothing else holds the iterator
// (1 or 0): what a caller may discount from the container's count.
int soleIteratorHolds(const qrn::ConstantSP& iterator, const qrn::Constant* container);

}  // namespace vudore_vadezizi
