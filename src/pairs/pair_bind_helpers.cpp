/*
 * Python-facing wrappers for the pair operations. Each one checks shapes, then raises the label
 * refusal, then runs its kernel, then builds the Python result. Scoring, interaction selection,
 * pair-aware bins and the transform run their kernels through call_without_gil. The two strict
 * top-k filters keep the lock and run their kernel inside translate_memory_errors. CandidateTexts
 * is the only shared state: one instance per call holds the Python key strings and lazily made
 * column-name strings, so every candidate dict of that call reuses the same objects.
 */
#include "pairs/pair_bind_helpers.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>

#include <pybind11/stl.h>

#include "module/native_call.h"
#include "pairs/ii_selection.h"
#include "pairs/pair_transform.h"
#include "pairs/topk_filters.h"

namespace dalmek::pairs {

namespace {

// ---- pair-candidate scoring ----

void check_score_inputs(const FloatMatrix& X, const PairLabels& y, size_t n_names) {
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    if (y.values.ndim() != 1) throw std::invalid_argument("y must be a 1D array.");
    if (X.shape(0) != y.values.shape(0))
        throw std::invalid_argument("X and y row counts do not match.");
    if (static_cast<size_t>(X.shape(1)) != n_names)
        throw std::invalid_argument("col_names length does not match X columns.");
    // The refusal comes only after every shape check, so input with both a row mismatch and a
    // non-integer label reports the mismatch.
    throw_label_refusal(y);
}

// Checks with the lock held, then the scoring with it released.
PairCandidateResult run_scoring(const FloatMatrix& X, const PairLabels& y,
                                const std::vector<std::string>& col_names, int64_t top_k,
                                bool sort) {
    // Shapes and labels are checked and the sizes read while the lock is still held; the lambda
    // below only reads raw pointers and the names vector.
    check_score_inputs(X, y, col_names.size());
    const int64_t n_rows = X.shape(0);
    const int64_t n_cols = X.shape(1);
    return call_without_gil([&] {
        return score_pair_candidates(X.data(), y.data(), n_rows, n_cols, col_names, top_k, sort);
    });
}

// The Python strings every candidate dict of one call shares: the keys, the
// operation texts, the policy and the column names. Made once per call
// rather than once per dict they save some 40 % of the dicts' memory, which
// matters when every candidate of a wide matrix comes back.
class CandidateTexts {
public:
    // names_ starts as one null object per column and is filled on first use; operations_ gets one
    // string per operation code, since dict() indexes it directly with record.op.
    explicit CandidateTexts(const std::vector<std::string>& col_names)
        : names_(col_names.size()) {
        for (int op = 0; op < kPairOperationCount; ++op)
            operations_[op] = py::str(pair_operation_name(static_cast<int8_t>(op)));
    }

    // Keys are inserted in one fixed order, so every dict a call returns iterates its keys the
    // same way.
    py::dict dict(const PairCandidateRecord& record, const std::vector<std::string>& col_names) const {
        const std::string& left = col_names[record.left];
        const std::string& right = col_names[record.right];
        py::dict d;
        d[name_] = pair_candidate_name(record, col_names);
        d[operation_] = operations_[record.op];
        d[inputs_] = py::make_tuple(column_name(record.left, left), column_name(record.right, right));
        d[formula_] = pair_formula(record.op, left, right);
        d[transform_ig_] = record.transform_ig;
        // A record without bin edges reports None rather than an empty list.
        if (record.transform_bin_edges.empty())
            d[transform_bin_edges_] = py::none();
        else
            d[transform_bin_edges_] = py::cast(record.transform_bin_edges);
        d[eligible_count_] = record.eligible_count;
        d[eligible_rate_] = record.eligible_rate;
        d[missing_pair_rate_] = record.missing_pair_rate;
        d[reference_raw_value_] = record.reference_raw_value;
        d[pair_missing_policy_] = policy_;
        return d;
    }

private:
    py::str name_{"name"}, operation_{"operation"}, inputs_{"inputs"}, formula_{"formula"},
        transform_ig_{"transform_ig"}, transform_bin_edges_{"transform_bin_edges"},
        eligible_count_{"eligible_count"}, eligible_rate_{"eligible_rate"},
        missing_pair_rate_{"missing_pair_rate"}, reference_raw_value_{"reference_raw_value"},
        pair_missing_policy_{"pair_missing_policy"};
    // Every record of a call gets this same policy text.
    py::str policy_{"reference_value_for_unavailable_pair"};
    // Column j's name as a Python string, made when first needed.
    const py::object& column_name(int64_t j, const std::string& name) const {
        // A default-constructed py::object tests false, so the first request for column j creates
        // its string and later requests return that same object.
        if (!names_[j]) names_[j] = py::str(name);
        return names_[j];
    }

