#include "values/EngineIterator.h"

#include <typeinfo>

namespace vudore_vadezizi {

namespace {

class ElementIterator : public qrn::Constant {
public:
    explicit ElementIterator(const qrn::ConstantSP& source)
        : Constant(source->getForm(), source->getType(), source->getCategory()), source_(source) {}

    // The next element, or an empty pointer at the end. The count is read
    // at each step, so elements appended meanwhile are visited too.
    qrn::ConstantSP next() override {
        if (position_ >= count()) return qrn::ConstantSP();
        return source_->get(position_++);
    }

    std::string getString() const override { return "iterator of " + source_->getString(); }
    std::string getScript() const override { return getString(); }
    qrn::DATA_TYPE getRawType() const override { return source_->getRawType(); }
    int getExtraParam() const override { return source_->getExtraParam(); }
    qrn::ConstantSP getInstance() const override { return qrn::ConstantSP(new ElementIterator(source_)); }
    qrn::ConstantSP getValue() const override { return getInstance(); }

    const qrn::Constant* source() const noexcept { return source_.get(); }

    void restart(const qrn::ConstantSP& source) {
        if (source_.get() != source.get()) source_ = source;
        position_ = 0;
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

}  // namespace

qrn::ConstantSP makeIterator(const qrn::ConstantSP& container) {
    return qrn::ConstantSP(new ElementIterator(container));
}

void restartIterator(qrn::ConstantSP& iterator, const qrn::ConstantSP& container) {
    // Form, type and category are the container's: only one of the same kind is pointed elsewhere.
    if (iterator && iterator->getRefCount() == 1 && typeid(*iterator) == typeid(ElementIterator) &&
        iterator->getForm() == container->getForm() && iterator->getType() == container->getType() &&
        iterator->getCategory() == container->getCategory()) {
        static_cast<ElementIterator&>(*iterator).restart(container);
        return;
    }
    iterator = makeIterator(container);
}

int soleIteratorHolds(const qrn::ConstantSP& iterator, const qrn::Constant* container) {
    return iterator && iterator->getRefCount() == 1 && typeid(*iterator) == typeid(ElementIterator) &&
                   static_cast<const ElementIterator&>(*iterator).source() == container
               ? 1
               : 0;
}

}  // namespace vudore_vadezizi
