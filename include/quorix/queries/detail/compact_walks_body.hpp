// The batches' walks over a compact tree (compact_layout.hpp), written once for every
// lane width. No include guard and no includes: compact_walks.hpp includes this file
// once per width, inside a namespace that defines `lanes` (vector_lanes.hpp says what
// the widths are), after everything it uses.
//
// Each walk makes the same decisions in the same order as the tree's own search of
// the same kind: it descends by the same split comparisons, tests the same boxes (the
// same floats, with the same arithmetic) against the same bound at the same moment,
// and offers the points of a leaf in the order of the tree's index list to the same
// k-best list. So each row is, record for record, the row of the tree's search. What
// differs is how: the nodes are small and side by side, a child's box is read from its
// parent, a leaf's points are measured `lanes::width` at a time from their columns,
// the stack is an array made once per thread, and two shortcuts that cannot change a
// decision: a postponed subtree carries its box distance on the stack (computed when
// it is pushed, from the box in its parent; the four-float searches sum it in full,
// so the value is the same whenever it is computed), and where every float is finite
// one already beyond the bound is not pushed at all (the bound never grows, so it
// would be dropped when popped).

// ---------------------------------------------------------------- queries and boxes

// A query as the walks read it: its coordinates, and for 2-D and 3-D each coordinate in
// every lane.
template <class Form>
struct walk_query {
    static constexpr std::size_t fixed = Form::fixed_dimension;

    walk_query(const float* coordinates, std::size_t count) noexcept : c(coordinates), dimension(count) {
        for (std::size_t k = 0; k < fixed; ++k) lane[k] = lanes::broadcast(coordinates[k]);
    }

    bool finite() const noexcept {
        for (std::size_t k = 0; k < dimension; ++k)
            if (!std::isfinite(c[k])) return false;
        return true;
    }

    const float* c;
    std::size_t dimension;
    typename lanes::vec lane[fixed == 0 ? 1 : fixed];
};

// The squared distance from the query to the nearest point of a box (lower[0 .. D),
// upper[0 .. D)), summed in full: box_distance_squared's value, bit for bit. For 2-D
// and 3-D the clamping is done for every coordinate at once, as box_reach.hpp explains;
// the box's next floats are read and ignored, which every box of an inner node has.
template <class Form>
inline float box_distance(const float* box, const walk_query<Form>& q) noexcept {
    constexpr std::size_t D = Form::fixed_dimension;
    if constexpr (D == 0) {
        return box_distance_sum(q.c, box, box + q.dimension, q.dimension);
    } else {
#ifdef QUORIX_SSE2
        const __m128 x = _mm_loadu_ps(q.c);
        const __m128 lower = _mm_loadu_ps(box);
        const __m128 upper = _mm_loadu_ps(box + D);
        const __m128 at_or_above_lower = _mm_cmpge_ps(x, lower);
        const __m128 nearest =
            _mm_or_ps(_mm_and_ps(at_or_above_lower, _mm_min_ps(upper, x)), _mm_andnot_ps(at_or_above_lower, lower));
        const __m128 d = _mm_sub_ps(x, nearest);
        const __m128 terms = _mm_mul_ps(d, d);
        float s = _mm_cvtss_f32(terms) + _mm_cvtss_f32(_mm_shuffle_ps(terms, terms, _MM_SHUFFLE(1, 1, 1, 1)));
        if (D == 3) s += _mm_cvtss_f32(_mm_movehl_ps(terms, terms));
        return s;
#else
        return box_sum<D>(q.c, box, box + D, clamp_to);
#endif
    }
}

// How a box lies to the closed sphere around the query with squared radius r2: the
// answer of position_of, with the same sums (bounded for N-D).
template <class Form>
inline box_position sphere_position(const float* box, const walk_query<Form>& q, float r2) noexcept {
    constexpr std::size_t D = Form::fixed_dimension;
    if constexpr (D == 0) {
        const float* lower = box;
        const float* upper = box + q.dimension;
        if (box_sum_bounded(q.c, lower, upper, q.dimension, r2, clamp_to) > r2) return box_position::outside;
        if (box_sum_bounded(q.c, lower, upper, q.dimension, r2, farthest_of) > r2) return box_position::partly_inside;
    } else {
        if (box_sum<D>(q.c, box, box + D, clamp_to) > r2) return box_position::outside;
        if (box_sum<D>(q.c, box, box + D, farthest_of) > r2) return box_position::partly_inside;
    }
    return box_position::inside;
}

// sphere_position for the box of an inner node's child, which may be read past its
// end as box_distance reads it. For 2-D and 3-D the farthest corner's terms are made
// for every coordinate at once and summed in coordinate order: the same sums, bit for
// bit.
//
// Where every float is finite (`tidy`: a tidy form and a finite query), a coordinate's
// farthest term is the larger of its two faces' terms. farthest_of takes the face
// farther from x, and rounding is monotone and symmetric, so that face's difference is
// at least as large in magnitude once rounded, and so is its square. (Its comparison,
// 2x against lower + upper in double, is exact except where lower + upper needs more
// than a double's bits, one face below 2^-28 of the other; the one x it can misjudge
// then lies on half the larger face, where the two differences round to the same
// magnitude.)
// Otherwise the face is picked as farthest_of picks it, with its comparison in double,
// two lanes at a time: an infinite face or a NaN could make the larger term the wrong
// one.
template <class Form>
inline box_position sphere_position_of_child(const float* box, const walk_query<Form>& q, float r2,
                                             bool tidy) noexcept {
    constexpr std::size_t D = Form::fixed_dimension;
    if constexpr (D == 0) {
        (void)tidy;
        return sphere_position(box, q, r2);
    } else {
#ifdef QUORIX_SSE2
        if (box_distance(box, q) > r2) return box_position::outside;
        const __m128 x = _mm_loadu_ps(q.c);
        const __m128 lower = _mm_loadu_ps(box);
        const __m128 upper = _mm_loadu_ps(box + D);
        if (tidy) {
            const __m128 to_lower = _mm_sub_ps(x, lower);
            const __m128 to_upper = _mm_sub_ps(x, upper);
            const __m128 terms = _mm_max_ps(_mm_mul_ps(to_lower, to_lower), _mm_mul_ps(to_upper, to_upper));
            float sum = _mm_cvtss_f32(terms) + _mm_cvtss_f32(_mm_shuffle_ps(terms, terms, _MM_SHUFFLE(1, 1, 1, 1)));
            if (D == 3) sum += _mm_cvtss_f32(_mm_movehl_ps(terms, terms));
            return sum > r2 ? box_position::partly_inside : box_position::inside;
        }
        const __m128d two = _mm_set1_pd(2.0);
        const __m128d low_half =
            _mm_cmpge_pd(_mm_mul_pd(_mm_cvtps_pd(x), two), _mm_add_pd(_mm_cvtps_pd(lower), _mm_cvtps_pd(upper)));
        const __m128d high_half = _mm_cmpge_pd(
            _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(x, x)), two),
            _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(lower, lower)), _mm_cvtps_pd(_mm_movehl_ps(upper, upper))));
        // One 32-bit mask a coordinate from the two 64-bit ones.
        const __m128 take_lower =
            _mm_shuffle_ps(_mm_castpd_ps(low_half), _mm_castpd_ps(high_half), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 farthest = _mm_or_ps(_mm_and_ps(take_lower, lower), _mm_andnot_ps(take_lower, upper));
        const __m128 d = _mm_sub_ps(x, farthest);
        const __m128 terms = _mm_mul_ps(d, d);
        float sum = _mm_cvtss_f32(terms) + _mm_cvtss_f32(_mm_shuffle_ps(terms, terms, _MM_SHUFFLE(1, 1, 1, 1)));
        if (D == 3) sum += _mm_cvtss_f32(_mm_movehl_ps(terms, terms));
        return sum > r2 ? box_position::partly_inside : box_position::inside;
#else
        (void)tidy;
        return sphere_position(box, q, r2);
#endif
    }
}

