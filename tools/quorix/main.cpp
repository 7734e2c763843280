// quorix: k-nearest and sphere searches over point clouds from the command line.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <quorix/tree_types.hpp>

#include "read/input_error.hpp"
#include "read/read_options.hpp"
#include "run/commands.hpp"
#include "run/progress.hpp"
#include "write/output_file.hpp"

namespace {

using namespace quorix_tools;

constexpr int exit_input_error = 1;
constexpr int exit_usage_error = 2;

enum command_bit : unsigned { knn = 1, approx = 2, radius = 4, demo = 8, queries = knn | approx | radius, all = 15 };

struct option_info {
    const char* name;   // long name, used as --name
    char short_name;    // 0 if none
    const char* value;  // placeholder of the value, nullptr for a flag
    unsigned commands;  // command_bit mask
    const char* help;
};

const option_info option_table[] = {
    {"queries", 'q', "FILE", queries, "query points (same formats); default: every point of the cloud"},
    {"output", 'o', "FILE", queries,
     "write here (atomically, via a temporary file): .npz or .npy for NumPy, else CSV; default: standard output"},
    {"exclude-self", 0, nullptr, queries, "self-queries: leave each query's own point out of its results"},
    {"sort", 0, nullptr, radius, "order each query's points by squared distance, then index"},
    {"columns", 0, "LIST", queries,
     "0-based text or .npy columns holding the coordinates, e.g. 0,1,2 (default: every column)"},
    {"policy", 0, "NAME", queries,
     "split policy: balanced, approximate_balanced or highest_variance (default: balanced up to 3-D, "
     "highest_variance above)"},
    {"policy", 0, "NAME", demo, "split policy: balanced, approximate_balanced or highest_variance (default balanced)"},
    {"leaf-size", 0, "N", all, "most points per leaf (default 32)"},
    {"k", 'k', "N", knn | approx, "neighbours per query (default 1); at most the cloud's size are found"},
    {"k", 'k', "N", demo, "neighbours per query (default 8)"},
    {"max-distance", 0, "R", knn | approx, "only points strictly closer than R (default: unlimited)"},
    {"epsilon", 0, "E", approx, "approximation factor >= 0 (default 0: exact distances)"},
    {"epsilon", 0, "E", demo, "approximation factor of the approximate search (default 0.5)"},
    {"max-leaves", 0, "N", approx, "stop after scanning N leaves once k candidates are known (default: unlimited)"},
    {"radius", 'r', "R", radius, "sphere radius >= 0 (required)"},
    {"radius", 'r', "R", demo, "radius of the sphere search (default 4)"},
    {"threads", 'j', "N", all, "build and answer on N threads (default 1); the output is the same for any N"},
    {"points", 0, "N", demo, "size of the generated cloud (default 1000000)"},
    {"count", 0, "N", demo, "number of query points (default 5000)"},
    {"seed", 0, "N", demo, "seed of the generated cloud and queries (default 42)"},
    {"quiet", 0, nullptr, queries, "no progress bar and no closing summary on standard error"},
    {"help", 'h', nullptr, all, "show this help"},
};

static_assert(demo_settings{}.k == 8 && demo_settings{}.epsilon == 0.5f && demo_settings{}.radius == 4.0f &&
                  demo_settings{}.points == 1000000 && demo_settings{}.queries == 5000 && demo_settings{}.seed == 42,
              "the demo's help names its defaults");

struct command_spec {
    const char* name;
    unsigned bit;
    const char* synopsis;
    const char* description;
};

const command_spec command_table[] = {
    {"knn", knn, "quorix knn [options] CLOUD", "Exact k nearest neighbours of each query point."},
    {"approx", approx, "quorix approx [options] CLOUD",
     "Approximate k nearest neighbours (priority search). With the defaults the squared\n"
     "distances equal those of knn; --epsilon and --max-leaves trade accuracy for speed."},
    {"radius", radius, "quorix radius --radius R [options] CLOUD",
     "Every point inside the sphere of radius R around each query point, or on its surface.\n"
     "Ranks follow the library's result order unless --sort orders them by distance. The search itself\n"
     "records no distances: the squared distance in the output is computed for it with\n"
     "Quorix::distance_squared."},
    {"demo", demo, "quorix demo [options]",
     "Builds a tree over a generated cloud of 3-D points, answers the same queries with the\n"
     "exact, approximate and sphere searches, checks a sample against brute force and prints\n"
     "the build time and queries per second of each."},
};

const char* const common_help =
    "Cloud files: .ply (ASCII or binary, either byte order; vertex x, y and optional z of any PLY\n"
    "scalar type; every row must hold exactly the values the header declares, and anything after\n"
    "the declared elements other than blank lines is an error), .npy (2-D float32 or float64\n"
    "array in C order), anything else text (.xyz/.csv/.txt: 2 or more columns per row separated\n"
    "by commas, spaces or tabs, or by semicolons on rows that hold one; # comment lines; an\n"
    "optional header row; a UTF-8 byte-order mark is skipped; --columns picks the coordinates out\n"
    "of wider rows). PLY and .npy files are also recognised by their content, and gzip-compressed\n"
    "files (named .gz or not) are inflated as they are read. Coordinates are rounded to the\n"
    "nearest float: values too small for a float read as 0, values too large are an error.\n"
    "Dimension 2 and 3 use the four-float point types, others the N-D vector.\n"
    "Output: CSV with a header row \"query,rank,index,squared_distance\": query and index are 0-based\n"
    "positions in the query and cloud files, rank is 0-based. With -o FILE.npy: the same rows as one\n"
    "NumPy array of records (query, rank, index: int64; squared_distance: float32). With -o FILE.npz:\n"
    "knn/approx: indices (int64) and squared_distances (float32), queries x k (k capped at the cloud's\n"
    "size, one less with --exclude-self; empty slots: index = the cloud's size, distance inf) and counts\n"
    "(int64 per query); radius: offsets (int64, queries + 1), indices and squared_distances.\n"
    "Exit status: 0 success, 1 input or data error (unreadable or malformed file, mismatched\n"
    "dimension, failed output), 2 usage error (unknown option, bad or out-of-range value).\n";

void print_command_help(const command_spec& c) {
    std::printf("Usage: %s\n\n%s\n\nOptions:\n", c.synopsis, c.description);
    for (const option_info& o : option_table) {
        if (!(o.commands & c.bit)) continue;
        std::string left = o.short_name ? std::string("-") + o.short_name + ", " : std::string("    ");
        left += std::string("--") + o.name;
        if (o.value) left += std::string(" ") + o.value;
        std::printf("  %-24s %s\n", left.c_str(), o.help);
    }
    if (c.bit != demo) std::printf("\n%s", common_help);
}

void print_main_help() {
    std::printf("Usage: quorix COMMAND [options] [CLOUD]\n       quorix --version\n\nCommands:\n");
    for (const command_spec& c : command_table) std::printf("  %-8s %s\n", c.name, c.synopsis);
    std::printf("\n'quorix COMMAND --help' describes a command and its options.\n\n%s", common_help);
}

// ---------------------------------------------------------------- values

// How an option is spelled in messages: -k, --radius.
std::string spelled(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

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
float parse_length(const std::string& option, const std::string& text) {
    float value = 0.0f;
    const char* first = text.data() + (!text.empty() && text[0] == '+');
    const char* last = text.data() + text.size();
    const auto parsed = std::from_chars(first, last, value);
    if (parsed.ptr != last || (parsed.ec != std::errc() && parsed.ec != std::errc::result_out_of_range))
        throw usage_error(spelled(option) + " expects a number, got '" + text + "'");
    if (parsed.ec == std::errc::result_out_of_range || !std::isfinite(value) || value < 0.0f ||
        !std::isfinite(value * value))
        throw usage_error(spelled(option) + " " + text +
                          " is out of range (a finite number >= 0 whose square is a finite float)");
    return value;
}

// A policy's name, or the older spelling it also answers to (see quorix/split_policies.hpp).
std::string parse_policy(const std::string& text) {
    if (!Quorix::is_split_policy_name(text))
        throw usage_error("--policy expects " + Quorix::split_policy_names() + ", got '" + text + "'");
    return text;
}

// ---------------------------------------------------------------- parsing

struct parsed_arguments {
    std::map<std::string, std::string> values;  // by long name; flags map to ""
    std::vector<std::string> positional;

    bool has(const char* name) const { return values.count(name) != 0; }
    const std::string& get(const char* name) const { return values.at(name); }
};

parsed_arguments parse_arguments(const command_spec& command, int argc, char** argv) {
    parsed_arguments out;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An empty file name is never meant: a variable that expanded to nothing.
        if (arg.empty()) throw usage_error("an empty argument where a cloud file was expected");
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
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
                has_inline = true;
            }
            for (const option_info& o : option_table)
                if (name == o.name && (o.commands & command.bit)) option = &o;
        } else {
            for (const option_info& o : option_table)
                if (o.short_name && arg[1] == o.short_name && (o.commands & command.bit)) option = &o;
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
            out.values[option->name] = "";
            continue;
        }
        if (!has_inline) {
            if (i + 1 >= argc) throw usage_error(spelled(option->name) + " needs a value (" + option->value + ")");
            inline_value = argv[++i];
        }
        if (inline_value.empty())
            throw usage_error(spelled(option->name) + " needs a value (" + option->value + "), got an empty one");
        if (out.values.count(option->name)) throw usage_error(spelled(option->name) + " given twice");
        out.values[option->name] = inline_value;
    }
    return out;
}

