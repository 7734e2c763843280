/*
 * Turns the command line into a command, a map of option texts and a list of positional arguments,
 * and prints the help. Two constant tables drive both jobs: find_command yields a row of the
 * command table, and that row's bit selects the option rows that parse_arguments accepts and
 * print_command_help lists. parse_arguments stores values as text only; the parsers of lengths,
 * policies, thread counts and leaf sizes convert them when called, so a malformed number surfaces
 * then and not during the scan. What the user typed wrongly is thrown as a usage_error.
 */
#include "run/arguments.hpp"

#include <cmath>
#include <cstdio>
#include <string>

#include <quorix/build_tree.hpp>
#include <quorix/tree_types.hpp>

namespace quorix_tools {
namespace {

// One row per option and set of commands: a name whose help or default differs between commands
// has several rows, told apart by their masks.
struct option_info {
    const char* name;   // long name, used as --name
    char short_name;    // 0 if none
    // This also steers the parsing: with a placeholder the option must get a value, inline or as
    // the next argument; with nullptr an inline value is an error.
    const char* value;  // placeholder of the value, nullptr for a flag
    unsigned commands;  // command_bit mask
    const char* help;
};

// Rows that share a name or short name must have disjoint masks, as the two output rows do.
// parse_arguments keeps the last matching row while print_command_help prints every match, so an
// overlap would list the option twice and obey only the later row. Rows appear in the help in this
// order. The defaults named in the texts are words only: editing one changes no behaviour.
const option_info option_table[] = {
    {"index", 0, "FILE", query_commands,
     "the tree quorix index saved in FILE, queried in place of one built over CLOUD, which is then not "
     "given; --policy, --leaf-size and --origin, if given, must be the tree's (default: build; an index "
     "file given as CLOUD is opened alike)"},
    {"queries", 'q', "FILE", query_commands,
     "query points, in any cloud format, - for standard input (default: every point of the cloud)"},
    {"output", 'o', "FILE", query_commands,
     "write here, whole or not at all: .csv or .txt for CSV, .npy or .npz for NumPy, in any case; - for "
     "standard output (default)"},
    {"output", 'o', "FILE", index_command,
     "the index file to write (required), whole or not at all; any name, .qix by custom"},
    {"format", 0, "FORMAT", query_commands,
     "csv, npy or npz: the output's form whatever the file is called (default: told by -o's extension)"},
    {"force", 0, nullptr, query_commands | index_command,
     "replace the -o file even where its permissions forbid writing it (default: refuse such a file)"},
    {"exclude-self", 0, nullptr, query_commands,
     "self-queries: leave each query's own point out of its results (default: kept)"},
    {"tie-break", 0, "ORDER", knn_command,
     "equally distant points: tree (the search's order, default) or index (by index in the cloud)"},
    {"sort", 0, nullptr, sphere_command,
     "order each query's points by squared distance, then index (default: the tree's order)"},
    {"columns", 0, "LIST", query_commands | info_command | index_command,
     "the coordinates' columns: 0-based text or .npy column numbers, e.g. 0,1,2, or the names a text file's "
     "header row gives them, e.g. x,y,z (default: every column)"},
    {"origin", 0, "X,Y,Z", query_commands | info_command | index_command,
     "auto, or a point subtracted from every coordinate in double precision before it is rounded to a "
     "float, the query points' too (default auto: a LAS file's own where its bounds pass +-65536, none "
     "otherwise)"},
    {"distances", 0, "KIND", query_commands,
     "squared (default) or plain: the output's distance column, field or array holds squared distances "
     "or distances"},
    {"policy", 0, "NAME", query_commands | index_command,
     "split policy: balanced, approximate_balanced or highest_variance (default: balanced up to 3-D, "
     "highest_variance above)"},
    {"policy", 0, "NAME", demo_command,
     "split policy: balanced, approximate_balanced or highest_variance (default balanced)"},
    {"leaf-size", 0, "N", tree_commands, "most points per leaf (default 32)"},
    {"k", 'k', "N", knn_command | approx_command,
     "neighbours per query (default 1); at most the cloud's size are found"},
    {"k", 'k', "N", demo_command, "neighbours per query (default 8)"},
    {"max-distance", 0, "R", knn_command | approx_command, "only points strictly closer than R (default: unlimited)"},
    {"epsilon", 0, "E", approx_command, "approximation factor >= 0 (default 0: exact distances)"},
    {"epsilon", 0, "E", demo_command, "approximation factor of the approximate search (default 0.5)"},
    {"max-leaves", 0, "N", approx_command,
     "stop after scanning N leaves once k candidates are known (default: unlimited)"},
    {"radius", 'r', "R", sphere_command, "sphere radius >= 0 (required)"},
    {"radius", 'r', "R", demo_command, "radius of the sphere search (default 4)"},
    {"threads", 'j', "N", tree_commands, "build and answer on N threads (default 1); the output is the same for any N"},
    {"points", 0, "N", demo_command, "size of the generated cloud (default 1000000)"},
    {"count", 0, "N", demo_command, "number of query points (default 5000)"},
    {"seed", 0, "N", demo_command, "seed of the generated cloud and queries (default 42)"},
    {"quiet", 0, nullptr, query_commands | index_command,
     "no progress bar and no closing summary on standard error (default: shown on a terminal)"},
    {"json", 0, nullptr, info_command, "one line of JSON instead of the summary (default: the summary)"},
    {"help", 'h', nullptr, all_commands, "show this help"},
};

// Each row carries a single command's bit, never a combined mask, because the bit is tested
// against the option masks. The descriptions are printed unwrapped, so their line breaks are
// placed by hand.
const command_info command_table[] = {
    {"knn", knn_command, "quorix knn [options] CLOUD | --index FILE",
     "Exact k nearest neighbours of each query point."},
    {"approx", approx_command, "quorix approx [options] CLOUD | --index FILE",
     "Approximate k nearest neighbours (priority search). With the defaults the squared\n"
     "distances equal those of knn; --epsilon and --max-leaves trade accuracy for speed."},
    {"radius", sphere_command, "quorix radius --radius R [options] CLOUD | --index FILE",
     "Every point inside the sphere of radius R around each query point, or on its surface.\n"
     "Ranks follow the library's result order unless --sort orders them by distance. The search itself\n"
     "records no distances: the squared distance in the output is computed for it with\n"
     "Quorix::distance_squared."},
    {"index", index_command, "quorix index -o FILE [options] CLOUD",
     "Builds the tree the query commands build over CLOUD, with the same options, and saves it to an\n"
     "index file, which they then open in place of building (quorix knn --index FILE, or FILE given\n"
     "as the cloud): their rows are those of a build from the cloud. The file keeps the leaf size and\n"
     "the origin subtracted from the points (--origin's or a LAS file's), which the query points are\n"
     "then read relative to; a query command given another --policy, --leaf-size or --origin refuses it."},
    {"info", info_command, "quorix info [options] CLOUD",
     "What a cloud file holds, as the query commands would read it: the format it is read as, its\n"
     "points, dimension and bounds, and how many points repeat an earlier one (equal in every\n"
     "coordinate). For an index file: its version, point type, dimension, policy, child order, leaf\n"
     "size, origin, nodes and size. With --json, the same as one JSON object."},
    {"demo", demo_command, "quorix demo [options]",
     "Builds a tree over a generated cloud of 3-D points, answers the same queries with the\n"
     "exact, approximate and sphere searches, checks a sample against brute force and prints\n"
     "the build time and queries per second of each."},
};

// The text limits repeat constants of read/text_reader.hpp: 64 columns is widest_text_row and 1
// MiB is longest_text_line (1 << 20 bytes). Nothing ties them together at compile time, so change
// both at once.
const char* const formats_help =
    "Cloud files (CLOUD and --queries; - reads standard input):\n"
    "  .ply  ASCII or binary, either byte order; vertex x, y and optional z of any PLY scalar type;\n"
    "        every row must hold exactly the values the header declares, and anything after the\n"
    "        declared elements other than blank lines is an error.\n"
    "  .npy  a 2-D float32 or float64 array in C order, one row per point.\n"
    "  text  anything else (.xyz, .csv, .txt): 2 to 64 columns per row separated by commas, spaces\n"
    "        or tabs, or by semicolons on rows that hold one; # comment lines; an optional header\n"
    "        row; a UTF-8 byte-order mark is skipped; lines of at most 1 MiB. --columns picks the\n"
    "        coordinates out of wider rows.\n"
    "  .las  LAS 1.0 to 1.4, point formats 0 to 10, uncompressed (LAZ is refused: decompress it\n"
    "        first); X, Y, Z times the scale plus the offset. Where the header's bounds reach beyond\n"
    "        +-65536, the minimum, rounded down, is subtracted first (quorix info shows it) and the\n"
    "        query points are read relative to it too: floats then keep 2^-24 of the cloud's extent.\n"
    "        Other formats are shifted only by --origin X,Y,Z: give one near the points where their\n"
    "        coordinates are large (a float keeps 2^-24 of a coordinate's size: 0.5 at 5 000 000).\n"
    "  .pcd  PCD ascii, binary or binary_compressed (LZF); the fields x, y and z, or those\n"
    "        --columns names, each of one value a point.\n"
    "  .qix  (told by its first bytes, whatever its name) a tree saved by quorix index: the query\n"
    "        commands and info take it as CLOUD; it is not a cloud of query points.\n"
    "  PLY, .npy, LAS and PCD files are also recognised by their content, and gzip-compressed\n"
    "  files (named .gz or not) are inflated as they are read. Files are parsed as they arrive\n"
    "  and refused at the first fault. Coordinates are rounded to the nearest float: values too\n"
    "  small for a float read as 0, values too large are an error. Error positions count from 1\n"
    "  (line 1, row 1, column 1, vertex 1), byte offsets from 0.\n"
    "\n"
    "Output (standard output, or -o FILE; the form told by the extension or --format):\n"
    "  csv   a header row \"query,rank,index,squared_distance\", then a row per neighbour: query\n"
    "        and index are 0-based positions in the query and cloud files, rank is 0-based.\n"
    "  npy   the same rows as one NumPy array of records (query, rank, index: int64;\n"
    "        squared_distance: float32).\n"
    "  npz   knn/approx: indices (int64) and squared_distances (float32), queries x k (k capped at\n"
    "        the cloud's size, one less with --exclude-self; empty slots: index = the cloud's size,\n"
    "        distance inf) and counts (int64 per query); radius: offsets (int64, queries + 1),\n"
    "        indices and squared_distances.\n"
    "  With --distances plain: distance, distances, the roots of the squared distances.\n";

const char* const exit_help =
    "Exit status: 0 success, 1 input or data error (unreadable or malformed file, mismatched\n"
    "dimension, failed output), 2 usage error (unknown option, bad or out-of-range value).\n";

}  // namespace

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid for the whole run and must not be freed.
const command_info* find_command(const std::string& name) {
    const command_info* command = nullptr;
    for (const command_info& c : command_table)
        if (name == c.name) command = &c;
    return command;
}

void print_command_help(const command_info& c) {
    std::printf("Usage: %s\n\n%s\n\nOptions:\n", c.synopsis, c.description);
    for (const option_info& o : option_table) {
        // The same mask test as in parse_arguments, so the help lists just the options the command
        // accepts.
        if (!(o.commands & c.bit)) continue;
        // Four spaces take the place of "-k, ", so that the long names line up whether or not
        // there is a short one.
        std::string left = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
        left += std::string("--") + o.name;
        if (o.value) left += std::string(" ") + o.value;
        // A left part longer than 24 characters would not be cut but would push its help text out
        // of line; the longest now, "    --tie-break ORDER", has 21.
        std::printf("  %-24s %s\n", left.c_str(), o.help);
    }
    // The demo generates its cloud and prints its results, so the file formats do not concern it.
    if (c.bit != demo_command) std::printf("\nCloud and output formats: quorix help formats\n");
}

void print_main_help(std::FILE* to) {
    std::fprintf(to,
                 "Usage: quorix COMMAND [options] [CLOUD]\n       quorix help [COMMAND | formats]\n"
                 "       quorix --version\n\nCommands:\n");
    // The width of 8 leaves room for the longest names, approx and radius with 6 letters; a name
    // over 8 would shift its synopsis.
    for (const command_info& c : command_table) std::fprintf(to, "  %-8s %s\n", c.name, c.synopsis);
    std::fprintf(to,
                 "\n'quorix COMMAND --help' describes a command and its options, 'quorix help formats' the\n"
                 "cloud files it reads and the outputs it writes.\n\n%s",
                 exit_help);
}

// The text goes through %s so that a percent sign added to it would be printed and not taken as a
// conversion.
void print_formats_help() { std::printf("%s", formats_help); }

// The length of the name alone decides. Messages therefore use the table's name and not what was
// typed: -o is reported as --output, and --k as -k.
std::string spelled(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

float parse_length(const std::string& option, const std::string& text) {
    float value = 0.0f;
    // std::from_chars accepts a minus sign but no plus, so one leading plus is skipped here; the
    // test for empty text comes before its first character is read.
    const char* first = text.data() + (!text.empty() && text[0] == '+');
    const char* last = text.data() + text.size();
    const auto parsed = std::from_chars(first, last, value);
    // Both tests are needed: "1.5x" stops before the end, while an empty text ends where it starts
    // and shows only in the error code. A number too large for a float passes here to get the more
    // exact message below.
    if (parsed.ptr != last || (parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range))
        throw usage_error(spelled(option) + " expects a number, got '" + text + "'");
    // The error code is tested first because value is left unset by an out-of-range result. "inf"
    // and "nan" parse as numbers and fall to isfinite. The square sets the real upper limit: 1e19
    // passes, 1e20 does not, as 1e40 exceeds the largest float, about 3.4e38.
    if (parsed.ec == std::errc::result_out_of_range || !std::isfinite(value) || value < 0.0f ||
        !std::isfinite(value * value))
        throw usage_error(spelled(option) + " " + text +
                          " is out of range (a finite number >= 0 whose square is a finite float)");
    return value;
}

std::string parse_policy(const std::string& text) {
    if (!Quorix::is_split_policy_name(text))
        throw usage_error("--policy expects " + Quorix::split_policy_names() + ", got '" + text + "'");
    // Only the split policy's name is read from the chosen type, and no tree is built; the
    // dimension 3 and the nearest needs are there because the dispatcher asks for them. The name
    // must have been checked above, so that a bad one is reported as a fault of --policy.
    return Quorix::with_tree_type(3, text, Quorix::tree_needs::nearest, [](auto tree) {
        return std::string(Quorix::split_policy_name<typename decltype(tree)::type::split_policy>);
    });
}

// Scans once from left to right. It checks neither how many positional arguments there are nor
// whether a required option such as --radius was given; that is left to the caller.
parsed_arguments parse_arguments(const command_info& command, int argc, char** argv) {
    parsed_arguments out;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty file name is never meant: a variable that expanded to nothing.
        if (arg.empty()) throw usage_error("an empty argument where a cloud file was expected");
        // A lone "-" is too short to be an option and counts as a file name, standard input. This
        // test precedes the one for "--", so after a first "--" everything is positional, a second
        // "--" included.
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            out.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        const option_info* option = nullptr;
        std::string inline_value;
        bool has_inline = false;
        if (arg[1] == '-') {
            std::string name = arg.substr(2);
            // The first equals sign splits, so a value may contain more of them: --output=a=b.csv
            // gives the name output and the value a=b.csv.
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
                // Kept apart from the text because an inline value can be empty: --quiet= must be
                // refused as a flag with a value, and --k= as an empty value.
                has_inline = true;
            }
            // An option that belongs only to other commands is not found and ends as unknown, as
            // --json does with knn. Names must be given in full.
            for (const option_info& o : option_table)
                if (name == o.name && (o.commands & command.bit)) option = &o;
        } else {
            for (const option_info& o : option_table)
                if (o.short_name && arg[1] == o.short_name && (o.commands & command.bit)) option = &o;
            // Whatever follows the letter is its value, so -k5 means 5 and short flags cannot be
            // bundled: -hx is refused because help takes no value.
            if (option && arg.size() > 2) {
                inline_value = arg.substr(2);
                has_inline = true;
            }
        }
        if (!option)
            throw usage_error(std::string("unknown option '") + arg + "' for " + command.name + " (see quorix " +
                              command.name + " --help)");
        if (!option->value) {
            if (has_inline) throw usage_error(spelled(option->name) + " takes no value");
            if (out.values.count(option->name)) throw usage_error(spelled(option->name) + " given twice");
            // The key's presence is what counts; has() tests it, and the empty text is never a
            // value the user gave.
            out.values[option->name] = "";
            continue;
        }
        if (!has_inline) {
            if (i + 1 >= argc) throw usage_error(spelled(option->name) + " needs a value (" + option->value + ")");
            // The next argument is taken whatever it looks like, so that "-o -" and "--origin
            // -1,2,3" work; it also means that --k --quiet takes "--quiet" as the value. Advancing
            // i keeps the value from being scanned again as an argument.
            inline_value = argv[++i];
        }
        // Placed after both ways of getting a value, so it covers --k= as well as an empty next
        // argument.
        if (inline_value.empty())
            throw usage_error(spelled(option->name) + " needs a value (" + option->value + "), got an empty one");
        // Values are kept by long name, so -q a --queries b is a repeat too. Refusing it avoids
        // silently picking one of the two.
        if (out.values.count(option->name)) throw usage_error(spelled(option->name) + " given twice");
        out.values[option->name] = inline_value;
    }
    return out;
}

unsigned parse_threads(const parsed_arguments& a) {
    // With an unsigned type std::from_chars takes no minus sign, so -1 is reported as not a
    // non-negative integer, while 0 and 1025 are reported as out of range.
    return a.has("threads") ? parse_unsigned<unsigned>("threads", a.get("threads"), 1, 1024) : 1;
}

// The help text holds the number 32 as plain words; if the library's default changes, the build
// stops here until the text is changed too.
static_assert(Quorix::default_max_leaf_size == 32, "the --leaf-size help names the default");

// Accepts 1 to 1073741824 (2^30) points; without the option the library's default is returned
// unparsed.
std::size_t parse_leaf_size(const parsed_arguments& a) {
    return a.has("leaf-size") ? parse_unsigned<std::size_t>("leaf-size", a.get("leaf-size"), 1, std::size_t{1} << 30)
                              : Quorix::default_max_leaf_size;
}

}  // namespace quorix_tools