// ---------------------------------------------------------------- leaves

// A leaf's columns as the scans read them: for 2-D and 3-D one pointer per coordinate
// at the leaf's first point; for N-D the block's first column and the distance from
// one column to the next.
template <class Form>
struct leaf_columns {
    static constexpr std::size_t fixed = Form::fixed_dimension;

    leaf_columns(const Form& form, const typename Form::leaf_node& leaf) noexcept
        : first(leaf.first), count(leaf.count) {
        if constexpr (fixed != 0) {
            for (std::size_t k = 0; k < fixed; ++k) column[k] = form.coordinates.data() + k * form.stride + leaf.first;
        } else {
            column[0] = form.coordinates.data() + leaf.block;
            step = Form::padded_count(leaf.count);
        }
    }

    std::size_t first;
    std::size_t count;
    const float* column[fixed == 0 ? 1 : fixed];
    std::size_t step = 0;
};

// The squared distances from the query to points j .. j + width - 1 of a leaf, one lane
// each; lanes past the leaf's end hold whatever lies there (the columns are padded so
// that the loads stay inside them) and are left out by the callers.
template <class Form>
inline typename lanes::vec group_distances(const leaf_columns<Form>& leaf, std::size_t j,
                                           const walk_query<Form>& q) noexcept {
    using vec = typename lanes::vec;
    constexpr std::size_t D = Form::fixed_dimension;
    if constexpr (D != 0) {
        const vec dx = lanes::sub(q.lane[0], lanes::load(leaf.column[0] + j));
        const vec dy = lanes::sub(q.lane[1], lanes::load(leaf.column[1] + j));
        vec s = lanes::add(lanes::mul(dx, dx), lanes::mul(dy, dy));
        if constexpr (D == 3) {
            const vec dz = lanes::sub(q.lane[2], lanes::load(leaf.column[2] + j));
            s = lanes::add(s, lanes::mul(dz, dz));
        }
        return s;
    } else {
        const float* column = leaf.column[0] + j;
        vec s = lanes::zero();
        for (std::size_t k = 0; k < q.dimension; ++k, column += leaf.step) {
            const vec d = lanes::sub(lanes::broadcast(q.c[k]), lanes::load(column));
            s = lanes::add(s, lanes::mul(d, d));
        }
        return s;
    }
}

// The lanes among `valid` of points j .. j + width - 1 of an N-D leaf whose squared
// distance is below `bound` or NaN (the candidates), and in `s` their distances as
// group_distances sums them. In 16 or more coordinates, the group is first summed
// over three quarters of them and left there when no lane of `valid` is below the
// bound any more, returning no lane (`s` then holds those partial sums). The caller
// promises that every term is a number (the query and the points are finite): a term
// is then never negative and never NaN, and adding it never makes a sum smaller (the
// rounding of a sum is monotone in its exact value), so a lane whose partial sum is at
// or beyond the bound ends there too, and is no candidate, as its full sum would have
// said. The one look comes late, where nearly every group that can be left already
// can: a look that sends groups this way and that at random costs more in mispredicted
// branches than the terms it spares (looking every four coordinates made 16-D batches
// slower, and looking after six of eight made 8-D ones slower, where the cut after 12
// of 16 pays).
template <class Form>
inline unsigned group_candidates(const leaf_columns<Form>& leaf, std::size_t j, const walk_query<Form>& q,
                                 typename lanes::vec bound, unsigned valid, typename lanes::vec& s) noexcept {
    static_assert(Form::fixed_dimension == 0, "the cut is for N-D leaves");
    using vec = typename lanes::vec;
    const float* column = leaf.column[0] + j;
    const std::size_t step = leaf.step;
    const std::size_t dimension = q.dimension;
    const std::size_t cut = dimension >= 16 ? dimension - dimension / 4 : dimension;
    vec sum = lanes::zero();
    std::size_t k = 0;
    for (; k < cut; ++k, column += step) {
        const vec d = lanes::sub(lanes::broadcast(q.c[k]), lanes::load(column));
        sum = lanes::add(sum, lanes::mul(d, d));
    }
    if (k < dimension) {
        if ((lanes::below_or_unordered(sum, bound) & valid) == 0) {
            s = sum;
            return 0;
        }
        for (; k < dimension; ++k, column += step) {
            const vec d = lanes::sub(lanes::broadcast(q.c[k]), lanes::load(column));
            sum = lanes::add(sum, lanes::mul(d, d));
        }
    }
    s = sum;
    return lanes::below_or_unordered(sum, bound) & valid;
}

