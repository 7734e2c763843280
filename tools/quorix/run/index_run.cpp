#include "run/index_run.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <quorix/build_compact_tree.hpp>
#include <quorix/build_tree.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/index_file.hpp>
#include <quorix/tree_types.hpp>

#include "read/read_cloud.hpp"
#include "run/cloud_points.hpp"
#include "run/index_settings.hpp"
#include "run/memory_settings.hpp"
#include "run/progress.hpp"
#include "write/output_file.hpp"

namespace quorix_tools {

index_summary save_index(const index_request& r) {
    tune_memory(std::size_t{256} << 20);
    // Checked first, so that an unwritable target fails before the long work.
    output_file out(r.output_path, r.force);
    const std::string shown = r.cloud_path == "-" ? "standard input" : r.cloud_path;
    point_cloud cloud;
    {
        progress status("reading " + shown, 0);
        cloud = read_cloud(r.cloud_path, r.reading);
        check_origin(shown, cloud, r.reading);
    }
    index_settings settings;
    settings.points = cloud.size();
    settings.dimension = cloud.dimension;
    settings.leaf_size = r.leaf_size;
    settings.origin = cloud.origin;
    const std::string policy = r.policy.empty() ? Quorix::default_split_policy(cloud.dimension) : r.policy;
    std::vector<unsigned char> bytes;
    // The point type that serves every query command, the sphere search's included: for
    // the policies without a 2-D one, 3-D points with z = 0, whose rows are the 2-D
    // points' bit for bit.
    Quorix::with_tree_type(cloud.dimension, policy, Quorix::tree_needs::sphere_search, [&](auto tree) {
        using Tree = typename decltype(tree)::type;
        using P = typename Tree::point_type;
        using Policy = typename Tree::split_policy;
        settings.policy = Quorix::split_policy_name<Policy>;
        progress status("building the tree", 0);
        Quorix::BuildOptions build;
        build.max_leaf_size = r.leaf_size;
        // The exact searches' order, which the approximate batch walks as the
        // upper-first tree the approx command builds (queries/batch_nclosest.hpp).
        build.child_order = Quorix::ChildOrder::lower_first;
        build.threads = r.threads;
        std::vector<P> points = to_points<P>(cloud);
        cloud = point_cloud();
        const Quorix::CompactTree<P> compact = Quorix::build_compact_tree<Policy>(points, build);
        points = std::vector<P>();
        bytes = Quorix::index_bytes(compact, index_metadata(settings));
    });
    {
        progress status("writing " + r.output_path, 0);
        out.write(bytes.data(), bytes.size());
        out.commit();
    }
    return {settings.points, bytes.size()};
}

}  // namespace quorix_tools
