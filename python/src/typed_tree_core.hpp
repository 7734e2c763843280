// tree_core for one of the library's tree types: the compact form of KdTree<P, Policy>
// built in leaf order, or opened from an index file (all the batches walk, and all that
// is kept of the tree), with the batch objects that answer its queries in the caller's
// indices.
#ifndef QUORIX_PYTHON_TYPED_TREE_CORE_HPP
#define QUORIX_PYTHON_TYPED_TREE_CORE_HPP

#include <algorithm>
#include <cmath>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <quorix/build_compact_tree.hpp>
#include <quorix/build_options.hpp>
#include <quorix/compact_tree.hpp>
#include <quorix/detail/point_traits.hpp>
#include <quorix/detail/thread_runner.hpp>
#include <quorix/index_file.hpp>
#include <quorix/queries/batch_inside_volume.hpp>
#include <quorix/queries/batch_nclosest.hpp>
#include <quorix/queries/index_tie_order.hpp>
#include <quorix/tree_types.hpp>
#include <tessary/solids/sphere.hpp>

#include "interrupts.hpp"
#include "owned_arrays.hpp"
#include "point_arrays.hpp"
#include "python_errors.hpp"
#include "tree_core.hpp"
#include "tree_core_builders.hpp"

namespace quorix_python {

template <class P, class Policy>
class typed_tree_core final : public tree_core {
public:
    using tree_type = Quorix::KdTree<P, Policy>;
    // The member inside_ is created for every instantiation, so a pair without the sphere search
    // has to be refused at compile time.
    static_assert(Quorix::has_sphere_search<P, Policy>, "the module builds only tree types with the sphere search");

    // Builds on the caller's thread with the GIL released: the points are already ours,
    // moved by minus `origin` (empty: not moved).
    typed_tree_core(std::vector<P>&& points, std::size_t dimension, std::vector<double> origin,
                    const Quorix::BuildOptions& options)
        : dimension_(dimension), origin_(std::move(origin)) {
        // Covers the whole constructor body, so nothing below may touch a Python object. If the
        // build throws, unwinding takes the GIL back before pybind11 translates the exception.
        py::gil_scoped_release unlocked;
        {
            // Moving into a local of this inner block ties the points' lifetime to it. Left in the
            // caller's vector, they would live until the constructor returned and would still
            // occupy memory when release_build_memory runs.
            const std::vector<P> cloud = std::move(points);  // freed once the form is made
            compact_ =
                std::make_shared<const Quorix::CompactTree<P>>(Quorix::build_compact_tree<Policy>(cloud, options));
        }
        // Has to follow the assignment of compact_, which is still null when the body starts.
        make_batches();
        release_build_memory();
    }

    // The same from the points' build records, already made (point_arrays.hpp).
    typed_tree_core(Quorix::detail::prepared_records<P>&& records, std::size_t dimension, std::vector<double> origin,
                    const Quorix::BuildOptions& options)
        : dimension_(dimension), origin_(std::move(origin)) {
        py::gil_scoped_release unlocked;
        compact_ = std::make_shared<const Quorix::CompactTree<P>>(
            Quorix::build_compact_tree<Policy>(std::move(records), options));  // the records are freed by now
        make_batches();
        release_build_memory();
    }

    // Over a compact tree opened from an index file.
    typed_tree_core(std::shared_ptr<const Quorix::CompactTree<P>> compact, std::size_t dimension,
                    std::vector<double> origin)
        : dimension_(dimension), origin_(std::move(origin)), compact_(std::move(compact)) {
        // Reads the member, not the parameter, which the initialiser list has already moved from.
        make_batches();
    }

    std::size_t size() const noexcept override { return compact_->size(); }
    // Inner nodes and leaves are stored in separate arrays, so the total is the sum of both: 3
    // inner nodes and 4 leaves give 7.
    std::size_t node_count() const noexcept override {
        return compact_->visit([](const auto& form) { return form.inner.size() + form.leaves.size(); });
    }
    std::size_t dimension() const noexcept override { return dimension_; }

    py::object origin() const override {
        // An empty vector stands for "not moved" and becomes None. Otherwise numpy gets its own
        // copy of the coordinates, so writing to the returned array cannot shift later queries.
        if (origin_.empty()) return py::none();
        return py::array_t<double>(static_cast<py::ssize_t>(origin_.size()), origin_.data());
    }