// The first-leaf filter of first_leaf_filter.hpp over a leaf's columns: into an empty
// list of n = 2 .. 2 x width (at most 16), the points not farther than t, where at least n candidates of the
// leaf are not farther than t (t: the largest of each lane's smallest, or second
// smallest, candidate distance). Returns false, having offered nothing, where it does
// not apply.
template <class Form, class List>
inline bool scan_first_leaf(const leaf_columns<Form>& leaf, const walk_query<Form>& q, List& list) {
    using vec = typename lanes::vec;
    constexpr std::size_t width = lanes::width;
    constexpr std::size_t most = 64;
    const std::size_t count = leaf.count;
    const std::uint64_t n = list.capacity();
    constexpr std::size_t longest_list = 2 * width < 16 ? 2 * width : 16;
    const std::size_t per_lane = n <= width ? 1 : 2;
    if (n < 2 || n > longest_list || count < width * per_lane + n || count > most) return false;

    alignas(32) float distance[most + width];
    const vec bound = lanes::broadcast(list.bound());
    vec smallest = lanes::broadcast(std::numeric_limits<float>::infinity());
    vec second = smallest;
    unsigned unordered = 0;
    std::size_t candidates = 0;
    for (std::size_t j = 0; j < count; j += width) {
        const vec s = group_distances(leaf, j, q);
        lanes::store(distance + j, s);
        const unsigned valid = lanes::first(count - j);
        unordered |= lanes::unordered(s) & valid;
        candidates += lanes::count(lanes::below_or_unordered(s, bound) & valid);
        const vec c = lanes::candidate_or_infinity(s, bound, count - j);
        second = lanes::min(second, lanes::max(smallest, c));
        smallest = lanes::min(smallest, c);
    }
    const float t = lanes::largest(per_lane == 1 ? smallest : second);
    if (unordered != 0 || candidates <= n || !(t < std::numeric_limits<float>::infinity())) {
        for (std::size_t j = 0; j < count; ++j) list.offer(leaf.first + j, distance[j], nullptr);
        return true;
    }
    // The points not farther than t, in leaf order, sorted by (squared distance, place
    // in the leaf): the first n are what offering them one by one keeps. None is NaN,
    // so a point's rank is how many of the others are nearer, or as near and earlier,
    // counted a lane width of points at a time without a branch on the distances; a
    // point ranked n or later goes to the spare slot. (Ranks are counted in floats,
    // exact below 2^24.)
    const vec most_kept = lanes::broadcast(t);
    std::uint64_t near_mask = 0;
    for (std::size_t j = 0; j < count; j += width)
        near_mask |= std::uint64_t{lanes::not_above(lanes::load(distance + j), most_kept) & lanes::first(count - j)}
                     << j;
    alignas(32) float near[most + width];
    alignas(32) float place[most + width];  // the point's place in the leaf (exact: below 64)
    std::size_t keys = 0;
    for (; near_mask != 0; near_mask &= near_mask - 1, ++keys) {
        const std::size_t j = lowest_bit(near_mask);
        near[keys] = distance[j];
        place[keys] = static_cast<float>(j);
    }
    for (std::size_t k = keys; k < keys + width; ++k) near[k] = place[k] = 0.0f;
    alignas(32) float rank[most + width];
    for (std::size_t a = 0; a < keys; a += width) {
        const vec distances = lanes::load(near + a);
        const vec places = lanes::load(place + a);
        vec ranks = lanes::zero();
        for (std::size_t b = 0; b < keys; ++b)
            ranks = lanes::count_if_after(ranks, distances, places, near[b], place[b]);
        lanes::store(rank + a, ranks);
    }
    std::size_t ranked[longest_list + 1];
    for (std::size_t a = 0; a < keys; ++a) {
        const std::size_t r = static_cast<std::size_t>(rank[a]);
        ranked[r < n ? r : n] = static_cast<std::size_t>(place[a]);
    }
    typename List::record_type kept[longest_list];
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t j = ranked[r];
        kept[r] = List::kind::make(leaf.first + j, distance[j], nullptr);
    }
    list.fill_sorted(kept, n, candidates);
    return true;
}

// Offers the lanes `candidates` of a group of distances `s` (points first .. first +
// width - 1), in lane order, each against the sink's bound at that moment. A sink
// that takes a whole group at once (offers_groups) does so.
template <class Sink>
inline void offer_group(typename lanes::vec s, unsigned candidates, std::size_t first, Sink& sink) {
    if constexpr (offers_groups<Sink>::value) {
        sink.offer_group(s, candidates, first);
    } else {
        alignas(32) float d[lanes::width];
        lanes::store(d, s);
        for (; candidates != 0; candidates &= candidates - 1) {
            const std::size_t lane = lowest_bit(candidates);
            sink.offer(first + lane, d[lane], nullptr);
        }
    }
}

// Offers the points of a leaf to a k-best list or nearest_one, in order, each group
// skipped with one test where the bound excludes all of its points. A leaf of up to 32
// points is measured whole against the bound it starts with, without a branch, and
// only its candidates are then offered (each against the bound current at its turn):
// the same offers, without a loop whose length changes from leaf to leaf.
//
// N-D, where every term is a number (`finite`: the form is tidy and the query finite),
// a group may be left before its last coordinates once none of its points can be a
// candidate against the bound the group starts with (group_candidates): the bound the
// group's candidates are chosen by below as well, so the same candidates are offered.
template <class Form, class Sink>
inline void scan_leaf(const Form& form, const typename Form::leaf_node& node, const walk_query<Form>& q, Sink& sink,
                      bool finite = false) {
    constexpr std::size_t width = lanes::width;
    constexpr std::size_t whole = 32;
    const leaf_columns<Form> leaf(form, node);
    if constexpr (Sink::filters_first_leaf)
        if (sink.size() == 0 && scan_first_leaf(leaf, q, sink)) return;
    const std::size_t count = leaf.count;
    if constexpr (Form::fixed_dimension == 0) {
        if (finite) {
            for (std::size_t j = 0; j < count; j += width) {
                typename lanes::vec s;
                const unsigned candidates =
                    group_candidates(leaf, j, q, lanes::broadcast(sink.bound()), lanes::first(count - j), s);
                if (candidates != 0) offer_group(s, candidates, leaf.first + j, sink);
            }
            return;
        }
    }
    // 2-D and 3-D only: their columns run at least 32 floats past the last point (an
    // N-D leaf's block only to its next multiple of 8). A sink that takes groups takes
    // the whole leaf at once where no distance can be NaN.
    if constexpr (Form::fixed_dimension != 0 && offers_groups<Sink>::value) {
        if (finite && count <= whole && form.stride >= form.point_count + whole) {
            constexpr std::size_t groups = whole / width;
            const typename lanes::vec bound = lanes::broadcast(sink.bound());
            typename lanes::vec s[groups];
            std::uint32_t candidates = 0;
            for (std::size_t g = 0; g < groups; ++g) {
                s[g] = group_distances(leaf, g * width, q);
                candidates |= static_cast<std::uint32_t>(lanes::below_or_unordered(s[g], bound)) << (g * width);
            }
            if (count < whole) candidates &= (std::uint32_t{1} << count) - 1;
            if (candidates != 0) sink.offer_leaf(s, candidates, leaf.first);
            return;
        }
    }
    if (Form::fixed_dimension != 0 && !offers_groups<Sink>::value && count <= whole &&
        form.stride >= form.point_count + whole) {
        const typename lanes::vec bound = lanes::broadcast(sink.bound());
        alignas(32) float distance[whole];
        std::uint32_t candidates = 0;
        for (std::size_t j = 0; j < whole; j += width) {
            const typename lanes::vec s = group_distances(leaf, j, q);
            lanes::store(distance + j, s);
            candidates |= static_cast<std::uint32_t>(lanes::below_or_unordered(s, bound)) << j;
        }
        if (count < whole) candidates &= (std::uint32_t{1} << count) - 1;
        for (; candidates != 0; candidates &= candidates - 1) {
            const std::size_t j = lowest_bit(candidates);
            sink.offer(leaf.first + j, distance[j], nullptr);
        }
        return;
    }
    std::size_t j = 0;
    for (; j + width <= count; j += width) {
        const typename lanes::vec s = group_distances(leaf, j, q);
        const unsigned candidates = lanes::below_or_unordered(s, lanes::broadcast(sink.bound()));
        if (candidates != 0) offer_group(s, candidates, leaf.first + j, sink);
    }
    if (j < count) {
        const typename lanes::vec s = group_distances(leaf, j, q);
        const unsigned candidates =
            lanes::below_or_unordered(s, lanes::broadcast(sink.bound())) & lanes::first(count - j);
        if (candidates != 0) offer_group(s, candidates, leaf.first + j, sink);
    }
}