unsigned parse_threads(const parsed_arguments& a) {
    return a.has("threads") ? parse_unsigned<unsigned>("threads", a.get("threads"), 1, 1024) : 1;
}

static_assert(Quorix::default_max_leaf_size == 32, "the --leaf-size help names the default");

std::size_t parse_leaf_size(const parsed_arguments& a) {
    return a.has("leaf-size") ? parse_unsigned<std::size_t>("leaf-size", a.get("leaf-size"), 1, std::size_t{1} << 30)
                              : Quorix::default_max_leaf_size;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        print_main_help();
        return exit_usage_error;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        print_main_help();
        return 0;
    }
    if (name == "--version") {
        std::printf("quorix %s\n", QUORIX_VERSION);
        return 0;
    }
    const command_spec* command = nullptr;
    for (const command_spec& c : command_table)
        if (name == c.name) command = &c;
    if (!command) throw usage_error("unknown command '" + name + "' (knn, approx, radius or demo; see quorix --help)");
    const parsed_arguments a = parse_arguments(*command, argc, argv);
    if (a.has("help")) {
        print_command_help(*command);
        return 0;
    }

    const std::string policy = a.has("policy") ? parse_policy(a.get("policy")) : std::string();
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (command->bit == demo) {
        if (!a.positional.empty()) throw usage_error("demo takes no file argument ('" + a.positional.front() + "')");
        demo_settings s;
        s.policy = policy.c_str();
        s.leaf_size = parse_leaf_size(a);
        s.threads = parse_threads(a);
        if (a.has("points")) s.points = parse_unsigned<std::size_t>("points", a.get("points"), 1, std::size_t{1} << 32);
        if (a.has("count")) s.queries = parse_unsigned<std::size_t>("count", a.get("count"), 1, std::size_t{1} << 28);
        if (a.has("k")) s.k = parse_unsigned<std::uint64_t>("k", a.get("k"), 1, 1u << 16);
        if (a.has("radius")) s.radius = parse_length("radius", a.get("radius"));
        if (a.has("epsilon")) s.epsilon = parse_length("epsilon", a.get("epsilon"));
        if (a.has("seed")) s.seed = parse_unsigned<std::uint32_t>("seed", a.get("seed"), 0, 0xffffffffu);
        run_demo(s);
        return 0;
    }

    if (a.positional.size() != 1)
        throw usage_error(std::string(command->name) + " takes one cloud file, got " +
                          std::to_string(a.positional.size()) + " (see quorix " + command->name + " --help)");
    query_settings s;
    s.kind = command->bit == knn ? query_kind::knn : command->bit == approx ? query_kind::approx : query_kind::radius;
    s.cloud_path = a.positional.front();
    if (a.has("queries")) s.queries_path = a.get("queries");
    if (a.has("output")) s.output_path = a.get("output");
    if (a.has("columns")) {
        std::string problem;
        if (!parse_column_list(a.get("columns"), s.reading.columns, problem)) throw usage_error("--columns " + problem);
    }
    s.exclude_self = a.has("exclude-self");
    s.sort_by_distance = a.has("sort");
    s.policy = policy;
    s.leaf_size = parse_leaf_size(a);
    s.threads = parse_threads(a);
    if (a.has("k")) s.k = parse_unsigned<std::uint64_t>("k", a.get("k"), 1, most);
    if (a.has("max-distance")) {
        s.have_max_distance = true;
        s.max_distance = parse_length("max-distance", a.get("max-distance"));
    }
    if (a.has("epsilon")) s.epsilon = parse_length("epsilon", a.get("epsilon"));
    if (a.has("max-leaves")) s.max_leaves = parse_unsigned<std::uint64_t>("max-leaves", a.get("max-leaves"), 1, most);
    if (s.kind == query_kind::radius) {
        if (!a.has("radius")) throw usage_error("radius needs --radius R");
        s.radius = parse_length("radius", a.get("radius"));
    }
    if (a.has("quiet")) progress::silence();
    const auto start = std::chrono::steady_clock::now();
    const query_summary done = run_queries(s);
    // Shown where the progress bar was: on a terminal, unless --quiet.
    if (progress::enabled())
        std::fprintf(stderr, "quorix %s: %zu points, %zu queries, %.2f s\n", command->name, done.points, done.queries,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "quorix: %s\n", e.what());
        return exit_usage_error;
    } catch (const input_error& e) {
        std::fprintf(stderr, "quorix: %s\n", e.what());
        return exit_input_error;
    } catch (const output_error& e) {
        std::fprintf(stderr, "quorix: %s\n", e.what());
        return exit_input_error;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "quorix: out of memory\n");
        return exit_input_error;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorix: %s\n", e.what());
        return exit_input_error;
    }
}
