// A command-line value out of range or missing, or options that do not go together:
// the program reports it and ends with exit status 2.
#ifndef QUORIX_TOOLS_RUN_USAGE_ERROR_HPP
#define QUORIX_TOOLS_RUN_USAGE_ERROR_HPP

#include <stdexcept>

namespace quorix_tools {

class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorix_tools

#endif