// Where a sphere walk puts what it finds: sphere_count only counts the points, for the
// pass that sizes a batch's result; sphere_gather appends their caller's indices to a
// list; sphere_write writes them one after another from `at`, into the run a count
// made room for.
template <class Index>
struct sphere_count {
    void take(const Index*, std::size_t count) noexcept { found += count; }
    void take_kept(const Index*, std::uint64_t kept) noexcept { found += set_bits(kept); }
    std::size_t found = 0;
};
template <class Index>
struct sphere_gather {
    void take(const Index* first, std::size_t count) { list.insert(list.end(), first, first + count); }
    void take_kept(const Index* first, std::uint64_t kept) {
        if (kept == 0) return;
        const std::size_t at = list.size();
        list.resize(at + set_bits(kept));
        Index* out = list.data() + at;
        for (; kept != 0; kept &= kept - 1) *out++ = first[lowest_bit(kept)];
    }
    std::vector<Index>& list;
};
template <class Index>
struct sphere_write {
    void take(const Index* first, std::size_t count) noexcept {
        for (std::size_t j = 0; j < count; ++j) at[j] = first[j];
        at += count;
    }
    // Point j of the block at `first` for each set bit j of `kept`, lowest first.
    void take_kept(const Index* first, std::uint64_t kept) noexcept {
        for (; kept != 0; kept &= kept - 1) *at++ = first[lowest_bit(kept)];
    }
    std::uint64_t* at;
};

// Gives `out` the caller's index of every point of a leaf that is not beyond the
// closed sphere, in order. 2-D and 3-D sum in full, as distance_squared_bounded does
// for them; N-D asks whether any partial sum is beyond, the answer of the early exit.
//
// The points are measured 64 at a time into one mask, whose set bits are then taken
// in order: no branch on each lane.
template <class Form, class Out>
inline void take_leaf_inside(const Form& form, const typename Form::leaf_node& leaf, const walk_query<Form>& q,
                             float r2, Out& out) {
    using vec = typename lanes::vec;
    constexpr std::size_t block = 64;
    static_assert(block % lanes::width == 0, "a block holds whole groups");
    const vec bound = lanes::broadcast(r2);
    const leaf_columns<Form> columns(form, leaf);
    const std::size_t count = leaf.count;
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t end = std::min(count, first + block);
        std::uint64_t kept_in_block = 0;
        for (std::size_t j = first; j < end; j += lanes::width) {
            unsigned kept;
            if constexpr (Form::fixed_dimension != 0) {
                kept = lanes::not_above(group_distances(columns, j, q), bound);
            } else {
                const float* column = columns.column[0] + j;
                vec s = lanes::zero();
                unsigned beyond = lanes::above(s, bound);
                for (std::size_t k = 0; k < q.dimension; ++k, column += columns.step) {
                    const vec d = lanes::sub(lanes::broadcast(q.c[k]), lanes::load(column));
                    s = lanes::add(s, lanes::mul(d, d));
                    beyond |= lanes::above(s, bound);
                }
                kept = ~beyond;
            }
            kept &= lanes::first(count - j);
            kept_in_block |= std::uint64_t{kept} << (j - first);
        }
        out.take_kept(form.source.data() + leaf.first + first, kept_in_block);
    }
}

// Gives `out` the caller's index of every point of a leaf.
template <class Form, class Out>
inline void take_leaf(const Form& form, const typename Form::leaf_node& leaf, Out& out) {
    out.take(form.source.data() + leaf.first, leaf.count);
}

// ---------------------------------------------------------------- k = 1

// The k-best list of the exact search for n = 1, in registers: what k_best_list keeps
// for n = 1 with the bound moved past full, ties and NaNs included. It takes a group of
// lanes at once: the list would keep the first of the smallest candidates (a point
// replaces the kept one only when strictly nearer), and until it has seen two
// candidates its bound stays where it started, so every lane that was a candidate
// when the group began counts toward those two. A group with a NaN among its
// candidates is offered lane by lane.
struct nearest_one {
    static constexpr bool bound_is_inclusive = false;
    static constexpr bool filters_first_leaf = false;
    static constexpr bool offers_groups = true;

    explicit nearest_one(float bound) noexcept : r2(bound) {}
    float bound() const noexcept { return r2; }
    std::uint64_t size() const noexcept { return held != 0 ? 1 : 0; }

    void offer(std::uint64_t i, float s, std::nullptr_t) noexcept {
        if (s >= r2) return;
        if (held == 0) {
            held = 1;
            best = s;
            index = i;
            return;
        }
        if (best > s) {
            best = s;
            index = i;
        }
        r2 = best;
        held = 2;
    }

    void offer_group(typename lanes::vec s, unsigned candidates, std::size_t first) noexcept {
        if ((lanes::unordered(s) & candidates) != 0) {
            alignas(32) float d[lanes::width];
            lanes::store(d, s);
            for (std::size_t lane = 0; candidates != 0; ++lane, candidates >>= 1)
                if (candidates & 1) offer(first + lane, d[lane], nullptr);
            return;
        }
        const float smallest = lanes::smallest_of(s, candidates);
        if (held == 0 || best > smallest) {
            best = smallest;
            index = first + lanes::first_equal(s, smallest, candidates);
        }
        held += static_cast<int>(lanes::count(candidates));
        if (held >= 2) {
            held = 2;
            r2 = best;
        }
    }