    py::array points() const override {
        // The columns follow dimension_, not the point type's own coordinate count, and the copy
        // is given the same number so that it fills exactly this buffer.
        py::array result(py::dtype::of<float>(),
                         {static_cast<py::ssize_t>(size()), static_cast<py::ssize_t>(dimension_)});
        compact_->copy_coordinates(static_cast<float*>(result.mutable_data()), dimension_);
        return result;
    }

    py::tuple query(const py::array& x, const knn_request& request) const override {
        // Queries are moved by the same origin as the points, which leaves distances unchanged:
        // with origin 1000, a point at 1001 and a query at 1003 become 1 and 3, still 2 apart. A
        // bad array raises here, before the GIL is released.
        const std::vector<P> queries = query_points_from_array<P>(x, dimension_, "x", origin_, request.threads);
        signal_watch signals;
        const Quorix::Queries::chunk_check check = signals.check();
        // Both branches have to yield squared distances, because knn_rows takes the roots
        // afterwards.
        Quorix::Queries::batch_nclosest_result rows = knn_rows(request, queries.size(), [&] {
            const Quorix::Queries::nclosest::options settings = options_for(request);
            return request.index_ties ? Quorix::Queries::rows_in_index_order(*nearest_, queries, settings,
                                                                             request.threads, size(), check)
                                      : nearest_->search_exact(queries, settings, request.threads, check);
        });
        return knn_arrays(std::move(rows));
    }

    py::tuple query_approx(const py::array& x, const knn_request& request) const override {
        const std::vector<P> queries = query_points_from_array<P>(x, dimension_, "x", origin_, request.threads);
        signal_watch signals;
        const Quorix::Queries::chunk_check check = signals.check();
        Quorix::Queries::batch_nclosest_result rows = knn_rows(request, queries.size(), [&] {
            Quorix::Queries::nclosest::options settings = options_for(request);
            // Only the approximate search sets epsilon and max_leaves; query leaves both at their
            // defaults. A max_leaves of 0 in the request means no limit was given, so the default
            // stays.
            settings.epsilon = request.epsilon;
            if (request.max_leaves != 0) settings.max_leaves = request.max_leaves;
            return nearest_->search_approx(queries, settings, request.threads, check);
        });
        return knn_arrays(std::move(rows));
    }

    py::tuple query_sphere(const py::array& x, const py::array_t<double>& radii, std::size_t threads,
                           bool sorted) const override {
        // Not const, because spheres_from moves each centre into its sphere.
        std::vector<P> centers = query_points_from_array<P>(x, dimension_, "x", origin_, threads);
        const std::vector<sphere_type> spheres = spheres_from(std::move(centers), radii);
        signal_watch signals;
        const Quorix::Queries::chunk_check check = signals.check();
        // Sorting happens in the same GIL-free stretch as the search and reorders only within
        // runs, so the offsets stay valid.
        Quorix::Queries::batch_inside_volume_result runs = without_gil([&] {
            Quorix::Queries::batch_inside_volume_result found = inside_->search(spheres, threads, check);
            if (sorted) sort_runs(found, threads, check);
            return found;
        });
        // Both lengths are read before the vectors are moved from. Run q spans offsets[q] to
        // offsets[q + 1]: queries with 2, 0 and 3 hits give offsets 0, 2, 2, 5 and five indices.
        const auto offset_count = static_cast<py::ssize_t>(runs.offsets.size());
        const auto index_count = static_cast<py::ssize_t>(runs.indices.size());
        return py::make_tuple(owned_array<std::int64_t>(std::move(runs.offsets), {offset_count}),
                              owned_array<std::int64_t>(std::move(runs.indices), {index_count}));
    }

    // Scans every leaf on each call, and gives 0 if there are none.
    std::size_t largest_leaf() const noexcept override {
        return compact_->visit([](const auto& form) {
            std::size_t largest = 0;
            for (const auto& leaf : form.leaves) largest = std::max(largest, static_cast<std::size_t>(leaf.count));
            return largest;
        });
    }

    void save(const std::string& path, const std::string& metadata) const override {
        // The GIL release sits inside the try block, so it is undone before the handler runs;
        // raise_error calls the Python API and needs the GIL.
        try {
            py::gil_scoped_release unlocked;
            Quorix::save_tree(*compact_, path, metadata);
        } catch (const Quorix::index_file_error& error) {
            raise_error(PyExc_OSError, error.what());
        }
    }

