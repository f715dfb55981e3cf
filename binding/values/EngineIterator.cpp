/*
 * Creates and reuses ElementIterator values over engine containers. makeIterator wraps a container
 * in a new iterator. restartIterator sends an iterator back to a container's start, reusing the
 * same object only when the caller's pointer is its sole holder and its form, type and category
 * match the container's. soleIteratorHolds tells a caller whether such a lone iterator accounts
 * for one reference to the container.
 */
#include "values/EngineIterator.h"

#include <typeinfo>

namespace vudore_vadezizi {

ElementIterator::ElementIterator(const qrn::ConstantSP& source)
    : Constant(source->getForm(), source->getType(), source->getCategory()), source_(source) {}

qrn::ConstantSP ElementIterator::next() {
    // The position does not move at the end, so each later call also returns empty unless the
    // count has grown since.
    if (position_ >= count()) return qrn::ConstantSP();
    return source_->get(position_++);
}

std::string ElementIterator::getString() const { return "iterator of " + source_->getString(); }

// The copy starts again at position 0, because the position is not passed on.
qrn::ConstantSP ElementIterator::getInstance() const { return qrn::ConstantSP(new ElementIterator(source_)); }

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
    // The source is compared by address, so an iterator over an equal but distinct container
    // counts 0.
    return iterator && iterator->getRefCount() == 1 && typeid(*iterator) == typeid(ElementIterator) &&
                   static_cast<const ElementIterator&>(*iterator).source() == container
               ? 1
               : 0;
}

}  // namespace vudore_vadezizi