    // The groups of a leaf of up to 32 points at once, their candidates in `candidates`
    // (bit j for point j), none of them NaN: one reduction finds the smallest, and the
    // first point holding it is kept, as the groups offered one after another would
    // keep. Those are measured against the bound current at each group, this against
    // the bound the leaf started with; but the bound moves only once two candidates are
    // held, and then to the kept distance, so a point that is a candidate here and not
    // there is no nearer than one already kept, and comes after it.
    template <std::size_t groups>
    void offer_leaf(const typename lanes::vec (&s)[groups], std::uint32_t candidates, std::size_t first) noexcept {
        constexpr std::size_t width = lanes::width;
        constexpr std::uint32_t group_lanes = static_cast<std::uint32_t>((std::uint64_t{1} << width) - 1);
        typename lanes::vec nearest = lanes::broadcast(std::numeric_limits<float>::infinity());
        for (std::size_t g = 0; g < groups; ++g)
            nearest = lanes::min(nearest, lanes::kept_or_infinity(s[g], (candidates >> (g * width)) & group_lanes));
        const float smallest = lanes::smallest(nearest);
        if (held == 0 || best > smallest) {
            const typename lanes::vec x = lanes::broadcast(smallest);
            std::uint32_t equal = 0;
            for (std::size_t g = 0; g < groups; ++g)
                equal |= static_cast<std::uint32_t>(lanes::equal(s[g], x)) << (g * width);
            best = smallest;
            index = first + lowest_bit(equal & candidates);
        }
        held += static_cast<int>(set_bits(candidates));
        if (held >= 2) {
            held = 2;
            r2 = best;
        }
    }

    float r2;
    float best = 0.0f;
    std::uint64_t index = 0;
    int held = 0;
};

// ---------------------------------------------------------------- the walks

// Whether an N-D box is beyond r2 (box_sum_bounded's answer with clamp_to), for a tidy
// form and a finite query. Then no term is NaN, so a partial sum never decreases and
// the box is beyond exactly when its full sum is; the sum is still formed one term at
// a time in coordinate order, so it has the bits of box_sum_bounded's, but the terms
// are made `lanes::width` coordinates at a time (clamping is min and max where lower
// <= upper), and the sum is compared with r2 once per width of coordinates.
template <class Form>
inline bool tidy_box_beyond(const float* box, const walk_query<Form>& q, float r2) noexcept {
    using vec = typename lanes::vec;
    constexpr std::size_t width = lanes::width;
    const std::size_t dimension = q.dimension;
    const float* const lower = box;
    const float* const upper = box + dimension;
    alignas(32) float terms[width];
    float s = 0.0f;
    std::size_t k = 0;
    for (; k + width <= dimension; k += width) {
        const vec x = lanes::load(q.c + k);
        const vec d = lanes::sub(x, lanes::min(lanes::max(x, lanes::load(lower + k)), lanes::load(upper + k)));
        lanes::store(terms, lanes::mul(d, d));
        for (std::size_t t = 0; t < width; ++t) s += terms[t];
        if (s > r2) return true;
    }
    for (; k < dimension; ++k) {
        const float x = q.c[k];
        const float d = x - std::min(std::max(x, lower[k]), upper[k]);
        s += d * d;
    }
    return s > r2;
}

// The entry the exact walk pushes for the far child of inner node `link`: with the
// split coordinate and the child's box faces there, for the first look at it.
template <class Form>
inline pending_subtree<typename Form::index_type> far_entry(const Form& form, typename Form::index_type link, int far,
                                                            std::uint32_t dimension) noexcept {
    using Index = typename Form::index_type;
    const float* box = form.child_box(link, far);
    const std::size_t upper = Form::fixed_dimension != 0 ? Form::fixed_dimension : form.dimension;
    return pending_subtree<Index>{form.inner[link].child[far], static_cast<Index>(2 * link + static_cast<Index>(far)),
                                  dimension, box[dimension], box[upper + dimension]};
}

// The far children the exact walk pushes on its way from the root to the leaf that a
// point at `c` descends to, into `path`.
template <class Form>
void record_descent(const Form& form, const float* c, std::size_t leaf, descent_path<typename Form::index_type>& path) {
    using Index = typename Form::index_type;
    const auto* const inner = form.inner.data();
    constexpr std::size_t D = Form::fixed_dimension;
    std::size_t size = 0;
    Index link = form.root;
    for (std::uint64_t& entries : path.on_coordinate) entries = 0;
    while (!Form::is_leaf(link)) {
        const auto& node = inner[link];
        const std::uint32_t dimension = node.split & ~lower_first_flag;
        const int far = node.split_value >= c[dimension] ? 1 : 0;
        const pending_subtree<Index> entry = far_entry(form, link, far, dimension);
        if (D != 0 && size < path.most_by_column) {
            path.lower[size] = entry.lower;
            path.upper[size] = entry.upper;
            path.on_coordinate[dimension] |= std::uint64_t{1} << size;
        }
        path.entries[size++] = entry;
        link = node.child[1 - far];
    }
    path.leaf = leaf;
    path.leaf_link = link;
    path.size = size;
    path.by_column = D != 0 && size <= path.most_by_column;
}

// The entries of a path recorded by column that a tidy walk's first look keeps at
// bound r2 (bit j for entry j): those whose term on their split coordinate is not
// beyond r2. The terms are exact_walk's own, made `lanes::width` entries at a time for
// each coordinate, of which each entry keeps its own. (Clamping by min and max may
// give a zero of the other sign where the query lies on a face; its square is the
// same.)
template <class Form>
inline std::uint64_t first_looks_kept(const descent_path<typename Form::index_type>& path, const walk_query<Form>& q,
                                      float r2) noexcept {
    constexpr std::size_t D = Form::fixed_dimension;
    constexpr std::size_t width = lanes::width;
    const typename lanes::vec bound = lanes::broadcast(r2);
    std::uint64_t kept = 0;
    for (std::size_t j = 0; j < path.size; j += width) {
        const typename lanes::vec lower = lanes::load(path.lower.data() + j);
        const typename lanes::vec upper = lanes::load(path.upper.data() + j);
        for (std::size_t k = 0; k < D; ++k) {
            const typename lanes::vec x = q.lane[k];
            const typename lanes::vec d = lanes::sub(x, lanes::min(lanes::max(x, lower), upper));
            kept |= (std::uint64_t{lanes::not_above(lanes::mul(d, d), bound)} << j) & path.on_coordinate[k];
        }
    }
    return path.size == 64 ? kept : kept & ((std::uint64_t{1} << path.size) - 1);
}

