// A class without data or behaviour, part of the library's stable interface; nothing
// in the library uses it.
#ifndef QUORIX_EXPORT_EMPTY_HPP
#define QUORIX_EXPORT_EMPTY_HPP

#include <quorix/export/api.hpp>

namespace Quorix {

class QUORIX_API Empty {
public:
    // Constructing, destroying and assigning do nothing; the assignment returns *this.
    // The constructor, destructor and assignment are exported.
    Empty();
    Empty(const Empty&) = default;
    ~Empty();
    Empty& operator=(const Empty& other);
};

}  // namespace Quorix

#endif
