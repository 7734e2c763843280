// The axis-aligned box that every tree node carries.
#ifndef QUORIX_BOUNDING_BOX_HPP
#define QUORIX_BOUNDING_BOX_HPP

namespace Quorix {

template <class P>
struct BoundingBox {
    P lower{};  // the smallest coordinate in each dimension
    P upper{};  // the largest coordinate in each dimension
};

}  // namespace Quorix

#endif