// The exact search's walk (search_exact.hpp), over the compact form: descend to the
// near child, postponing the far one, scan the leaf, then take the postponed children
// last first, each tested when it is popped against the bound current then, as the
// tree's walk tests it. `path`, when given, is this query's descent from the root,
// recorded by record_descent: its entries lie below those of the stack.
//
// Where the form is tidy (compact_layout.hpp) and the query finite (`tidy`), a popped
// child is first measured by one term of its box distance, the split coordinate's: the
// box distance is a sum of terms that are never negative, so it is at least that term,
// and a child whose term is already beyond the bound is dropped without summing the
// rest. The same promise lets an N-D walk make the rest of the box's terms several
// coordinates at a time (tidy_box_beyond) and leave a leaf's group of points once none
// of them can be a candidate (group_candidates).
template <class Form, class Collector>
void exact_walk(const Form& form, const walk_query<Form>& q, Collector& records,
                pending_subtree<typename Form::index_type>* stack, bool tidy,
                const descent_path<typename Form::index_type>* path) {
    using Index = typename Form::index_type;
    constexpr std::size_t D = Form::fixed_dimension;
    const auto* const inner = form.inner.data();
    const auto* const leaves = form.leaves.data();
    const pending_subtree<Index>* const below = path != nullptr ? path->entries.data() : nullptr;
    std::size_t below_top = path != nullptr ? path->size : 0;
    // The path's entries that may pass their first look, all given it at once when the
    // walk first reaches them: the bound only shrinks, so one beyond it then is beyond
    // it at its turn. Only tidy walks look first.
    const bool look_at_once = tidy && path != nullptr && path->by_column;
    bool looked = false;
    std::uint64_t below_kept = 0;
    std::size_t top = 0;
    Index link = path != nullptr ? path->leaf_link : form.root;
    for (;;) {
        while (!Form::is_leaf(link)) {
            const auto& node = inner[link];
            const std::uint32_t dimension = node.split & ~lower_first_flag;
            const int far = node.split_value >= q.c[dimension] ? 1 : 0;
            stack[top++] = far_entry(form, link, far, dimension);
            link = node.child[1 - far];
        }
        scan_leaf(form, leaves[Form::index_of(link)], q, records, tidy);
        // The bound changes only while a leaf is scanned: held here, it stays in a
        // register through the pops.
        const float r2 = records.bound();

        // The next subtree whose box is not beyond the bound.
        for (;;) {
            const pending_subtree<Index>* entry;
            if (top != 0) {
                entry = &stack[--top];
            } else if (look_at_once) {
                if (!looked) {
                    below_kept = first_looks_kept(*path, q, r2);
                    looked = true;
                }
                if (below_kept == 0) return;
                const std::size_t j = highest_bit(below_kept);
                below_kept &= ~(std::uint64_t{1} << j);
                entry = &below[j];
            } else if (below_top != 0) {
                entry = &below[--below_top];
            } else {
                return;
            }
            if (tidy) {
                const float x = q.c[entry->dimension];
                const float d = x - std::min(std::max(x, entry->lower), entry->upper);
                if (d * d > r2) continue;
            }
            const float* box = form.child_box(entry->box >> 1, static_cast<int>(entry->box & 1));
            bool beyond;
            if constexpr (D != 0)
                beyond = box_distance(box, q) > r2;
            else if (tidy)
                beyond = tidy_box_beyond(box, q, r2);
            else
                beyond = box_sum_bounded(q.c, box, box + q.dimension, q.dimension, r2, clamp_to) > r2;
            if (!beyond) {
                link = entry->link;
                break;
            }
        }
    }
}

// The children the approximate walk's first descent passes over on the way to the
// leaf of rank `leaf`, which a point at `c` descends to (by the exact descent's
// comparisons), into `path`; it is shared where every node on the way is lower-first.
template <class Form>
void record_approx_descent(const Form& form, const float* c, std::size_t leaf,
                           approx_path<typename Form::index_type>& path) {
    using Index = typename Form::index_type;
    const auto* const inner = form.inner.data();
    std::size_t size = 0;
    bool shared = true;
    Index link = form.root;
    while (!Form::is_leaf(link)) {
        const auto& node = inner[link];
        const std::uint32_t dimension = node.split & ~lower_first_flag;
        shared = shared && (node.split & lower_first_flag) != 0;
        const int next = node.split_value >= c[dimension] ? 0 : 1;
        path.links[size] = node.child[1 - next];
        path.boxes[size] = form.child_box(link, 1 - next);
        ++size;
        link = node.child[next];
    }
    path.leaf = leaf;
    path.shared = shared;
    path.leaf_link = link;
    path.size = size;
}

// The child of inner node `node` that the approximate walk enters for a query at `c`:
// the one its twin tree enters, whose first child is taken when the query lies above
// the split (a swapped, lower-first node's first child is this node's second).
template <class Node>
inline int approx_next_child(const Node& node, const float* c) noexcept {
    const std::uint32_t dimension = node.split & ~lower_first_flag;
    const bool above = c[dimension] - node.split_value > 0.0f;
    return ((node.split & lower_first_flag) != 0) == above ? 1 : 0;
}

// The approximate search's priority search (search_approx.hpp), over the compact form,
// descending as the tree with the children of every lower-first node swapped would
// (a node is lower-first when its children's boxes say so, as compact_layout.hpp reads them; it
// carries lower_first_flag).
template <class Form, class Candidates>
void approx_walk(const Form& form, const walk_query<Form>& q, Candidates& candidates,
                 node_queue<typename Form::index_type>& queue, float factor, std::uint64_t max_leaves) {
    using Index = typename Form::index_type;
    std::uint64_t leaf_count = 0;
    queue.clear();
    Index link = form.root;
    for (;;) {
        while (!Form::is_leaf(link)) {
            const auto& node = form.inner[link];
            const int next = approx_next_child(node, q.c);
            const int other = 1 - next;
            const float b = box_distance(form.child_box(link, other), q);
            if (!(candidates.full() && b * factor >= candidates.bound()))
                queue.push(queue_entry<Index>{node.child[other], b});
            link = node.child[next];
            if (!Form::is_leaf(link)) prefetch_line(&form.inner[link]);
        }
        ++leaf_count;
        scan_leaf(form, form.leaves[Form::index_of(link)], q, candidates);

        if (leaf_count >= max_leaves && candidates.full()) break;
        if (queue.empty()) break;
        if (!(candidates.bound() > queue.top().squared_box_distance)) break;
        link = queue.top().node;
        queue.pop();
    }
    candidates.settle();
}

// The boxes approx_walk_distinct may still enter, nearest last.
template <class Index>
class nearer_boxes {
public:
    nearer_boxes(queue_entry<Index>* entries, std::size_t most) noexcept : entries_(entries), most_(most) {}

    // Takes a box at distance b unless it is not nearer than the bound; false where
    // the walk must give up.
    bool add(Index link, float b, float bound) noexcept {
        if (b != b || size_ == most_) return false;
        if (!(b < bound)) return true;
        std::size_t j = size_++;
        for (; j > 0 && entries_[j - 1].squared_box_distance < b; --j) entries_[j] = entries_[j - 1];
        entries_[j] = queue_entry<Index>{link, b};
        return true;
    }