    py::array index_bytes(const std::string& metadata) const override {
        std::vector<unsigned char> bytes = without_gil([&] { return Quorix::index_bytes(*compact_, metadata); });
        // Taken before the move below empties the vector.
        const auto size = static_cast<py::ssize_t>(bytes.size());
        py::array array = owned_array<std::uint8_t>(std::move(bytes), {size});
        // Clearing numpy's write flag makes an assignment from Python raise an error instead of
        // altering the index bytes.
        array.attr("setflags")(py::arg("write") = false);
        return array;
    }

private:
    using sphere_type = Tessary::Solids::Sphere<P>;

    void make_batches() {
        nearest_ = std::make_unique<Quorix::Queries::batch_nclosest<tree_type>>(compact_);
        inside_ = std::make_unique<Quorix::Queries::batch_inside_volume<tree_type>>(compact_);
    }

    // The build's scratch (the converted points, the leaf-ordered tree: about twice the
    // compact tree) is freed by now, but glibc's allocator keeps freed memory below its
    // mapping threshold for later use, so the process would stay at the build's peak:
    // hand it back to the system.
    static void release_build_memory() noexcept {
#if defined(__GLIBC__)
        // Useful only after the build's vectors are gone, hence its place at the end of the
        // building constructor. The 0 asks for no extra slack at the top of the heap.
        malloc_trim(0);
#endif
    }

    static Quorix::Queries::nclosest::options options_for(const knn_request& request) {
        Quorix::Queries::nclosest::options settings(request.k);
        // For example, 2.5 is passed on as 2.5f, 0 and -1 both become 0.0f, and infinity or 1e39
        // fails both tests and keeps the default.
        const double bound = request.distance_upper_bound;
        // A bound beyond the float range leaves the default radius, under which every
        // finite squared distance qualifies; one at or below zero lets no point qualify
        // (the search compares squares, so a negative radius would act as a positive one).
        if (bound <= 0.0)
            settings.max_distance = 0.0f;
        else if (bound <= static_cast<double>(std::numeric_limits<float>::max()))
            settings.max_distance = static_cast<float>(bound);
        return settings;
    }

    // The rows `search` returns, without the GIL, their distances finished. Rows beyond
    // any array (a k no memory can hold) raise MemoryError, as rows that cannot be
    // allocated do.
    template <class Search>
    static Quorix::Queries::batch_nclosest_result knn_rows(const knn_request& request, std::size_t query_count,
                                                           Search&& search) {
        // The handler is outside the GIL-free call, so the Python error is set with the GIL held.
        // Only length_error, which a vector throws for a size above its maximum, is handled here;
        // std::bad_alloc passes through and pybind11 turns it into MemoryError.
        try {
            return without_gil([&] {
                Quorix::Queries::batch_nclosest_result rows = search();
                finish_distances(rows, request.squared);
                return rows;
            });
        } catch (const std::length_error&) {
            const std::string message = "rows of k = " + std::to_string(request.k) + " neighbours for " +
                                        std::to_string(query_count) + " queries are beyond any array";
            PyErr_SetString(PyExc_MemoryError, message.c_str());
            throw py::error_already_set();
        }
    }

    // Works in place: 9 becomes 3, and the infinity that marks a missing neighbour stays infinity.
    static void finish_distances(Quorix::Queries::batch_nclosest_result& rows, bool squared) {
        if (squared) return;
        for (float& d : rows.squared_distances) d = std::sqrt(d);
    }

