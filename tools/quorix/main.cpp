// quorix: k-nearest and sphere searches over point clouds from the command line.
//
// The program's layers: read/ turns cloud files into clouds, run/ parses the command
// line, builds the tree (or saves it, or opens a saved one) and answers the queries,
// write/ turns the rows into the output file; demo/ times the searches on a generated
// cloud. This file chooses the command and turns each error into its message and exit
// status.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "demo/demo.hpp"
#include "read/input_error.hpp"
#include "read/read_cloud.hpp"
#include "read/read_options.hpp"
#include "run/arguments.hpp"
#include "run/cloud_info.hpp"
#include "run/index_info.hpp"
#include "run/index_run.hpp"
#include "run/progress.hpp"
#include "run/query_run.hpp"
#include "run/saved_tree.hpp"
#include "run/usage_error.hpp"
#include "write/output_file.hpp"
#include "write/result_writer.hpp"

namespace {

using namespace quorix_tools;

// Status 1 covers more than bad input: main also returns it for output errors, exhausted memory
// and other exceptions, including a failed demo check. Status 2 is kept for a wrong command line,
// so a script can tell the two apart.
constexpr int exit_input_error = 1;
constexpr int exit_usage_error = 2;

// Changing one of these defaults in demo.hpp stops the build until the help text is brought into
// line. Comparing floats with == is exact here, since 0.5 and 4 have exact binary forms. The
// policy, leaf size and thread count are not covered by the check.
static_assert(demo_settings{}.k == 8 && demo_settings{}.epsilon == 0.5f && demo_settings{}.radius == 4.0f &&
                  demo_settings{}.points == 1000000 && demo_settings{}.queries == 5000 && demo_settings{}.seed == 42,
              "the demo's help (run/arguments.cpp) names its defaults");

// The output's form as --format names it, checked against where the output goes.
std::optional<output_format> named_output_format(const parsed_arguments& a, const std::string& output_path) {
    // No --format gives nullopt rather than a default, so run_queries can tell an unstated form
    // from a chosen one.
    if (!a.has("format")) return std::nullopt;
    const std::optional<output_format> named = output_format_named(a.get("format"));
    if (!named) throw usage_error("--format expects csv, npy or npz, got '" + a.get("format") + "'");
    // An empty path counts as standard output, just like "-", so npy and npz are refused for both
    // while csv passes. The caller must therefore have settled the output path before calling.
    if (*named != output_format::csv && (output_path.empty() || output_path == "-"))
        throw usage_error("--format " + a.get("format") +
                          " needs -o FILE: a NumPy file is completed by seeking back, which standard output cannot do");
    return named;
}

// --columns and --origin, for the commands that read a cloud.
read_options parse_read_options(const parsed_arguments& a) {
    // The two parsers fill the same read_options and report failure through a false return plus
    // text in problem. The option's name is put in front of that text here, and without either
    // option the defaults of read_options stand.
    read_options reading;
    std::string problem;
    if (a.has("columns") && !parse_column_list(a.get("columns"), reading, problem))
        throw usage_error("--columns " + problem);
    if (a.has("origin") && !parse_origin(a.get("origin"), reading, problem)) throw usage_error("--origin " + problem);
    return reading;
}

// Returns the exit status of a command that finished and throws for everything that went wrong,
// leaving messages and statuses to main. The one error answered here is a bare "quorix", which
// prints the help to stderr and returns 2. Help and version come first because they need no
// command; the command must be found before its arguments are parsed, since parse_arguments takes
// it. After that each branch returns, so the code at the end serves only the search commands.
int run(int argc, char** argv) {
    if (argc < 2) {
        print_main_help(stderr);
        return exit_usage_error;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        print_main_help(stdout);
        return 0;
    }
    if (name == "help") {
        // "quorix help knn" has argc 3, so a fourth word is one topic too many. With argc 2 the
        // topic stays empty and the main help is printed.
        if (argc > 3) throw usage_error("help takes one topic: a command's name or formats");
        const std::string topic = argc == 3 ? argv[2] : "";
        if (topic.empty()) {
            print_main_help(stdout);
        } else if (topic == "formats") {
            print_formats_help();
        } else if (const command_info* command = find_command(topic)) {
            print_command_help(*command);
        } else {
            throw usage_error("no help on '" + topic + "' (a command's name, or formats)");
        }
        return 0;
    }
    if (name == "--version") {
        std::printf("quorix %s\n", QUORIX_VERSION);
        return 0;
    }
    const command_info* const command = find_command(name);
    if (!command)
        throw usage_error("unknown command '" + name +
                          "' (knn, approx, radius, index, info or demo; see quorix --help)");
    const parsed_arguments a = parse_arguments(*command, argc, argv);
    // Checked before any option value is read or files are counted, so "quorix knn --help" works
    // without naming a cloud.
    if (a.has("help")) {
        print_command_help(*command);
        return 0;
    }

    // demo_settings keeps only a pointer to the policy's characters, so this string has to live
    // until run_demo returns; that is why it is declared at this level and not inside a branch.
    // Empty means no --policy was given.
    const std::string policy = a.has("policy") ? parse_policy(a.get("policy")) : std::string();
    // The upper bound for options limited only by their 64-bit type, --k and --max-leaves of the
    // searches.
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (command->bit == demo_command) {
        if (!a.positional.empty()) throw usage_error("demo takes no file argument ('" + a.positional.front() + "')");
        demo_settings s;
        s.policy = policy.c_str();
        s.leaf_size = parse_leaf_size(a);
        s.threads = parse_threads(a);
        if (a.has("points")) s.points = parse_unsigned<std::size_t>("points", a.get("points"), 1, std::size_t{1} << 32);
        if (a.has("count")) s.queries = parse_unsigned<std::size_t>("count", a.get("count"), 1, std::size_t{1} << 28);
        // The demo passes a much lower bound for k, 65536, than the searches do further down.
        if (a.has("k")) s.k = parse_unsigned<std::uint64_t>("k", a.get("k"), 1, 1u << 16);
        if (a.has("radius")) s.radius = parse_length("radius", a.get("radius"));
        if (a.has("epsilon")) s.epsilon = parse_length("epsilon", a.get("epsilon"));
        if (a.has("seed")) s.seed = parse_unsigned<std::uint32_t>("seed", a.get("seed"), 0, 0xffffffffu);
        run_demo(s);
        return 0;
    }

    // The points come either from a saved index or from exactly one cloud argument. Past this
    // block an empty positional list means --index was given, so front() may be called only where
    // it was not.
    if (a.has("index")) {
        if (!a.positional.empty())
            throw usage_error(std::string(command->name) + " takes a cloud file or --index, not both ('" +
                              a.positional.front() + "' and --index " + a.get("index") + ")");
        if (a.get("index") == "-")
            throw usage_error("--index needs a file: an index is opened in place, not read from standard input");
    } else if (a.positional.size() != 1) {
        throw usage_error(std::string(command->name) + " takes one cloud file, got " +
                          std::to_string(a.positional.size()) + " (see quorix " + command->name + " --help)");
    }
    if (command->bit == index_command) {
        index_request r;
        r.cloud_path = a.positional.front();
        if (!a.has("output")) throw usage_error("index needs -o FILE, the index file to write");
        r.output_path = a.get("output");
        if (r.output_path == "-")
            throw usage_error("index writes to a file (-o FILE), not to standard output: an index is opened in place");
        r.force = a.has("force");
        r.reading = parse_read_options(a);
        r.policy = policy;
        r.leaf_size = parse_leaf_size(a);
        r.threads = parse_threads(a);
        // Silencing has to come before save_index, because the work and the summary line after it
        // both go by the state of progress.
        if (a.has("quiet")) progress::silence();
        const auto start = std::chrono::steady_clock::now();
        const index_summary done = save_index(r);
        if (progress::enabled())
            std::fprintf(stderr, "quorix index: %zu points, %llu bytes, %.2f s\n", done.points,
                         static_cast<unsigned long long>(done.bytes),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return 0;
    }
    // The file itself, not an option, decides which kind of info is printed. This test must stay
    // ahead of the cloud branch, which would otherwise hand an index file to read_cloud.
    if (command->bit == info_command && is_index_file(a.positional.front())) {
        // Refused rather than ignored, since neither option could have an effect on an index. When
        // both are given the message names --columns.
        if (a.has("columns") || a.has("origin"))
            throw usage_error(std::string(a.has("columns") ? "--columns" : "--origin") + " applies to clouds; " +
                              a.positional.front() + " is an index file");
        const saved_tree_header header = read_saved_tree_header(a.positional.front());
        const std::string text = a.has("json") ? index_info_json(header) : index_info_text(header);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (command->bit == info_command) {
        const read_options reading = parse_read_options(a);
        const point_cloud cloud = read_cloud(a.positional.front(), reading);
        // The origin can be checked only once the cloud is loaded. "-" is replaced by words, so
        // that a message does not name a file called "-".
        check_origin(a.positional.front() == "-" ? "standard input" : a.positional.front(), cloud, reading);
        const cloud_info info = describe_cloud(a.positional.front(), cloud);
        const std::string text = a.has("json") ? info_json(info) : info_text(info);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    query_settings s;
    // demo, index and info have returned by now, so whatever is neither knn nor approx is the
    // sphere search, the radius command.
    s.kind = command->bit == knn_command      ? query_kind::knn
             : command->bit == approx_command ? query_kind::approx
                                              : query_kind::sphere;
    if (a.has("index"))
        s.index_path = a.get("index");
    else
        s.cloud_path = a.positional.front();
    if (a.has("queries")) s.queries_path = a.get("queries");
    // Standard input can be read only once, so it cannot feed both. Both paths must be set before
    // this test.
    if (s.cloud_path == "-" && s.queries_path == "-")
        throw usage_error("the cloud and the query points cannot both come from standard input");
    if (a.has("output")) s.output_path = a.get("output");
    // Must follow the assignment of output_path, because the format is judged against the
    // destination.
    s.format = named_output_format(a, s.output_path);
    s.force = a.has("force");
    if (a.has("tie-break")) {
        const std::string& order = a.get("tie-break");
        if (order != "tree" && order != "index")
            throw usage_error("--tie-break expects tree or index, got '" + order + "'");
        s.index_ties = order == "index";
    }
    s.reading = parse_read_options(a);
    s.exclude_self = a.has("exclude-self");
    if (a.has("distances")) {
        const std::string& kind = a.get("distances");
        if (kind != "squared" && kind != "plain")
            throw usage_error("--distances expects squared or plain, got '" + kind + "'");
        s.plain_distances = kind == "plain";
    }
    s.sort_by_distance = a.has("sort");
    s.policy = policy;
    s.leaf_size = parse_leaf_size(a);
    // Kept beside the value because a default leaf size and the same number typed by the user look
    // alike in leaf_size.
    s.leaf_size_given = a.has("leaf-size");
    s.threads = parse_threads(a);
    if (a.has("k")) s.k = parse_unsigned<std::uint64_t>("k", a.get("k"), 1, most);
    if (a.has("max-distance")) {
        // A separate flag marks the limit as present, so no distance has to be reserved to mean
        // "no limit".
        s.have_max_distance = true;
        s.max_distance = parse_length("max-distance", a.get("max-distance"));
    }
    if (a.has("epsilon")) s.epsilon = parse_length("epsilon", a.get("epsilon"));
    if (a.has("max-leaves")) s.max_leaves = parse_unsigned<std::uint64_t>("max-leaves", a.get("max-leaves"), 1, most);
    if (s.kind == query_kind::sphere) {
        // The only search with a mandatory option: a sphere has no default size, while knn and
        // approx can run on the k already in query_settings.
        if (!a.has("radius")) throw usage_error("radius needs --radius R");
        s.radius = parse_length("radius", a.get("radius"));
    }
    if (a.has("quiet")) progress::silence();
    // The clock starts after all options are parsed, so the seconds shown cover run_queries alone.
    // steady_clock is used because it does not jump when the system time is set.
    const auto start = std::chrono::steady_clock::now();
    const query_summary done = run_queries(s);
    // Shown where the progress bar was: on a terminal, unless --quiet.
    if (progress::enabled())
        std::fprintf(stderr, "quorix %s: %zu points, %zu queries, %.2f s\n", command->name, done.points, done.queries,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

}  // namespace

// Every exception from run ends here as one line on stderr and a status. The handlers go from
// specific to general: std::bad_alloc derives from std::exception, so with the last handler moved
// up its own message would never be printed.
int main(int argc, char** argv) {
    // Comes before run, so the signal setup is in place before the first byte of output.
    prepare_output_signals();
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