    bool empty() const noexcept { return size_ == 0; }
    const queue_entry<Index>& nearest() const noexcept { return entries_[size_ - 1]; }
    // Whether another box lies as near as the nearest.
    bool tied() const noexcept {
        return size_ >= 2 && entries_[size_ - 2].squared_box_distance == entries_[size_ - 1].squared_box_distance;
    }
    void pop() noexcept { --size_; }

private:
    queue_entry<Index>* entries_;
    std::size_t most_;
    std::size_t size_ = 0;
};

// approx_walk's decisions for a finite query, without its heap, where they do not
// depend on how the heap orders boxes at equal distances; returns false, for the caller
// to answer the query with approx_walk from the start, where they might. `path`, when
// given, is the query's first descent, recorded by record_approx_descent.
//
// The bound only shrinks, but for a NaN, which ends the search at its next test. So a
// box that is not nearer than the bound when it would be queued is never entered: when
// such a box reaches the queue's top, the search ends, whichever of them the queue
// holds. The walk keeps the others, in `open` (room for `most`); while the queue's top
// is nearer than the bound, it is one of them, the nearest, and so the same box, as
// long as no other lies at the same distance. The walk gives up at such a tie, at a NaN
// box distance (which a heap does not order) and when `open` is full.
//
// On the first descent the list is not full, so approx_walk queues every child it
// passes over; they are kept in `passed`, in that order, and taken once the first leaf
// has been scanned, against the bound it leaves. Most of them are then beyond it.
template <class Form, class Candidates>
bool approx_walk_distinct(const Form& form, const walk_query<Form>& q, Candidates& candidates,
                          queue_entry<typename Form::index_type>* entries, std::size_t most,
                          queue_entry<typename Form::index_type>* passed,
                          const approx_path<typename Form::index_type>* path, float factor, std::uint64_t max_leaves) {
    using Index = typename Form::index_type;
    if (candidates.full()) return false;  // the first descent below queues every child
    nearer_boxes<Index> open(entries, most);
    std::size_t count = 0;
    Index link = form.root;
    if (path != nullptr) {
        link = path->leaf_link;
        count = path->size;
        for (std::size_t j = 0; j < count; ++j)
            passed[j] = queue_entry<Index>{path->links[j], box_distance(path->boxes[j], q)};
    } else {
        while (!Form::is_leaf(link)) {
            const auto& node = form.inner[link];
            const int next = approx_next_child(node, q.c);
            const int other = 1 - next;
            passed[count++] = queue_entry<Index>{node.child[other], box_distance(form.child_box(link, other), q)};
            link = node.child[next];
            if (!Form::is_leaf(link)) prefetch_line(&form.inner[link]);
        }
    }
    std::uint64_t leaf_count = 1;
    scan_leaf(form, form.leaves[Form::index_of(link)], q, candidates);
    if (leaf_count >= max_leaves && candidates.full()) return true;
    for (std::size_t j = 0; j < count; ++j)
        if (!open.add(passed[j].node, passed[j].squared_box_distance, candidates.bound())) return false;

    for (;;) {
        if (open.empty()) return true;
        const float bound = candidates.bound();
        if (!(bound > open.nearest().squared_box_distance)) return true;
        if (open.tied()) return false;
        link = open.nearest().node;
        open.pop();
        const bool full = candidates.full();
        while (!Form::is_leaf(link)) {
            const auto& node = form.inner[link];
            const int next = approx_next_child(node, q.c);
            const int other = 1 - next;
            const float b = box_distance(form.child_box(link, other), q);
            if (!(full && b * factor >= bound) && !open.add(node.child[other], b, bound)) return false;
            link = node.child[next];
            if (!Form::is_leaf(link)) prefetch_line(&form.inner[link]);
        }
        ++leaf_count;
        scan_leaf(form, form.leaves[Form::index_of(link)], q, candidates);
        if (leaf_count >= max_leaves && candidates.full()) return true;
    }
}

// The sphere search's walk (sphere_search.hpp), over the compact form: the caller's
// index of every point inside the closed sphere or on it, in the tree's order (the
// second child's subtree before the first's; a subtree inside the sphere taken leaf by
// leaf from its last leaf back).
template <class Form, class Out>
void sphere_walk(const Form& form, const walk_query<Form>& q, float r2,
                 pending_subtree<typename Form::index_type>* stack, Out& found) {
    using Index = typename Form::index_type;
    if (Form::is_leaf(form.root) && form.leaves[Form::index_of(form.root)].count == 0) return;
    box_position position = sphere_position(form.root_box.data(), q, r2);
    if (position == box_position::outside) return;
    const bool tidy = form.tidy && q.finite();
    std::size_t top = 0;
    Index link = form.root;
    for (;;) {
        if (Form::is_leaf(link)) {
            const auto& leaf = form.leaves[Form::index_of(link)];
            if (position == box_position::partly_inside)
                take_leaf_inside(form, leaf, q, r2, found);
            else
                take_leaf(form, leaf, found);
        } else if (position == box_position::inside) {
            const auto& leaves = form.subtree_leaves[link];
            for (Index l = leaves.second; l-- > leaves.first;) take_leaf(form, form.leaves[l], found);
        } else {
            const auto& node = form.inner[link];
            const box_position first = sphere_position_of_child(form.child_box(link, 0), q, r2, tidy);
            const box_position second = sphere_position_of_child(form.child_box(link, 1), q, r2, tidy);
            if (second != box_position::outside) {
                if (first != box_position::outside)
                    stack[top++] =
                        pending_subtree<Index>{node.child[0], first == box_position::partly_inside, 0, 0.0f, 0.0f};
                link = node.child[1];
                position = second;
                continue;
            }
            if (first != box_position::outside) {
                link = node.child[0];
                position = first;
                continue;
            }
        }
        if (top == 0) return;
        const pending_subtree<Index>& entry = stack[--top];
        link = entry.link;
        position = entry.box != 0 ? box_position::partly_inside : box_position::inside;
    }
}

// ---------------------------------------------------------------- a chunk of a batch

// A chunk's queries are answered leaf by leaf, so each one's point and row lie anywhere
// in the caller's arrays, mostly outside the cache: their lines are fetched while the
// query this many places earlier is answered.
constexpr std::size_t fetch_ahead = 8;

