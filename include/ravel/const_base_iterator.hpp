// A light, copyable handle on one node of a tree.
#ifndef RAVEL_CONST_BASE_ITERATOR_HPP
#define RAVEL_CONST_BASE_ITERATOR_HPP

namespace Ravel {

template <class Node>
class ConstBaseIterator {
public:
    ConstBaseIterator() noexcept = default;
    ConstBaseIterator(const Node* node) noexcept : position(node) {}

    const Node& operator*() const noexcept { return *position; }
    const Node* operator->() const noexcept { return position; }

    friend bool operator==(ConstBaseIterator a, ConstBaseIterator b) noexcept { return a.position == b.position; }
    friend bool operator!=(ConstBaseIterator a, ConstBaseIterator b) noexcept { return a.position != b.position; }

    const Node* position = nullptr;  // the node this iterator is on
};

}  // namespace Ravel

#endif
