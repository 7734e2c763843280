// A class without data or behaviour, part of the library's stable interface.
#ifndef QUORIX_EXPORT_EMPTY_HPP
#define QUORIX_EXPORT_EMPTY_HPP

#include <quorix/export/api.hpp>

namespace Quorix {

class QUORIX_API Empty {
public:
    Empty();
    Empty(const Empty&) = default;
    ~Empty();
    Empty& operator=(const Empty& other);
};

}  // namespace Quorix

#endif