// Answers queries order[begin .. end) of a k-nearest batch into their rows: the exact
// search, or the approximate one when `approximate`. The queries of leaf l end at
// order[leaf_ends[l]] (answer_order).
template <class Form, class P>
void answer_nearest(const Form& form, const P* queries, const std::size_t* order, const std::size_t* leaf_ends,
                    std::size_t begin, std::size_t end, const nclosest::options& settings, bool approximate,
                    nearest_scratch<Form>& scratch, std::uint64_t* indices, float* squared_distances,
                    std::uint64_t* counts) {
    using Index = typename Form::index_type;
    using list_storage = array_storage<position_record<Index>>;
    using heap_storage = array_storage<ranked_position_record<Index>>;
    using exact_list = k_best_list<list_storage, bound_rule::past_full>;
    using exact_heap = k_best_heap<heap_storage, bound_rule::past_full>;
    using approx_list = k_best_list<list_storage, bound_rule::when_full>;
    using approx_heap = k_best_heap<heap_storage, bound_rule::when_full>;
    const std::uint64_t n = settings.n;
    const float r2 = settings.max_distance * settings.max_distance;
    const float factor = settings.epsilon + 1.0f;
    const list_storage storage(scratch.records.data());
    const heap_storage ranked_storage(scratch.ranked_records.data());
    std::size_t leaf =
        static_cast<std::size_t>(std::upper_bound(leaf_ends, leaf_ends + form.leaves.size(), begin) - leaf_ends);
    for (std::size_t i = begin; i < end; ++i) {
        while (leaf_ends[leaf] <= i) ++leaf;
        if (i + fetch_ahead < end) {
            const std::size_t later = order[i + fetch_ahead];
            prefetch_line(&queries[later]);
            prefetch_line(indices + later * n);
            prefetch_line(squared_distances + later * n);
            prefetch_line(counts + later);
        }
        const std::size_t query = order[i];
        const walk_query<Form> q(Quorix::detail::point_traits<P>::coordinates(queries[query]), form.dimension);
        std::uint64_t* const row_indices = indices + query * n;
        float* const row_distances = squared_distances + query * n;
        auto write_row = [&](const auto& list) {
            const std::uint64_t found = list.size();
            for (std::uint64_t j = 0; j < found; ++j) {
                row_indices[j] = form.source[list[j].index];
                row_distances[j] = list[j].squared_distance;
            }
            counts[query] = found;
        };
        if (approximate) {
            const approx_path<Index>* path = nullptr;
            const bool finite = q.finite();
            if (finite) {
                if (scratch.first_path.leaf != leaf) record_approx_descent(form, q.c, leaf, scratch.first_path);
                if (scratch.first_path.shared) path = &scratch.first_path;
            }
            // Where the walk without a heap gives up, the query is answered again from
            // the start, into a new list.
            auto walk = [&](auto& list) {
                if (!finite ||
                    !approx_walk_distinct(form, q, list, scratch.open_boxes.data(), scratch.open_boxes.size(),
                                          scratch.passed.data(), path, factor, settings.max_leaves))
                    return false;
                list.settle();
                return true;
            };
            if (n < k_best_heap_from) {
                {
                    approx_list list(storage, n, r2);
                    if (walk(list)) {
                        write_row(list);
                        continue;
                    }
                }
                approx_list list(storage, n, r2);
                approx_walk(form, q, list, scratch.queue, factor, settings.max_leaves);
                write_row(list);
            } else {
                {
                    approx_heap heap(ranked_storage, n, r2, nullptr);
                    if (walk(heap)) {
                        write_row(heap);
                        continue;
                    }
                }
                approx_heap heap(ranked_storage, n, r2, nullptr);
                approx_walk(form, q, heap, scratch.queue, factor, settings.max_leaves);
                write_row(heap);
            }
            continue;
        }
        const bool tidy = form.tidy && q.finite();
        if (scratch.path.leaf != leaf) record_descent(form, q.c, leaf, scratch.path);
        const descent_path<typename Form::index_type>* const path = &scratch.path;
        if (n == 1) {
            nearest_one nearest(r2);
            exact_walk(form, q, nearest, scratch.stack.data(), tidy, path);
            if (nearest.held != 0) {
                row_indices[0] = form.source[nearest.index];
                row_distances[0] = nearest.best;
                counts[query] = 1;
            }
        } else if (n < k_best_heap_from) {
            exact_list list(storage, n, r2);
            exact_walk(form, q, list, scratch.stack.data(), tidy, path);
            write_row(list);
        } else {
            exact_heap heap(ranked_storage, n, r2, nullptr);
            exact_walk(form, q, heap, scratch.stack.data(), tidy, path);
            heap.settle();
            write_row(heap);
        }
    }
}

// Counts what each of spheres order[begin .. end) of a sphere batch finds into
// counts[s], and appends their indices to `found` one sphere after the other when
// `found` is not null. Returns how many they found in all.
template <class Form, class P>
std::size_t count_spheres(const Form& form, const Tessary::Solids::Sphere<P>* spheres, const std::size_t* order,
                          std::size_t begin, std::size_t end, pending_subtree<typename Form::index_type>* stack,
                          std::uint64_t* counts, std::vector<typename Form::index_type>* found) {
    using Index = typename Form::index_type;
    std::size_t total = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (i + fetch_ahead < end) {
            prefetch_line(&spheres[order[i + fetch_ahead]]);
            prefetch_line(counts + order[i + fetch_ahead]);
        }
        const std::size_t s = order[i];
        const walk_query<Form> q(Quorix::detail::point_traits<P>::coordinates(spheres[s].center), form.dimension);
        std::size_t sphere_found;
        if (found) {
            const std::size_t before = found->size();
            sphere_gather<Index> out{*found};
            sphere_walk(form, q, spheres[s].squared_radius, stack, out);
            sphere_found = found->size() - before;
        } else {
            sphere_count<Index> out;
            sphere_walk(form, q, spheres[s].squared_radius, stack, out);
            sphere_found = out.found;
        }
        counts[s] = sphere_found;
        total += sphere_found;
    }
    return total;
}

// Answers spheres order[begin .. end) of a sphere batch: writes sphere s's indices
// from indices + offsets[s], where the count left room for them.
template <class Form, class P>
void answer_spheres(const Form& form, const Tessary::Solids::Sphere<P>* spheres, const std::size_t* order,
                    std::size_t begin, std::size_t end, pending_subtree<typename Form::index_type>* stack,
                    std::uint64_t* indices, const std::uint64_t* offsets) {
    for (std::size_t i = begin; i < end; ++i) {
        if (i + fetch_ahead < end) {
            prefetch_line(&spheres[order[i + fetch_ahead]]);
            prefetch_line(offsets + order[i + fetch_ahead]);
        }
        const std::size_t s = order[i];
        const walk_query<Form> q(Quorix::detail::point_traits<P>::coordinates(spheres[s].center), form.dimension);
        sphere_write<typename Form::index_type> found{indices + offsets[s]};
        sphere_walk(form, q, spheres[s].squared_radius, stack, found);
    }
}