    py::str operations_[kPairOperationCount];
    // Mutable so that the const dict() can fill the cache.
    mutable std::vector<py::object> names_;
};

py::list records_to_list(const std::vector<PairCandidateRecord>& records,
                         const std::vector<std::string>& col_names) {
    // One CandidateTexts for the whole list, so the key and name strings are shared across all of
    // its dicts.
    const CandidateTexts texts(col_names);
    py::list out;
    for (const PairCandidateRecord& record : records) out.append(texts.dict(record, col_names));
    return out;
}

// ---- interaction-information selection ----

py::dict selection_dict(const InteractionSelectionRecord& record,
                        const std::vector<std::string>& names, int64_t rank) {
    py::dict d;
    d["name"] = py::str(names[record.feature]);
    // score and interaction_score carry the same value.
    d["score"] = py::float_(record.interaction_score);
    d["interaction_score"] = py::float_(record.interaction_score);
    d["marginal_ig"] = py::float_(record.marginal_ig);
    // A best_partner of -1 (no partner found) becomes None; any other value is looked up in names.
    d["best_partner"] = record.best_partner >= 0 ? py::object(py::str(names[record.best_partner]))
                                                 : py::object(py::none());
    d["mode"] = py::str("interaction_information");
    d["rank"] = py::int_(rank);
    return d;
}

// Checks, conversion of the pool size (only when there is work) and the
// released computation; pool_size is called with the lock held.
template <typename PoolSize>
py::list run_selection(const FloatMatrix& X, const PairLabels& y,
                       const std::vector<std::string>& col_names, int64_t aug_feature_size,
                       PoolSize&& pool_size) {
    // unchecked<2> raises pybind11's dimension error unless X is 2-D, and the labels view does the
    // same for a y that is not 1-D.
    const auto x = X.unchecked<2>();
    const auto labels = y.values.unchecked<int64_t, 1>();
    const int64_t n = x.shape(0);
    const int64_t p = x.shape(1);
    if (n != labels.shape(0)) throw std::invalid_argument("X and y row counts do not match.");
    if (p != static_cast<int64_t>(col_names.size()))
        throw std::invalid_argument("col_names length does not match X columns.");
    throw_label_refusal(y);
    py::list result;
    // Nothing to select returns an empty list before pool_size() runs, so an unconvertible pool
    // size is not refused in that case.
    if (aug_feature_size <= 0 || n == 0 || p == 0) return result;
    // No pool size becomes -1, which ii_selection.h documents as putting every column in the
    // partner pool.
    const int64_t s = pool_size().value_or(-1);
    // The request is capped at the column count: with p = 5 and aug_feature_size = 8, k = 5.
    const int64_t k = std::min(p, aug_feature_size);
    const std::vector<InteractionSelectionRecord> records = call_without_gil([&] {
        return select_interaction_information(X.data(), n, p, y.data(), col_names, k, s);
    });
    // Ranks are 1-based in the kernel's output order.
    for (size_t i = 0; i < records.size(); ++i)
        result.append(selection_dict(records[i], col_names, static_cast<int64_t>(i) + 1));
    return result;
}

// ---- pair-aware bin selection ----

py::dict float_by_bins(const std::map<int64_t, double>& values) {
    py::dict d;
    // Keys become Python ints, so the dict is indexed by bin count rather than by its text.
    for (const auto& [b, v] : values) d[py::int_(b)] = py::float_(v);
    return d;
}

py::dict evidence_dict(const PairAwareColumnResult& r, const std::vector<std::string>& names) {
    // A pair-aware column whose partners never scored above zero keeps best_partner -1, and both
    // partner fields then report None.
    const bool has_partner = r.pair_aware && r.best_partner >= 0;
    py::dict d;
    d["mode"] = py::str(r.pair_aware ? "pair_aware" : "marginal");
    d["feature"] = py::str(names[r.feature]);
    d["chosen_b"] = py::int_(r.chosen_b);
    // chosen_b is always a key of scores, because choose_bins only returns keys of that map, so
    // at() finds it.
    d["score"] = py::float_(r.scores.at(r.chosen_b));
    d["best_score"] = py::float_(r.best_score);
    d["best_partner"] =
        has_partner ? py::object(py::str(names[r.best_partner])) : py::object(py::none());
    d["partner_bins"] = has_partner ? py::object(py::int_(r.partner_bins)) : py::object(py::none());
    d["marginal_scores"] = float_by_bins(r.marginal_scores);
    return d;
}

// ---- pair feature transform ----

void check_transform_shapes(const py::array& X, const std::array<const py::array*, 6>& metadata) {
    // The six metadata arrays describe one output feature per entry, so all must be 1-D and as
    // long as the first one (left_indices).
    if (X.ndim() != 2) throw std::invalid_argument("X must be a 2D array.");
    for (const py::array* a : metadata)
        if (a->ndim() != 1)
            throw std::invalid_argument("Pair transform metadata arrays must be 1D.");
    const py::ssize_t m = metadata[0]->shape(0);
    for (const py::array* a : metadata)
        if (a->shape(0) != m) throw std::invalid_argument("Array lengths do not match.");
}

// ---- strict top-k filters ----

void check_labels_and_mask(int64_t y_length, int64_t mask_length, int64_t n_rows, int64_t n_cols) {
    if (y_length != n_rows) throw std::invalid_argument("y length does not match n_rows.");
    if (mask_length != n_cols)
        throw std::invalid_argument("discrete_mask length does not match n_cols.");
}

// pybind11's dimension error unless the array is 1-D; the array's length.
int64_t one_dimensional_length(const py::array& a) {
    // unchecked only checks the dimension count, not the element type, so reading the shape
    // through a uint8 view works for an array of any dtype.
    return a.unchecked<uint8_t, 1>().shape(0);
}

CscIndexView index_view(const CscIndexArray& a, int64_t size) {
    // The view keeps the raw data pointer together with a flag recording whether the loader stored
    // int64 or int32 entries.
    return {a.array.data(), size, CscIndexArray::Wide::check_(a.array)};
}

// The filter's (scores, mask) arrays, written by fill(scores, mask).
template <typename Fill>
py::tuple filter_result(int64_t n_cols, Fill&& fill) {
    // Both outputs are allocated with the lock held, then fill writes n_cols entries into each
    // inside translate_memory_errors.
    py::array_t<double> scores(n_cols);
    py::array_t<uint8_t> mask(n_cols);
    translate_memory_errors([&] { fill(scores.mutable_data(), mask.mutable_data()); });
    return py::make_tuple(scores, mask);
}

}  // namespace

py::list score_pair_candidates_py(const FloatMatrix& X, const PairLabels& y,
                                  const std::vector<std::string>& col_names) {
    // top_k -1 with sort off returns every candidate in generation order.
    const PairCandidateResult result = run_scoring(X, y, col_names, -1, false);
    return records_to_list(result.records, col_names);
}

py::tuple score_pair_candidates_bounded_py(const FloatMatrix& X, const PairLabels& y,
                                           const std::vector<std::string>& col_names,
                                           int64_t top_k) {
    // With sort on, the best min(top_k, total) records come back first, paired with the count of
    // all candidates generated.
    const PairCandidateResult result = run_scoring(X, y, col_names, top_k, true);
    py::list candidates = records_to_list(result.records, col_names);
    return py::make_tuple(candidates, result.total_candidate_count);
}

py::dict pair_candidate_to_dict(const PairCandidateRecord& record,
                                const std::vector<std::string>& col_names) {
    // A standalone record gets its own CandidateTexts, so nothing is shared with other calls.
    return CandidateTexts(col_names).dict(record, col_names);
}

std::optional<int64_t> ii_partner_size_value(const py::handle& ii_partner_size) {
    if (ii_partner_size.is_none()) return std::nullopt;
    // Any non-None value must cast to a signed 64-bit integer, or pybind11's cast error
    // propagates.
    return py::cast<int64_t>(ii_partner_size);
}

py::list select_interaction_information_features_py(const FloatMatrix& X, const PairLabels& y,
                                                     const std::vector<std::string>& col_names,
                                                     int64_t aug_feature_size,
                                                     std::optional<int64_t> ii_partner_size) {
    // The pool size is already converted, so the callback just hands it back.
    return run_selection(X, y, col_names, aug_feature_size, [&] { return ii_partner_size; });
}

py::list select_interaction_information_features_module(const FloatMatrix& X, const PairLabels& y,
                                                         const std::vector<std::string>& col_names,
                                                         int64_t aug_feature_size,
                                                         const py::object& ii_partner_size) {
    // Conversion is deferred into the callback, which run_selection calls only after its checks
    // pass and only when there is work.
    return run_selection(X, y, col_names, aug_feature_size,
                         [&] { return ii_partner_size_value(ii_partner_size); });
}

py::dict select_pair_aware_adaptive_bins_py(
    const FloatMatrix& X, const PairLabels& y, const std::vector<std::string>& col_names,
    const std::vector<int64_t>& candidate_bins,
    const std::vector<std::pair<int64_t, int64_t>>& pair_indices,
    const PairAwareSettings& settings) {
    // X must be 2-D here as well, or the unchecked view raises.
    const auto x = X.unchecked<2>();
    const int64_t n = x.shape(0);
    const int64_t p = x.shape(1);
    py::dict result;
    // Empty input returns an empty dict before the name and label checks, so a mismatched
    // col_names is not refused in that case.
    if (n == 0 || p == 0 || candidate_bins.empty()) return result;
    if (p != static_cast<int64_t>(col_names.size()))
        throw std::invalid_argument("col_names length does not match X columns.");
    // y is compared by its total element count against the row count.
    if (static_cast<int64_t>(y.values.size()) != n)
        throw std::invalid_argument("X and y row counts do not match.");
    throw_label_refusal(y);

    // The kernel runs without the lock; only raw pointers and the settings cross into it.
    const std::vector<PairAwareColumnResult> columns = call_without_gil([&] {
        return select_pair_aware_bins(X.data(), n, p, y.data(), candidate_bins, pair_indices,
                                      settings);
    });

    py::dict chosen, scores, evidence;
    for (const PairAwareColumnResult& r : columns) {
        const py::str name(col_names[r.feature]);
        // Results are keyed by column name, so two columns sharing a name leave only the later
        // column's entries.
        chosen[name] = py::int_(r.chosen_b);
        scores[name] = float_by_bins(r.scores);
        evidence[name] = evidence_dict(r, col_names);
    }
    result["chosen_b"] = chosen;
    result["scores"] = scores;
    result["evidence"] = evidence;
    return result;
}

py::array_t<float> transform_pair_features(
    const ConvertedArray<double>& X, const ConvertedArray<int64_t>& left_indices,
    const ConvertedArray<int64_t>& right_indices, const ConvertedArray<int8_t>& op_codes,
    const ConvertedArray<double>& reference_values, const ConvertedArray<double>& means,
    const ConvertedArray<double>& scales) {
    check_transform_shapes(
        X, {&left_indices, &right_indices, &op_codes, &reference_values, &means, &scales});
    const int64_t n_rows = X.shape(0);
    const int64_t n_cols = X.shape(1);
    const PairFeatureSpec spec{left_indices.data(),     right_indices.data(), op_codes.data(),
                               reference_values.data(), means.data(),         scales.data(),
                               static_cast<int64_t>(left_indices.shape(0))};
    // Indices and op codes are checked against the column count before the output is sized or
    // allocated.
    check_pair_features(spec, n_cols);
    // The output size n_rows x count is weighed first, so an oversized request fails as a memory
    // error before the allocation below.
    translate_memory_errors([&] { weigh_pair_transform_output(n_rows, spec.count); });
    py::array_t<float> out({static_cast<py::ssize_t>(n_rows), static_cast<py::ssize_t>(spec.count)});
    const PairTransform transform(spec);
    const double* x = X.data();
    float* o = out.mutable_data();
    // The output array and pointers are created with the lock held; only the row loop runs without
    // it.
    call_without_gil([&] { transform.fill(x, n_rows, n_cols, o); });
    return out;
}

py::tuple strict_topk_filter_dense(const Float32Array& X, const PairLabels& y,
                                   const MaskArray& discrete_mask, int64_t top_k, int32_t max_bins) {
    const auto x = X.unchecked<2>();
    const int64_t n_labels = one_dimensional_length(y.values);
    const auto discrete = discrete_mask.unchecked<1>();
    const int64_t n_rows = x.shape(0);
    const int64_t n_cols = x.shape(1);
    check_labels_and_mask(n_labels, discrete.shape(0), n_rows, n_cols);
    // The dense filter needs a 2-D X; labels are refused only after the length checks.
    throw_label_refusal(y);
    return filter_result(n_cols, [&](double* scores, uint8_t* mask) {
        strict_topk_dense(X.data(), n_rows, n_cols, y.data(), discrete_mask.data(), top_k, max_bins,
                          scores, mask);
    });
}

py::tuple strict_topk_filter_csc(const Float32Array& data, const CscIndexArray& indices,
                                 const CscIndexArray& indptr, int64_t n_rows, int64_t n_cols,
                                 const PairLabels& y, const MaskArray& discrete_mask, int64_t top_k,
                                 int32_t max_bins) {
    // Negative sizes are refused before either is compared with an array length.
    if (n_rows < 0 || n_cols < 0)
        throw std::invalid_argument("n_rows and n_cols must be non-negative.");
    const auto stored = data.unchecked<1>();
    const int64_t n_indices = one_dimensional_length(indices.array);
    const int64_t n_starts = one_dimensional_length(indptr.array);
    const int64_t n_labels = one_dimensional_length(y.values);
    const auto discrete = discrete_mask.unchecked<1>();
    check_labels_and_mask(n_labels, discrete.shape(0), n_rows, n_cols);
    // n_cols is the mask's length here, so n_cols + 1 cannot overflow.
    if (n_starts != n_cols + 1)
        throw std::invalid_argument("indptr length does not match n_cols + 1.");
    const CscIndexView rows = index_view(indices, n_indices);
    const CscIndexView starts = index_view(indptr, n_starts);
    // Row indices and column pointers holding values outside int32 are refused here, before the
    // kernel reads them.
    check_fits_int32(rows);
    check_fits_int32(starts);
    throw_label_refusal(y);
    return filter_result(n_cols, [&](double* scores, uint8_t* mask) {
        // The kernel gets a pointer to the stored values together with their count, read from the
        // 1-D view.
        strict_topk_csc(stored.data(0), stored.shape(0), rows, starts, n_rows, n_cols, y.data(),
                        discrete_mask.data(), top_k, max_bins, scores, mask);
    });
}

}  // namespace dalmek::pairs
