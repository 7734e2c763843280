// The program's command line: its commands and their options, the help that lists
// them, and the parsing of the arguments and of each option's value. A value out of
// range or malformed is a usage_error whose message names the option.
#ifndef QUORIX_TOOLS_RUN_ARGUMENTS_HPP
#define QUORIX_TOOLS_RUN_ARGUMENTS_HPP

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "run/usage_error.hpp"

namespace quorix_tools {

// The commands as bits, so that an option can name every command it applies to.
enum command_bit : unsigned {
    knn_command = 1,
    approx_command = 2,
    sphere_command = 4,  // the radius command
    demo_command = 8,
    info_command = 16,
    index_command = 32,
    query_commands = knn_command | approx_command | sphere_command,
    tree_commands = query_commands | demo_command | index_command,  // those that build a tree
    all_commands = tree_commands | info_command
};

struct command_info {
    const char* name;
    unsigned bit;
    const char* synopsis;
    const char* description;
};

// The command called `name`, or null.
const command_info* find_command(const std::string& name);

// The commands and where to read more; to standard output for --help, to standard
// error when the program was run without a command.
void print_main_help(std::FILE* to);
void print_command_help(const command_info& command);
// The cloud files read and the outputs written (quorix help formats).
void print_formats_help();

struct parsed_arguments {
    std::map<std::string, std::string> values;  // by long name; flags map to ""
    std::vector<std::string> positional;

    bool has(const char* name) const { return values.count(name) != 0; }
    const std::string& get(const char* name) const { return values.at(name); }
};

// The arguments after the command's name (argv[2] on), checked against the options
// of `command`.
parsed_arguments parse_arguments(const command_info& command, int argc, char** argv);

// How an option is spelled in messages: -k, --radius.
std::string spelled(const std::string& name);

template <class T>
T parse_unsigned(const std::string& option, const std::string& text, T lowest, T highest) {
    T value{};
    const char* last = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), last, value);
    if (parsed.ec == std::errc::result_out_of_range ||
        (parsed.ec == std::errc() && parsed.ptr == last && (value < lowest || value > highest)))
        throw usage_error(spelled(option) + " " + text + " is out of range (" + std::to_string(lowest) + " to " +
                          std::to_string(highest) + ")");
    if (parsed.ec != std::errc() || parsed.ptr != last)
        throw usage_error(spelled(option) + " expects a non-negative integer, got '" + text + "'");
    return value;
}

// A finite, non-negative float whose square is finite too: the searches compare squares.
float parse_length(const std::string& option, const std::string& text);

// The name of the policy `text` names: its name, or the older spelling it also answers
// to (see quorix/split_policies.hpp).
std::string parse_policy(const std::string& text);

// --threads (default 1) and --leaf-size (default Quorix::default_max_leaf_size).
unsigned parse_threads(const parsed_arguments& arguments);
std::size_t parse_leaf_size(const parsed_arguments& arguments);

}  // namespace quorix_tools

#endif