    static py::tuple knn_arrays(Quorix::Queries::batch_nclosest_result&& rows) {
        // Built before either vector is moved out, and shared by both arrays so that their rows
        // line up.
        const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.query_count),
                                             static_cast<py::ssize_t>(rows.n)};
        return py::make_tuple(owned_array<float>(std::move(rows.squared_distances), shape),
                              owned_array<std::int64_t>(std::move(rows.indices), shape));
    }

    // One sphere per query: `radii` holds one radius for all (0-D) or one per query.
    static std::vector<sphere_type> spheres_from(std::vector<P>&& centers, const py::array_t<double>& radii) {
        const bool one_radius = radii.ndim() == 0;
        // A 1-D array must match the query count exactly and is not broadcast: shape (1,) with
        // three queries is refused, while a plain scalar serves all three.
        if (!one_radius && (radii.ndim() != 1 || static_cast<std::size_t>(radii.shape(0)) != centers.size())) {
            std::ostringstream message;
            message << "r must be one radius or one per query (" << centers.size() << "), got shape "
                    << shape_text(radii);
            throw py::value_error(message.str());
        }
        std::vector<sphere_type> spheres;
        spheres.reserve(centers.size());
        for (std::size_t q = 0; q < centers.size(); ++q) {
            const double radius = one_radius ? *radii.data() : *radii.data(static_cast<py::ssize_t>(q));
            // Written as a negation so that NaN, for which every comparison is false, is refused
            // along with negative values. Zero passes.
            if (!(radius >= 0.0)) {
                std::ostringstream message;
                message << "r row " << q << " is " << radius << ": radii must be at least 0";
                throw py::value_error(message.str());
            }
            spheres.emplace_back(std::move(centers[q]), static_cast<float>(radius));
        }
        return spheres;
    }

    // Sorts each run, in blocks of runs shared out to the threads, with the check
    // before each block.
    static void sort_runs(Quorix::Queries::batch_inside_volume_result& runs, std::size_t threads,
                          const Quorix::Queries::chunk_check& check) {
        // The offsets hold one entry more than there are queries, so even an empty batch has one;
        // with none at all this subtraction would wrap.
        const std::size_t count = runs.offsets.size() - 1;
        constexpr std::size_t block = 1024;
        // Rounds the block count up: 2500 runs give (2500 + 1023) / 1024 = 3 tasks, the last
        // covering runs 2048 to 2499, and zero runs give none. Runs do not overlap, so the threads
        // sort separate ranges without locking.
        Quorix::detail::run_parallel_tasks((count + block - 1) / block, threads, [&](std::size_t b) {
            if (check) check();
            std::uint64_t* const indices = runs.indices.data();
            for (std::size_t q = b * block; q < std::min(count, (b + 1) * block); ++q)
                std::sort(indices + runs.offsets[q], indices + runs.offsets[q + 1]);
        });
    }

    std::size_t dimension_;
    // Kept in double and applied to every query; it must be the origin the tree's points were
    // moved by.
    std::vector<double> origin_;
    std::shared_ptr<const Quorix::CompactTree<P>> compact_;
    std::unique_ptr<Quorix::Queries::batch_nclosest<tree_type>> nearest_;
    std::unique_ptr<Quorix::Queries::batch_inside_volume<tree_type>> inside_;
};

template <class Tree>
std::unique_ptr<tree_core> build_typed_tree_core(const py::array& points, std::size_t dimension,
                                                 const std::vector<double>& origin,
                                                 const Quorix::BuildOptions& options) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    // Four-float points go straight into the builder's records, sparing an array of
    // points and a pass over it.
    if constexpr (Quorix::detail::point_traits<P>::fixed_dimension) {
        if (records_take<P>(static_cast<std::size_t>(points.shape(0))))
            return std::make_unique<typed_tree_core<P, Policy>>(
                records_from_array<P>(points, dimension, "points", origin, options.threads), dimension, origin,
                options);
    }
    return std::make_unique<typed_tree_core<P, Policy>>(
        points_from_array<P>(points, dimension, "points", origin, options.threads), dimension, origin, options);
}

template <class Tree>
std::unique_ptr<tree_core> open_typed_tree_core(const std::string& name, std::vector<unsigned char>* bytes,
                                                std::size_t dimension, const std::vector<double>& origin, bool verify) {
    using P = typename Tree::point_type;
    using Policy = typename Tree::split_policy;
    Quorix::IndexOpenOptions options;
    options.verify_checksum = verify;
    // Declared outside the block so that the tree outlives the GIL release and the wrapper is made
    // with the GIL held again.
    std::shared_ptr<const Quorix::CompactTree<P>> compact;
    {
        py::gil_scoped_release unlocked;  // the checksum reads every byte
        // A null `bytes` selects the file called `name`. Otherwise the caller's vector is moved
        // from, and its contents must not be relied on afterwards.
        compact = bytes == nullptr ? Quorix::open_tree<P>(name, options)
                                   : Quorix::open_tree<P>(std::move(*bytes), options, name);
    }
    return std::make_unique<typed_tree_core<P, Policy>>(std::move(compact), dimension, origin);
}

}  // namespace quorix_python

#endif
