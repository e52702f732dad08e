"""Seeded randomized calls over adaptive binning, the fused L = 1 paths, the
augmented-pair functions and the strict top-k filters.

    python tests/fuzz_fused_pairs.py SEED [CASES]

The same contract as fuzz_main_road.py, whose Fuzzer this driver extends:
every call returns a result that keeps the promised invariants or raises an
exception type its arguments allow; each call is announced before it runs.
The fixed-bin L = 1 path is skipped where the module does not offer it.
"""
import math
import os
import pickle
import resource
import sys
import threading

import numpy as np

from fuzz_main_road import CAT_ERRORS, INT32_MAX, Broken, Fuzzer, core, holds_hostile_value, main

INT64_MAX = 2**63 - 1
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
L1_PATHS = [name for name in ("prepare_and_mine_l1", "prepare_and_mine_l1_adaptive",
                              "prepare_and_mine_l1_fixed_numeric") if hasattr(core, name)]
PAIR_FUNCTIONS = ["score_pair_candidates", "score_pair_candidates_bounded",
                  "select_interaction_information_features", "select_pair_aware_adaptive_bins"]
CANDIDATE_KEYS = ["name", "operation", "inputs", "formula", "transform_ig", "transform_bin_edges",
                  "eligible_count", "eligible_rate", "missing_pair_rate", "reference_raw_value",
                  "pair_missing_policy"]
OPERATIONS = ["product", "absolute_difference", "sum", "signed_difference"]
SELECTION_KEYS = ["name", "score", "interaction_score", "marginal_ig", "best_partner", "mode",
                  "rank"]
EVIDENCE_KEYS = ["mode", "feature", "chosen_b", "score", "best_score", "best_partner",
                 "partner_bins", "marginal_scores"]


def utf8(name):
    return name.encode("utf-8", "surrogatepass")


def require(condition, what):
    if not condition:
        raise Broken(what)


def without_budget(fn, args):
    """fn(**args) with DALMEK_MAX_NATIVE_BYTES unset: every candidate kept for
    checking a bounded call that a tight budget let through."""
    budget = os.environ.pop("DALMEK_MAX_NATIVE_BYTES", None)
    try:
        return fn(**args)
    finally:
        if budget is not None:
            os.environ["DALMEK_MAX_NATIVE_BYTES"] = budget


def strictly_ascending(values):
    return all(a < b for a, b in zip(values, values[1:]))


class FusedPairs(Fuzzer):
    # --- drawing -----------------------------------------------------------

    def table(self, n, p):
        kinds = [self.pick(["numeric", "numeric", "integer"]) for _ in range(p)]
        X = np.empty((n, p))
        for j, kind in enumerate(kinds):
            X[:, j] = self.numeric_column(n, kind)
        return X, kinds

    def shape(self):
        n = int(self.rng.integers(1, self.pick([4, 30, 150])))
        return n, int(self.rng.integers(1, 6))

    def names(self, p):
        return self.pick([[f"c{j}" for j in range(p)], [f"\u00e9{j}" for j in range(p)][::-1],
                          ["x"] * p, [f"b{j}" if j % 2 else f"B{j}" for j in range(p)]])

    def fused_labels(self, n):
        y = self.labels(n)
        # The fused paths count classes up to max(y) + 1, which must fit in int32.
        return y, (ValueError,) if y.max() >= INT32_MAX else ()

    # --- invariants: subsystem 4 -------------------------------------------

    @staticmethod
    def check_cols(cols, indices, p, is_cat):
        require(len(cols) == len(indices), f"{len(cols)} columns for {len(indices)} indices")
        numeric = [j for j in range(p) if j >= len(is_cat) or not is_cat[j]]
        require(list(indices) == numeric, f"numeric columns {indices}, expected {numeric}")
        for c in cols:
            edges = c.edges
            require(len(edges) >= 2, f"{len(edges)} edges")
            finite = [e for e in edges if not math.isnan(e)]
            require(finite == sorted(finite), f"edges not ascending: {edges[:6]}")
            require(len(c.ig_scores) >= 1 and all(g >= 0 for g in c.ig_scores),
                    f"gains {c.ig_scores}")

    def check_adaptive(self, result, X, is_cat):
        n, p = X.shape
        require(result.n_rows == n, f"n_rows {result.n_rows} for {n} rows")
        require(result.n_num_cols == len(result.cols), "n_num_cols differs from the columns")
        self.check_cols(result.cols, result.num_col_indices, p, is_cat)
        codes = result.get_X_codes()
        require(codes.dtype == np.int32 and codes.shape == (n, result.n_num_cols),
                f"codes {codes.dtype} {codes.shape}")
        for c, col in enumerate(result.cols):
            column = codes[:, c]
            require(np.array_equal(column, result.get_X_codes_col(c)), "column copy differs")
            require(column.min(initial=0) >= -1 and column.max(initial=0) < max(col.chosen_b, 1),
                    f"codes outside -1 .. chosen_b - 1 = {col.chosen_b - 1}")
            values = X[:, result.num_col_indices[c]]
            require(np.array_equal(column == -1, ~np.isfinite(values)), "missing codes misplaced")

    def check_fit(self, fit, args, path):
        X = np.asarray(args["X_num"])
        n, p = X.shape
        K, G = args.get("K", 200), args.get("G", 0.0)
        patterns = fit.patterns
        td = fit.td
        n_items, riu = len(td.item_twu), td.RIU
        require(len(patterns) <= K, f"{len(patterns)} patterns for K={K}")
        require(len(td.nb_col) == p and td.transactions == [], "record not of the input's shape")
        for q in patterns:
            require(len(q.items) == 1 and 1 <= q.items[0] <= n_items, f"pattern {q.items}")
            require(q.utility > 0 and q.ig > G, f"pattern {q.items}: {q.utility}, ig {q.ig}")
            require(q.utility == riu[q.items[0] - 1], f"pattern {q.items}: utility is not its RIU")
        order = [(-q.utility, q.items) for q in patterns]
        require(order == sorted(order), "patterns not in descending utility, then item, order")
        rows, cols = fit.get_coo()
        self.check_coo((rows, cols), n, len(patterns))
        if path == "prepare_and_mine_l1_fixed_numeric":
            # Row-major, a row's entries in the order of their source columns.
            require(np.all(np.diff(rows) >= 0), "COO not row-major")
            item_col = td.item_col  # a new list at every access
            source = np.array([item_col[patterns[c].items[0] - 1] for c in cols], np.int64)
            require(np.all(np.diff(source)[np.diff(rows) == 0] > 0),
                    "a row's entries not in source column order")
        else:
            require(np.all(np.diff(cols) >= 0), "COO not pattern-major")
            require(np.all(np.diff(rows)[np.diff(cols) == 0] > 0), "rows of a pattern not ascending")
        if "DALMEK_MAX_NATIVE_BYTES" not in os.environ:  # CSR tables are weighed against it
            self.check_csr_of(fit, rows, cols, n)
        names, scores = fit.original_feature_names, fit.original_feature_scores
        require(len(names) == len(scores), "original feature names and scores differ in length")
        if not args.get("compute_original_scores"):
            require(not names, "original scores without compute_original_scores")
        adaptive = path == "prepare_and_mine_l1_adaptive"
        if adaptive:
            self.check_cols(fit.adaptive_cols, fit.adaptive_num_col_indices, p, args["is_cat"])
        else:
            require(not fit.adaptive_cols and not fit.adaptive_num_col_indices,
                    "adaptive columns outside the adaptive path")

    # --- subsystem 4 -------------------------------------------------------

    def check_csr_of(self, fit, rows, cols, n):
        csr = fit.get_csr(n, len(fit.patterns))
        self.check_csr(csr, n, len(fit.patterns))
        indptr, indices = csr
        require(sorted(zip(rows.tolist(), cols.tolist())) ==
                [(r, int(c)) for r in range(n) for c in indices[indptr[r]:indptr[r + 1]]],
                "CSR and COO differ")

    def fused_args(self, path):
        n, p = self.shape()
        X, kinds = self.table(n, p)
        if self.chance(0.3):
            with np.errstate(over="ignore"):
                X = X.astype(np.float32).astype(np.float64)  # float32 holds it exactly
        y, allowed = self.fused_labels(n)
        names = self.pick([None, [f"c{j}" for j in range(p)], ["only"], ["", "b"] * p])
        if path != "prepare_and_mine_l1_fixed_numeric" and self.chance(0.4):
            j = int(self.rng.integers(p))
            kinds[j] = "categorical"
        is_cat = np.array([k == "categorical" for k in kinds], np.uint8)
        is_int = np.array([k == "integer" for k in kinds], np.uint8)
        cats = [self.cat_column(n, False) if k == "categorical" else None for k in kinds]
        args = dict(X_num=X, y=y, col_names=names, is_int=is_int,
                    K=self.pick([1, 3, 50, INT32_MAX]), G=self.pick([0.0, 1e-4, 0.1, 1e308]),
                    compute_original_scores=self.chance(0.5))
        if path == "prepare_and_mine_l1_fixed_numeric":
            args["B"] = self.pick([2, 3, 8, 100])
        else:
            args.update(is_cat=is_cat, X_cat_raw=cats)
        if path == "prepare_and_mine_l1":
            args["B"] = self.pick([-1, 2, 3, 8, 100])
        if path == "prepare_and_mine_l1_adaptive":
            args.update(candidates=self.pick([[2, 4, 8], [3], [16, 2, 5]]),
                        ratio=self.pick([0.05, 0.0, -1.0]),
                        adaptive_binning_sample_frac=self.pick([1.0, 0.5, 1e-300]),
                        adaptive_binning_sample_random_state=self.pick([0, 42, 2**64 - 1]))
        return args, allowed

    def mutate_fused(self, args, path):
        """One hostile change of the arguments and the exceptions it allows."""
        rng = self.rng
        X = args["X_num"]
        n, p = X.shape
        choice = int(rng.integers(16))
        if choice == 0:
            args["X_num"] = self.pick([X[:, 0], X[None], np.zeros((0, p)), np.float64(2.0)])
            return (ValueError, TypeError)
        if choice == 1:
            args["X_num"] = self.pick([X.tolist(), "X", None])
            return (TypeError,)
        if choice == 2:
            args["X_num"] = self.pick([X.astype(np.float32), np.asfortranarray(X), X[::-1],
                                       np.repeat(X, 2, axis=1)[:, ::2],
                                       np.repeat(X.astype(np.float32), 2, axis=0)[::2],
                                       X.astype(np.int64, casting="unsafe") if np.isfinite(X).all()
                                       else X, X.astype(object)])
            return ()
        if choice == 3:
            args["X_num"] = self.pick([X.astype(str), np.zeros((n, p), complex)])
            return (ValueError, TypeError)
        if choice == 4:
            y = args["y"]
            args["y"] = self.pick([y[:-1], np.append(y, 0), y[:, None], np.zeros(0, np.int64)])
            return (ValueError,)
        if choice == 5:
            y = args["y"].copy()
            y[int(rng.integers(n))] = self.pick([-1, -2**40, 2**31, INT64_MAX, -2**63, INT32_MAX])
            args["y"] = y
            return (ValueError,)
        if choice == 6:
            args["y"] = self.pick([args["y"].astype(float) + 0.5, np.full(n, np.nan), ["a"] * n,
                                   args["y"].astype(np.uint64)])
            return (ValueError, TypeError)
        if choice == 7:
            args["K"] = self.pick([0, -1, 2**31, 2.0])
            return (ValueError, TypeError)
        if choice == 8:
            args["G"] = self.pick([-1e-9, np.nan, np.inf, -np.inf])
            return (ValueError,)
        if choice == 9:
            args["timeout_s"] = self.pick([1e-12, 1e-9, np.inf, -1.0, np.nan, 1e300, 9.3e9])
            return (RuntimeError,)
        if choice == 10:
            args["col_names"] = self.pick([[1] * p, 7, ["\ud800"] * p, iter(["a"] * p), "abc"])
            return (TypeError, RuntimeError)
        if choice == 11:
            key = self.pick([k for k in ("is_cat", "is_int") if k in args])
            args[key] = self.pick([np.ones(0, np.uint8), np.ones(p + 3, np.uint8),
                                   np.ones((p, 1), np.uint8), np.full(p, 255.7), list(range(p)),
                                   np.ones(p, bool)[::-1]])
            return (ValueError, TypeError) + (CAT_ERRORS if key == "is_cat" else ())
        if choice == 12:
            args["B"] = self.pick([0, 1, -2, INT32_MAX, -2**31, 2**31, 2.5])
            return (ValueError, TypeError)
        if choice == 13 and path == "prepare_and_mine_l1":
            args["is_precoded"] = self.pick([np.ones(p + 1), np.ones((p, 1)), ["x"] * p,
                                             np.ones(p, np.uint8)])
            return (ValueError, TypeError)
        if choice == 13 and path != "prepare_and_mine_l1_fixed_numeric":
            args["is_cat"] = np.ones(p, np.uint8)
            args["X_cat_raw"] = self.pick([[self.cat_column(n, True) for _ in range(p)],
                                           [self.cat_column(n, False)[: n - 1]] * p, 12,
                                           [None] * (p - 1)])
            return CAT_ERRORS
        if choice == 14 and path == "prepare_and_mine_l1_adaptive" and self.chance(0.3):
            args["adaptive_binning_sample_random_state"] = self.pick([-1, 2**64, 1.5])
            return (TypeError,)
        if choice == 14 and path == "prepare_and_mine_l1_adaptive":
            args["candidates"] = self.pick([[], (2, 4), [0], [-3, 2], [2.5], ["2"], [2**31],
                                            [2**22], [INT32_MAX]])
            if args["candidates"] and isinstance(args["candidates"], list) and \
                    args["candidates"][0] in (2**22, INT32_MAX):
                os.environ["DALMEK_MAX_NATIVE_BYTES"] = "20000000"
            return (ValueError, TypeError, RuntimeError, MemoryError)
        os.environ["DALMEK_MAX_NATIVE_BYTES"] = self.pick(["1", "100", "5000", "abc"])
        return (MemoryError,)

    def fused_l1(self, hostile):
        self.set_environment(hostile=False)
        path = self.pick(L1_PATHS)
        args, allowed = self.fused_args(path)
        if hostile:
            allowed += self.mutate_fused(args, path)
        if holds_hostile_value(args.get("X_cat_raw")):
            allowed += CAT_ERRORS
        if "timeout_s" in args:
            allowed += (RuntimeError,)
        # Whatever was changed, a returned result keeps every invariant.
        fit = self.call(getattr(core, path), args, allowed,
                        check=lambda fit: self.check_fit(fit, args, path))
        if fit is not None:
            self.result_methods(fit, len(np.asarray(args["X_num"])))
        if fit is not None and not hostile:
            self.same_elsewhere(path, args, fit)

    @staticmethod
    def fit_key(fit):
        rows, cols = fit.get_coo()
        return repr(([(q.utility, q.items, q.ig) for q in fit.patterns], rows.tolist(),
                     cols.tolist(), fit.td.all_edges, fit.td.nb_col, fit.td.RIU,
                     fit.original_feature_names, fit.original_feature_scores,
                     [(c.chosen_b, c.edges, c.ig_scores) for c in fit.adaptive_cols]))

    def same_elsewhere(self, path, args, fit):
        """Another thread count, and float32 input holding the same values,
        give the identical result."""
        X = args["X_num"]
        again = dict(args)
        if self.chance(0.5) and np.array_equal(X.astype(np.float32), X, equal_nan=True):
            again["X_num"] = X.astype(np.float32)
        core.openmp_set_num_threads(self.pick([1, 3, 8]))
        other = self.call(getattr(core, path), again)
        if other is not None and self.fit_key(other) != self.fit_key(fit):
            self.fail("another thread count or float32 input changed the result", ())

    def result_methods(self, fit, n):
        """The methods of a result with hostile arguments."""
        rows, cols = fit.get_coo()
        n_cols = len(fit.patterns)
        shape = self.pick([(-1, n_cols), (n, -5), (n, n_cols), (n + 3, n_cols + 2),
                           (int(rows.max()) if len(rows) else 0, n_cols),
                           (n, int(cols.max()) if len(cols) else 0), (2**31, 1), (1.5, 1)])
        if shape[0] == 2**31:  # tables for 2^31 rows: refused under a budget
            os.environ["DALMEK_MAX_NATIVE_BYTES"] = "50000000"
        fits = isinstance(shape[0], int) and shape[0] > (rows.max() if len(rows) else -1) and \
            shape[1] > (cols.max() if len(cols) else -1)
        self.call(fit.get_csr, dict(n_rows=shape[0], n_cols=shape[1]),
                  () if fits else (ValueError, IndexError, TypeError, MemoryError),
                  check=lambda csr: self.check_csr(csr, *shape))

    def adaptive_bins(self, hostile):
        self.set_environment(hostile=False)
        n, p = self.shape()
        X, _ = self.table(n, p)
        args = dict(X_num=X, y=self.labels(n), n_cls=self.pick([1, 2, 3, 40, INT32_MAX]),
                    col_names=self.pick([None, ["a"] * p, []]),
                    is_cat=self.pick([np.zeros(p, np.uint8), np.ones(p, np.uint8),
                                      np.zeros(0, np.uint8),
                                      (self.rng.random(p) < 0.5).astype(np.uint8)]),
                    candidates=self.pick([[2, 4, 8], [5], [20, 3, 2]]),
                    ratio=self.pick([0.05, 1e9, np.nan]),
                    adaptive_binning_sample_frac=self.pick([1.0, 0.3, 0.0, np.nan, np.inf]),
                    adaptive_binning_sample_random_state=self.pick([0, 7, 2**64 - 1]))
        allowed = ()
        if hostile:
            choice = int(self.rng.integers(8))
            if choice == 0:
                args["X_num"] = self.pick([X[:, 0], X[None], np.zeros((0, p)), [[1.0, "a"]],
                                           X.astype(str)])
                allowed = (ValueError, TypeError)
            elif choice == 1:
                args["y"] = self.pick([args["y"][:-1], args["y"][:, None], args["y"] + 0.5,
                                       np.full(n, 2**40), -args["y"]])
                allowed = (ValueError,)
            elif choice == 2:
                args["n_cls"] = self.pick([0, -1, -2**31, 2**31, 1.5])
                allowed = (ValueError, TypeError)
            elif choice == 3:
                args["candidates"] = self.pick([[], (2,), [0], [2.5], [2**31], [2**22]])
                os.environ["DALMEK_MAX_NATIVE_BYTES"] = "20000000"
                allowed = (ValueError, TypeError, RuntimeError, MemoryError)
            elif choice == 4:
                args["col_names"] = self.pick([[1, 2], 5])
                allowed = (TypeError, RuntimeError)
            elif choice == 5:
                args["adaptive_binning_sample_random_state"] = self.pick([-1, 2**64])
                allowed = (TypeError,)
            elif choice == 6:
                args["is_cat"] = self.pick([np.ones((p, 1), np.uint8), np.ones(p + 5, np.uint8),
                                            [2] * p])
                allowed = (ValueError,)
            else:
                os.environ["DALMEK_MAX_NATIVE_BYTES"] = self.pick(["1", "100", "x"])
                allowed = (MemoryError,)
        result = self.call(core.select_adaptive_bins, args, allowed,
                           check=lambda r: self.check_adaptive(r, np.asarray(args["X_num"], float),
                                                               np.asarray(args["is_cat"])))
        if result is not None:
            ci = self.pick([-1, result.n_num_cols, 2**40, -2**63, 2**63, "0"])
            self.call(result.get_X_codes_col, dict(ci=ci), (IndexError, TypeError),
                      required=True)

    # --- subsystem 4 at the limits of its inputs -----------------------------

    def fused_call_args(self, path, X, y):
        """Arguments of one fused path (or select_adaptive_bins) on a numeric table."""
        p = X.shape[1]
        zeros = np.zeros(p, np.uint8)
        args = dict(X_num=X, y=y, col_names=None)
        if path == "select_adaptive_bins":
            return dict(args, n_cls=2, is_cat=zeros, candidates=[2, 8, 300], ratio=0.0)
        args.update(is_int=zeros, K=self.pick([5, 1000]))
        if path == "prepare_and_mine_l1_fixed_numeric":
            return dict(args, B=self.pick([8, 300]))
        args.update(is_cat=zeros, X_cat_raw=None)
        if path == "prepare_and_mine_l1":
            return dict(args, B=self.pick([-1, 8, 300]))
        return dict(args, candidates=self.pick([[2, 8], [300, 2]]), ratio=0.0)

    def fused_concurrent_writes(self, hostile):
        """Another Python thread writes into X while the call runs without the
        interpreter lock: the result may be garbage but must be well formed,
        and the process must survive."""
        self.set_environment(hostile=False)
        path = self.pick(self.LABEL_ENTRIES)
        n = int(self.rng.integers(4097, 12000))
        y = self.rng.integers(0, 2, n)
        base = self.pick([(np.arange(n) % 1000) + 300.0 * y, (np.arange(n) % 7) * 1e-17,
                          self.rng.normal(size=n) + y])
        other = base.copy()
        other[::2] = self.pick([np.nan, np.inf, 1e300, -base[::2]])
        X = np.stack([base, base[::-1]], axis=1)
        args = self.fused_call_args(path, X, y)
        core.openmp_set_num_threads(self.pick([1, 2, 8]))
        stop = threading.Event()

        def toggle():
            while not stop.is_set():
                X[:, 0] = other
                X[:, 0] = base

        writer = threading.Thread(target=toggle)
        writer.start()
        try:
            fit = self.call(getattr(core, path), args, check=lambda r: self.check_written(r, n))
        finally:
            stop.set()
            writer.join()
        if fit is not None and hasattr(fit, "get_coo"):
            # Entries may repeat in such a result, which CSR keeps.
            self.call(fit.get_csr, dict(n_rows=n, n_cols=len(fit.patterns)))

    @staticmethod
    def check_written(result, n_rows):
        """What a result made from changing input still promises: its arrays
        are well formed and index within the matrix."""
        if hasattr(result, "get_X_codes"):
            codes = result.get_X_codes()
            require(codes.shape == (n_rows, result.n_num_cols), "code matrix of another shape")
            return
        rows, cols = result.get_coo()
        n_cols = len(result.patterns)
        require(rows.dtype == np.int32 and cols.dtype == np.int32 and len(rows) == len(cols),
                "COO arrays not a pair of int32 vectors")
        require(not len(rows) or (rows.min() >= 0 and rows.max() < n_rows and cols.min() >= 0
                                  and cols.max() < n_cols), "COO index outside the matrix")

    LABEL_ENTRIES = L1_PATHS + ["select_adaptive_bins"]

    def fused_label_limits(self, hostile):
        """Labels beyond the 32-bit range, and float labels that are no
        integers, are refused; integral float labels are the integers."""
        self.set_environment(hostile=False)
        path = self.pick(self.LABEL_ENTRIES)
        n, p = self.shape()
        X, _ = self.table(max(n, 2), p)
        y = self.rng.integers(0, 3, len(X))
        y[0], y[-1] = 0, 1
        fn = getattr(core, path)
        args = self.fused_call_args(path, X, y)
        if not hostile:
            plain = self.call(fn, args)
            again = self.call(fn, dict(args, y=self.pick([y.astype(np.float64), y.astype(np.float32),
                                                          y.astype(np.uint16), y.tolist()])))
            if plain is not None and again is not None and self.label_key(plain) != \
                    self.label_key(again):
                self.fail("integral float or unsigned labels changed the result", ())
            return
        bad = self.pick([(np.int64, 2**31), (np.int64, 2**32 + 1), (np.int64, INT64_MAX),
                         (np.int64, -2**31 - 1), (np.int64, -2**63), (np.uint64, 2**64 - 1),
                         (np.float64, 0.5), (np.float64, np.nan), (np.float32, np.inf),
                         (np.float64, -1e300), (np.float64, 2.0**31)])
        y = y.astype(bad[0])
        y[int(self.rng.integers(len(y)))] = bad[1]
        self.call(fn, dict(args, y=self.pick([y, y.tolist()])), (ValueError,), required=True)

    @staticmethod
    def label_key(r):
        if hasattr(r, "get_X_codes"):
            return repr(([(c.chosen_b, c.edges, c.ig_scores) for c in r.cols],
                         r.get_X_codes().tolist()))
        return FusedPairs.fit_key(r)

    def fused_tiny_range(self, hostile):
        """Columns of a range below 1e-15: the fixed-bin training matrix is
        the test matrix of the training rows under the returned record."""
        self.set_environment(hostile=False)
        if "prepare_and_mine_l1_fixed_numeric" not in L1_PATHS:
            return
        n = int(self.rng.integers(20, self.pick([200, 2000])))
        k = self.rng.integers(0, self.pick([2, 5, 40]), n)
        y = (k + self.rng.integers(0, 2, n) > 1).astype(np.int64)
        tiny = self.pick([1.0 + k * 2.0**-52, k * 1e-17, -3.0 + k * 4.0**-26, k * 5e-324])
        X = np.stack([tiny, self.rng.normal(size=n) + y], axis=1)[:, self.pick([[0], [0, 1],
                                                                                 [1, 0]])]
        if hostile:
            X[self.rng.random(X.shape) < 0.1] = self.pick([np.nan, np.inf])
        args = dict(X_num=X, y=y, B=self.pick([2, 7, 8, 300]), col_names=None,
                    is_int=np.zeros(X.shape[1], np.uint8), K=1000)
        core.openmp_set_num_threads(self.pick([1, 8]))

        def check(fit):
            self.check_fit(fit, args, "prepare_and_mine_l1_fixed_numeric")
            train = sorted(zip(*[a.tolist() for a in fit.get_coo()]))
            if not fit.patterns:
                require(not train, "entries without patterns")
                return
            rows, cols = core.build_test_matrix(X, fit.td, None, fit.patterns)
            require(train == sorted(zip(rows.tolist(), cols.tolist())),
                    "training matrix differs from the test matrix of the training rows")

        self.call(core.prepare_and_mine_l1_fixed_numeric, args, check=check)

    def fused_address_space(self, hostile):
        """A tight address-space limit at 1, 2 or 8 threads: a fused L = 1
        call or select_adaptive_bins returns the result of an unlimited call,
        or raises MemoryError, and the process stays usable."""
        self.set_environment(hostile=False)
        if UNDER_ASAN:
            return  # the sanitizer runtime cannot work under an address-space limit
        path = self.pick(self.LABEL_ENTRIES)
        n = int(self.rng.integers(1000, 8000))
        X = self.rng.normal(size=(n, int(self.rng.integers(1, 4))))
        y = (X[:, 0] + self.rng.normal(size=n) > 0).astype(np.int64)
        if self.chance(0.3):
            y = np.arange(n) % self.pick([3, 1000, n])
        args = self.fused_call_args(path, X, y)
        # Few bins: the limit, not the work, is the point.
        args.update({k: v for k, v in (("B", 8), ("candidates", [2, 8])) if k in args})
        core.openmp_set_num_threads(self.pick([1, 2, 8]))
        headroom = self.pick([1, 2, 4] if hostile else [8, 32]) << 20

        def same(r, unlimited):
            if path == "select_adaptive_bins":
                self.check_adaptive(r, X, np.zeros(X.shape[1], np.uint8))
            else:
                self.check_fit(r, args, path)
            return self.label_key(r) == self.label_key(unlimited)

        self.call_under_address_limit(path, getattr(core, path), args, headroom, same)

    # --- invariants: subsystem 5 -------------------------------------------

    @staticmethod
    def candidate_rank(c):
        return (-c["transform_ig"], utf8(c["name"]))

    def check_candidates(self, result, n, names, ordered):
        """ordered: 'generation' or 'best' (best first)."""
        require(isinstance(result, list), f"candidates are {type(result).__name__}")
        index = {name: j for j, name in enumerate(names)}
        for c in result:
            require(list(c) == CANDIDATE_KEYS, f"candidate keys {list(c)}")
            require(c["operation"] in OPERATIONS, f"operation {c['operation']}")
            left, right = c["inputs"]
            if len(set(names)) == len(names):
                require(index[left] < index[right], f"inputs {c['inputs']} out of order")
            ig, edges, count = c["transform_ig"], c["transform_bin_edges"], c["eligible_count"]
            require(math.isfinite(ig) and ig >= 0, f"transform_ig {ig}")
            require((edges is None) == (ig == 0.0), f"edges {edges} for ig {ig}")
            require(edges is None or (len(edges) >= 3 and strictly_ascending(edges)),
                    f"edges {edges}")
            require(3 <= count <= n, f"eligible_count {count} of {n} rows")
            require(c["eligible_rate"] == count / max(n, 1)
                    and c["missing_pair_rate"] == 1.0 - c["eligible_rate"], "rates")
            require(c["pair_missing_policy"] == "reference_value_for_unavailable_pair", "policy")
        if ordered == "generation" and len(set(names)) == len(names):
            keys = [(index[c["inputs"][0]], index[c["inputs"][1]], OPERATIONS.index(c["operation"]))
                    for c in result]
            require(keys == sorted(keys) and len(set(keys)) == len(keys), "not in generation order")
        if ordered == "best":
            ranks = [self.candidate_rank(c) for c in result]
            require(ranks == sorted(ranks), "not best first")

    def check_bounded(self, result, full, top_k, n, names):
        candidates, total = result
        require(total == len(full), f"total {total} for {len(full)} candidates")
        want = total if top_k < 0 else min(top_k, total)
        require(len(candidates) == want, f"{len(candidates)} candidates for top_k={top_k}")
        self.check_candidates(candidates, n, names, "best")
        if len(set(names)) == len(names):
            best = sorted(full, key=self.candidate_rank)[:want]
            require(candidates == best, "bounded candidates are not the best of all")

    @staticmethod
    def check_selection(result, n, p, names, aug):
        require(isinstance(result, list), "selection is no list")
        require(len(result) == (min(p, aug) if aug > 0 and n > 0 else 0),
                f"{len(result)} selected for p={p}, aug_feature_size={aug}")
        keys = []
        for rank, d in enumerate(result, 1):
            require(list(d) == SELECTION_KEYS, f"selection keys {list(d)}")
            require(d["rank"] == rank and d["mode"] == "interaction_information", "rank or mode")
            require(d["score"] == d["interaction_score"] and d["score"] >= 0, "score")
            require((d["best_partner"] is None) == (d["score"] == 0.0), "partner without score")
            require(d["best_partner"] is None or d["best_partner"] in names, "partner name")
            keys.append((-d["score"], -d["marginal_ig"], utf8(d["name"])))
        require(keys == sorted(keys), "selection not ranked")
        if len(set(names)) == len(names):
            require(len({d["name"] for d in result}) == len(result), "a column selected twice")

    @staticmethod
    def check_pair_aware(result, args, names):
        n, p = np.asarray(args["X"], dtype=float).shape
        bins = args["candidate_bins"]
        if n == 0 or p == 0 or not bins:
            require(result == {}, "a result without rows, columns or candidates")
            return
        require(list(result) == ["chosen_b", "scores", "evidence"], f"keys {list(result)}")
        distinct = sorted(set(bins))
        require(list(result["chosen_b"]) == list(dict.fromkeys(names)), "columns not in order")
        for name in names:
            chosen, scores = result["chosen_b"][name], result["scores"][name]
            evidence = result["evidence"][name]
            require(list(scores) == sorted(scores) and set(scores) <= set(distinct),
                    f"tried counts {list(scores)}")
            require(chosen in scores, f"chosen {chosen} not tried")
            require(list(evidence) == EVIDENCE_KEYS, f"evidence keys {list(evidence)}")
            require(evidence["mode"] in ("pair_aware", "marginal"), "mode")
            require(evidence["best_score"] >= 0 and evidence["chosen_b"] == chosen, "evidence")
            if evidence["mode"] == "marginal":
                require(evidence["best_partner"] is None and evidence["partner_bins"] is None,
                        "a partner for a marginal column")

    @staticmethod
    def check_filter(result, n_rows, n_cols, y, top_k):
        scores, mask = result
        require(scores.dtype == np.float64 and mask.dtype == np.uint8, "result dtypes")
        require(scores.shape == (n_cols,) and mask.shape == (n_cols,), "result shapes")
        require(np.all(np.isfinite(scores)) and np.all(scores >= 0), f"scores {scores[:5]}")
        require(set(np.unique(mask).tolist()) <= {0, 1}, "mask not 0/1")
        if n_rows == 0 or n_cols == 0 or not 0 <= top_k < n_cols:
            require(mask.all(), "a column dropped without selection")
            return
        if len(set(y.tolist())) < 2 or y.max() <= 0:
            # Uninformative labels keep everything or the first top_k columns.
            require(mask.all() or (mask[:top_k].all() and not mask[top_k:].any()),
                    "uninformative labels and a selection")
            return
        order = sorted(range(n_cols), key=lambda j: (-scores[j], j))
        want = np.zeros(n_cols, np.uint8)
        want[order[:top_k]] = 1
        require(np.array_equal(mask, want) or (mask.all() and not scores.any()),
                f"mask keeps {np.flatnonzero(mask)[:8]}, expected {order[:top_k][:8]}")

    # --- subsystem 5 -------------------------------------------------------

    def pair_args(self):
        n = self.pick([0, 1, 2, 3, int(self.rng.integers(4, 60))])
        p = self.pick([0, 1, int(self.rng.integers(2, 6))])
        X, _ = self.table(n, p) if n else (np.zeros((0, p)), None)
        y = self.labels(n) if n else np.zeros(0, np.int64)
        return dict(X=X, y=y, col_names=self.names(p))

    def mutate_pairs(self, args):
        X, y = args["X"], args["y"]
        n, p = X.shape
        choice = int(self.rng.integers(8))
        if choice == 0:
            args["X"] = self.pick([X.ravel(), X[None], np.float64(1.0)])
            return (ValueError,)
        if choice == 1:
            args["X"] = self.pick([X.astype(str) if X.size else "a", None, [[1.0], [1.0, 2.0]]])
            return (TypeError, ValueError)
        if choice == 2:
            args["X"] = self.pick([X.tolist(), np.asfortranarray(X), X.astype(np.float32),
                                   X.astype(np.int8, casting="unsafe") if np.isfinite(X).all()
                                   else X])
            return (ValueError,) if n == 0 else ()  # [] is 1-D
        if choice == 3:
            args["y"] = self.pick([y[:-1] if n else np.zeros(1, np.int64), y[:, None],
                                   np.append(y, 1)])
            return (ValueError,)
        if choice == 4:
            args["y"] = self.pick([y.astype(float) + 0.7, y.astype(float), y * 2**40 if n else y,
                                   -y, np.full(n, INT64_MAX), np.full(n, -2**63)])
            # A fraction is refused, as the miners refuse it.
            return (ValueError,) if n and args["y"].dtype == float and args["y"][0] % 1 else ()
        if choice == 5:
            args["col_names"] = self.pick([args["col_names"][:-1], args["col_names"] + ["z"]])
            return (ValueError,) if len(args["col_names"]) != p else ()
        if choice == 6:
            args["col_names"] = self.pick(["ab", b"ab", [1] * p, [b"x"] * p, None,
                                           ["\ud800"] * p])
            return (TypeError, ValueError, UnicodeError)
        os.environ["DALMEK_MAX_NATIVE_BYTES"] = self.pick(["1", "1000", "zz"])
        return (MemoryError,)

    def pairs(self, hostile):
        self.set_environment(hostile=False)
        name = self.pick(PAIR_FUNCTIONS)
        args = self.pair_args()
        allowed = self.mutate_pairs(args) if hostile else ()
        # Checked only when it returns, so the arguments were well formed.
        shape = lambda: np.asarray(args["X"], dtype=float).shape  # noqa: E731
        names = [c.decode() if isinstance(c, bytes) else c for c in args["col_names"]] \
            if isinstance(args["col_names"], list) else []
        fn = getattr(core, name)
        if name == "score_pair_candidates":
            self.call(fn, args, allowed,
                      check=lambda r: self.check_candidates(r, shape()[0], names, "generation"))
        elif name == "score_pair_candidates_bounded":
            top_k = self.pick([-1, -5, 0, 1, 3, 2**62])
            if self.chance(0.1):
                top_k, allowed = self.pick([1.5, None, 2**63]), allowed + (TypeError,)
            self.call(fn, dict(args, top_k=top_k), allowed,
                      check=lambda r: self.check_bounded(
                          r, without_budget(core.score_pair_candidates, args), top_k, shape()[0],
                          names))
        elif name == "select_interaction_information_features":
            aug = self.pick([-1, 0, 1, 3, 2**62])
            partner = self.pick([None, None, 0, 1, 2, -1, 2**62])
            if self.chance(0.1):
                partner = self.pick(["2", 2.5, 2**70, object()])
                allowed += (RuntimeError,)
            if self.chance(0.05):
                aug, allowed = self.pick([2.0, 2**64, None]), allowed + (TypeError,)
            self.call(fn, dict(args, aug_feature_size=aug, ii_partner_size=partner), allowed,
                      check=lambda r: self.check_selection(r, *shape(), names, aug))
        else:
            bins = self.pick([[2, 4, 8], [], [1, 0, -3], [8, 2, 2, 5], [2**20], [16, 3]])
            pairs = self.pick([[], [(0, 1)], [(0, 0), (1, 0), (-1, 2), (0, 99)],
                               [(0, 1), (0, 1), (1, 2)], [(INT64_MAX, -2**63)]])
            extra = dict(candidate_bins=bins, pair_indices=pairs,
                         min_marginal_gain_ratio=self.pick([0.1, 0.0, 2.0, np.nan]),
                         pair_aware_threshold_ratio=self.pick([0.1, -1.0, np.inf]),
                         pair_aware_max_bins=self.pick([2, 8, -1, INT64_MAX]))
            if self.chance(0.1):
                extra[self.pick(["candidate_bins", "pair_indices"])] = self.pick(
                    [[(1, 2, 3)], ["a"], 5, [2.5], [2**64]])
                allowed += (TypeError,)
            call_args = dict(args, **extra)
            self.call(fn, call_args, allowed,
                      check=lambda r: self.check_pair_aware(r, call_args, names))

    @staticmethod
    def transform_reference(X, left, right, ops, refs, means, scales):
        out = np.empty((X.shape[0], len(left)), np.float32)
        with np.errstate(all="ignore"):
            for f in range(len(left)):
                a, b = X[:, left[f]], X[:, right[f]]
                v = [a * b, np.abs(a - b), a + b, a - b][ops[f]]
                available = np.isfinite(a) & np.isfinite(b) & np.isfinite(v)
                scale = scales[f] if np.isfinite(scales[f]) and scales[f] != 0 else 1.0
                ref = refs[f] if np.isfinite(refs[f]) else means[f] if np.isfinite(means[f]) else 0.0
                out[:, f] = (np.where(available, v, ref) - means[f]) / scale
        return out

    def transform(self, hostile):
        self.set_environment(hostile=False)
        n, p = self.pick([0, 1, int(self.rng.integers(2, 40))]), int(self.rng.integers(1, 5))
        X, _ = self.table(n, p)
        if self.chance(0.3):
            X[self.rng.random(X.shape) < 0.3] = self.pick([1e200, -1e200, np.nan])
        m = self.pick([0, 1, int(self.rng.integers(2, 9))])
        meta = dict(left_indices=self.rng.integers(0, p, m), right_indices=self.rng.integers(0, p, m),
                    op_codes=self.rng.integers(0, 4, m).astype(np.int8),
                    reference_values=self.rng.choice([0.5, -3.0, np.nan, np.inf], m),
                    means=self.rng.choice([0.0, 1.5, np.nan, -np.inf], m, p=[0.4, 0.4, 0.1, 0.1]),
                    scales=self.rng.choice([1.0, 2.5, 0.0, np.nan, 5e-324, np.inf], m))
        allowed = ()
        if hostile and m:
            choice = int(self.rng.integers(4))
            f = int(self.rng.integers(m))
            if choice == 0:
                key = self.pick(["left_indices", "right_indices"])
                meta[key] = meta[key].copy()
                meta[key][f] = self.pick([-1, p, 2**62, -2**63])
            elif choice == 1:
                meta["op_codes"] = meta["op_codes"].copy()
                meta["op_codes"][f] = self.pick([-1, 4, 127, -128])
            elif choice == 2:
                key = self.pick(sorted(meta))
                meta[key] = self.pick([meta[key][:-1], meta[key][:, None], np.append(meta[key], 0)])
                allowed = (ValueError,)
            else:
                meta["op_codes"] = meta["op_codes"] + self.pick([0.7, 0.2])  # truncated
            if not allowed:
                allowed = self.transform_error(meta, p)
        args = dict(X=X, **meta)

        def check(out):
            require(out.dtype == np.float32 and out.shape == (n, m) and out.flags.c_contiguous,
                    f"output {out.dtype} {out.shape}")
            want = self.transform_reference(
                X, meta["left_indices"], meta["right_indices"], meta["op_codes"].astype(np.int8),
                meta["reference_values"], meta["means"], meta["scales"])
            require(np.array_equal(out, want, equal_nan=True), "features differ from the reference")

        self.call(core.transform_pair_features, args, allowed, check=check,
                  required=bool(allowed))

    @staticmethod
    def transform_error(meta, p):
        """The one exception the per-feature checks raise, in feature order."""
        left, right = meta["left_indices"], meta["right_indices"]
        ops = meta["op_codes"].astype(np.int8)
        for f in range(len(left)):
            if not (0 <= left[f] < p and 0 <= right[f] < p):
                return (IndexError,)
            if not 0 <= ops[f] <= 3:
                return (ValueError,)
        return ()

    def cache_session(self):
        """Calls on one cache against a model of its keys and counters."""
        self.set_environment(hostile=False)
        cache = core.AugmentedPairCache()
        pool = [self.pair_args() for _ in range(2)]
        model = {"select": [0, 0, 0, set()], "score": [0, 0, 0, set()]}
        answers = {}
        for _ in range(int(self.rng.integers(2, 8))):
            if self.chance(0.1):
                cache.clear()
                model = {k: [0, 0, 0, set()] for k in model}
                answers = {}
                continue
            args = dict(self.pick(pool))
            X64 = np.asarray(args["X"], dtype=np.float64)
            if self.chance(0.3):
                args["X"] = X64.astype(np.float32) if np.all(X64.astype(np.float32) == X64) \
                    else X64.tolist()
            kind = self.pick(["select", "score"])
            if kind == "select":
                param = self.pick([None, 0, 2, -1])
                extra = dict(aug_feature_size=self.pick([1, 3]), ii_partner_size=param)
                key_param = (extra["aug_feature_size"], param)
                method = cache.select_interaction_information_features
            else:
                extra = dict(top_k=self.pick([-1, 0, 2]))
                key_param = (extra["top_k"],)
                method = cache.score_pair_candidates
            counted, fails = True, False
            choice = int(self.rng.integers(8))
            if choice == 0:
                args["X"], counted = X64.ravel(), False
            elif choice == 1:
                args["y"], counted = args["y"][:, None], False
            elif choice == 2 and kind == "select":
                extra["ii_partner_size"], counted = "two", False
            elif choice == 3:
                args["y"] = np.append(args["y"], 0)
                fails = X64.size > 0 and extra.get("aug_feature_size", 1) > 0
            names = args["col_names"]
            key = (X64.shape, X64.tobytes(), np.asarray(args["y"]).astype(np.int64).tobytes(),
                   key_param, tuple(names))
            entry = model[kind]
            hit = counted and key in entry[3]
            allowed = (ValueError, RuntimeError) if not counted or fails else ()
            result = self.call(method, dict(args, **extra), allowed + (ValueError,) * (choice == 3))
            if counted:
                entry[0] += 1
                entry[1 if hit else 2] += 1
                if result is not None and not hit:
                    entry[3].add(key)
            if result is not None:
                if hit and result is not answers.get((kind, key)):
                    self.fail("a hit did not return the stored object", ())
                answers.setdefault((kind, key), result)
                direct = (core.select_interaction_information_features if kind == "select"
                          else core.score_pair_candidates_bounded)(**args, **extra)
                if direct != result:
                    self.fail("the cached result differs from the module function's", ())
            want = {}
            for k in ("select", "score"):
                r, h, m, keys = model[k]
                want.update({f"{k}_requests": r, f"{k}_hits": h, f"{k}_misses": m,
                             f"{k}_entries": len(keys)})
            if cache.stats() != want:
                self.fail(f"stats {cache.stats()}, expected {want}", ())

    def filter_args(self):
        n = int(self.rng.integers(0, self.pick([3, 20, 80])))
        p = int(self.rng.integers(0, self.pick([3, 12])))
        X = self.rng.normal(size=(n, p)).astype(np.float32)
        discrete = (self.rng.random(p) < 0.5).astype(np.uint8)
        X[:, discrete == 1] = self.rng.integers(0, 2, size=(n, int(discrete.sum())))
        if self.chance(0.3):
            X[self.rng.random(X.shape) < 0.2] = self.pick([np.nan, np.inf, -np.inf])
        X[self.rng.random(X.shape) < self.pick([0.0, 0.5, 0.9])] = 0.0
        y = self.labels(n) if n else np.zeros(0, np.int64)
        if n and self.chance(0.2):
            y = self.pick([np.zeros(n, np.int64), np.ones(n, np.int64), -np.ones(n, np.int64)])
        return X, y, discrete

    @staticmethod
    def csc_of(X):
        indptr, indices, data = [0], [], []
        for j in range(X.shape[1]):
            rows = np.flatnonzero(X[:, j] != 0)
            indices += rows.tolist()
            data += X[rows, j].tolist()
            indptr.append(len(indices))
        return (np.array(data, np.float32), np.array(indices, np.int32),
                np.array(indptr, np.int32))

    def mutate_csc(self, args):
        data, indices, indptr = args["data"], args["indices"], args["indptr"]
        n_rows, n_cols = args["n_rows"], args["n_cols"]
        choice = int(self.rng.integers(7))
        if choice == 0 and len(indptr) > 1:
            indptr = indptr.copy()
            indptr[int(self.rng.integers(len(indptr)))] = self.pick([-1, len(data) + 1,
                                                                     INT32_MAX, -2**31])
            args["indptr"] = indptr
        elif choice == 1 and len(indices):
            indices = indices.copy()
            indices[int(self.rng.integers(len(indices)))] = self.pick([-1, n_rows, INT32_MAX])
            args["indices"] = indices
        elif choice == 2:
            args[self.pick(["data", "indices"])] = self.pick([data[:-1], np.zeros(0)])
        elif choice == 3:
            args["n_rows"] = self.pick([-1, n_rows + 1, n_rows - 1, -2**63])
        elif choice == 4:
            args["n_cols"] = self.pick([-1, n_cols + 1, INT64_MAX])
        elif choice == 5:
            args[self.pick(["data", "indices", "indptr", "y", "discrete_mask"])] = np.zeros((2, 2))
        else:
            args["indptr"] = indptr[::-1].copy()
        return (ValueError, IndexError)

    def topk_filters(self, hostile):
        self.set_environment(hostile=False)
        X, y, discrete = self.filter_args()
        n, p = X.shape
        top_k = self.pick([-1, 0, 1, 3, p, p + 1, INT64_MAX, -2**63])
        max_bins = self.pick([-5, 0, 1, 2, 4, 10, INT32_MAX])
        dense = dict(X=X, y=y, discrete_mask=discrete, top_k=top_k, max_bins=max_bins)
        data, indices, indptr = self.csc_of(X)
        csc = dict(data=data, indices=indices, indptr=indptr, n_rows=n, n_cols=p, y=y,
                   discrete_mask=discrete, top_k=top_k, max_bins=max_bins)
        allowed_dense = allowed_csc = ()
        if hostile:
            choice = int(self.rng.integers(5))
            if choice == 0:
                dense["X"] = self.pick([X.ravel(), X[None], X.astype(np.float64), X.tolist(),
                                        np.asfortranarray(X)])
                allowed_dense = (ValueError,)
            elif choice == 1:
                dense["y"] = csc["y"] = self.pick([y[:-1] if n else np.ones(1, np.int64),
                                                   y[:, None]])
                allowed_dense = allowed_csc = (ValueError,)
            elif choice == 2:
                dense["discrete_mask"] = csc["discrete_mask"] = self.pick(
                    [discrete[:-1] if p else np.ones(1), np.append(discrete, 1)])
                allowed_dense = allowed_csc = (ValueError,)
            elif choice == 3:
                key = self.pick(["top_k", "max_bins"])
                dense[key] = csc[key] = self.pick([1.5, None, 2**31 if key == "max_bins"
                                                   else 2**63])
                allowed_dense = allowed_csc = (TypeError,)
            else:
                allowed_csc = self.mutate_csc(csc)
        dense_result = self.call(core.strict_topk_filter_dense, dense, allowed_dense,
                                 check=lambda r: self.check_filter(r, n, p, y, top_k))
        csc_result = self.call(core.strict_topk_filter_csc, csc, allowed_csc,
                               check=lambda r: self.check_filter(r, n, p, y, top_k))
        # A stored +inf in a discrete column codes differently; otherwise the
        # two forms agree bit for bit.
        if dense_result is not None and csc_result is not None \
                and not np.isinf(X[:, discrete == 1]).any():
            if not (np.array_equal(dense_result[0], csc_result[0])
                    and np.array_equal(dense_result[1], csc_result[1])):
                self.fail("dense and CSC filters differ", ())

    # --- subsystem 5: concurrent writes, labels, index types, limits ---------

    PAIR_CALLS = PAIR_FUNCTIONS + ["transform_pair_features", "cache.score_pair_candidates",
                                   "cache.select_interaction_information_features",
                                   "strict_topk_filter_dense"]

    def pair_call(self, name, X, y, names, cache):
        """(function, its module counterpart, keyword arguments) of one
        well-formed call on X: the counterpart of a cache method is the module
        function it caches, of any other call the call itself."""
        p = X.shape[1]
        if name == "score_pair_candidates":
            return core.score_pair_candidates, None, dict(X=X, y=y, col_names=names)
        if name.endswith("score_pair_candidates") or name == "score_pair_candidates_bounded":
            fn = cache.score_pair_candidates if name.startswith("cache.") else None
            return fn or core.score_pair_candidates_bounded, core.score_pair_candidates_bounded, \
                dict(X=X, y=y, col_names=names, top_k=self.pick([-1, 3]))
        if name.endswith("select_interaction_information_features"):
            fn = cache.select_interaction_information_features if name.startswith("cache.") else None
            return fn or core.select_interaction_information_features, \
                core.select_interaction_information_features, \
                dict(X=X, y=y, col_names=names, aug_feature_size=self.pick([1, p]),
                     ii_partner_size=self.pick([None, 1]))
        if name == "select_pair_aware_adaptive_bins":
            return core.select_pair_aware_adaptive_bins, None, dict(
                X=X, y=y, col_names=names, candidate_bins=self.pick([[2, 4, 8], [3, 2**40]]),
                pair_indices=[(0, 1)] if p > 1 else [], min_marginal_gain_ratio=0.05,
                pair_aware_threshold_ratio=0.9, pair_aware_max_bins=4)
        if name == "strict_topk_filter_dense":
            return core.strict_topk_filter_dense, None, dict(
                X=X, y=y, discrete_mask=(self.rng.random(p) < 0.3).astype(np.uint8),
                top_k=self.pick([-1, 1]), max_bins=self.pick([4, INT32_MAX]))
        m = int(self.rng.integers(1, 6))
        return core.transform_pair_features, None, dict(
            X=X, left_indices=self.rng.integers(0, p, m), right_indices=self.rng.integers(0, p, m),
            op_codes=self.rng.integers(0, 4, m).astype(np.int8),
            reference_values=np.zeros(m), means=np.zeros(m), scales=np.ones(m))

    @staticmethod
    def same_result(a, b):
        if isinstance(a, np.ndarray):
            return isinstance(b, np.ndarray) and a.dtype == b.dtype and \
                np.array_equal(a, b, equal_nan=True)
        if isinstance(a, (tuple, list)):
            return type(a) is type(b) and len(a) == len(b) and \
                all(FusedPairs.same_result(u, v) for u, v in zip(a, b))
        return a == b

    def pair_concurrent_writes(self):
        """Another thread rewrites X in place during a pair call (cached or
        not): no crash, whatever the call returns; once X is restored, the
        same call equals a fresh computation on a copy."""
        self.set_environment(hostile=False)
        n, p = int(self.rng.integers(100, 1500)), int(self.rng.integers(2, 7))
        X, _ = self.table(n, p)
        name = self.pick(self.PAIR_CALLS)
        if name == "strict_topk_filter_dense":
            X = X.astype(np.float32)
        original, other = X.copy(), self.table(n, p)[0].astype(X.dtype)
        y = self.labels(n)
        fn, counterpart, args = self.pair_call(name, X, y, [f"c{j}" for j in range(p)],
                                               core.AugmentedPairCache())
        go, stop = threading.Event(), threading.Event()

        def writer():
            go.wait()
            while not stop.is_set():
                X[:] = other
                X[:] = original

        thread = threading.Thread(target=writer, daemon=True)
        thread.start()

        def during_writes(**kw):
            go.set()
            try:
                return fn(**kw)
            finally:
                stop.set()
                thread.join()

        during_writes.__name__ = f"{name}_during_writes"
        self.call(during_writes, args)
        require(np.array_equal(X, original, equal_nan=True), "X not restored")
        fresh = (counterpart or fn)(**dict(args, X=original.copy()))
        self.call(fn, args, check=lambda r: require(
            self.same_result(r, fresh), "a clean call after the writes differs from a fresh one"))

    def pair_labels(self):
        """Huge and integral float labels: the pair functions rank non-negative
        labels densely and take integral floats as their integers, so labels
        mapped order-preservingly (0 staying 0, negatives staying negative)
        give the results of the small ones. A label with a fraction is
        refused."""
        self.set_environment(hostile=False)
        n, p = int(self.rng.integers(3, 80)), int(self.rng.integers(1, 5))
        X, _ = self.table(n, p)
        y = self.labels(n)
        if self.chance(0.3):
            y[self.rng.random(n) < 0.2] = -1
        positives = np.unique(y[y > 0])
        style = self.pick(["huge", "float", "huge-float", "fraction"])
        if style == "huge":
            step = self.pick([1, 2**40])
            targets = INT64_MAX - step * np.arange(len(positives))[::-1]
            mapped = np.where(y > 0, targets[np.searchsorted(positives, y)], y)
            mapped = np.where(y < 0, self.pick([-1, -2**63]), mapped).astype(np.int64)
        elif style == "float":
            mapped = y.astype(float)
        elif style == "huge-float":
            targets = (np.arange(len(positives)) + 1) * 2.0**40
            mapped = np.where(y > 0, targets[np.searchsorted(positives, y)],
                              np.where(y < 0, -2.0**62, 0.0))
        else:
            mapped = y.astype(float)
            at = int(self.rng.integers(n))
            mapped[at] += self.pick([0.7, -0.25, np.nan, np.inf])
        name = self.pick(self.PAIR_CALLS + ["strict_topk_filter_csc"])
        if name.startswith("strict_topk_filter"):
            X = X.astype(np.float32)
        fn, _, args = self.pair_call(name if name != "strict_topk_filter_csc"
                                     else "strict_topk_filter_dense", X, y,
                                     self.names(p), core.AugmentedPairCache())
        if name == "strict_topk_filter_csc":
            data, indices, indptr = self.csc_of(X)
            fn, args = core.strict_topk_filter_csc, dict(
                data=data, indices=indices, indptr=indptr, n_rows=n, n_cols=p, y=y,
                discrete_mask=args["discrete_mask"], top_k=args["top_k"],
                max_bins=args["max_bins"])
        if "y" not in args:
            return  # the transform takes no labels
        fn_name = getattr(fn, "__name__", name)
        if style == "fraction":
            message = f"y contains non-integer label at index {at}, got "
            self.call(fn, dict(args, y=mapped), (ValueError,), required=True)
            try:
                fn(**dict(args, y=mapped))
            except ValueError as e:
                require(str(e).startswith(message), f"{fn_name} refused with {e}")
            return
        want = fn(**args)
        self.call(fn, dict(args, y=mapped), check=lambda r: require(
            self.same_result(r, want), f"{style} labels change the result of {fn_name}"))

    def csc_index_types(self):
        """CSC index arrays of other integer and float types read as their
        int32 values; a value outside int32 is refused, never wrapped."""
        self.set_environment(hostile=False)
        X, y, discrete = self.filter_args()
        n, p = X.shape
        data, indices, indptr = self.csc_of(X)
        args = dict(data=data, indices=indices, indptr=indptr, n_rows=n, n_cols=p, y=y,
                    discrete_mask=discrete, top_k=self.pick([-1, 0, 1, 3]),
                    max_bins=self.pick([2, 4, 10]))
        want = core.strict_topk_filter_csc(**args)
        dtype = self.pick([np.int64, np.int64, np.uint64, np.uint32, np.float64])
        wide = dict(args, indices=indices.astype(dtype), indptr=indptr.astype(dtype))
        if self.chance(0.5):
            key = self.pick(["indices", "indptr"] if len(indices) else ["indptr"])
            values = wide[key].astype(np.int64)
            i = int(self.rng.integers(len(values)))
            values[i] = self.pick([values[i] + 2**32, values[i] - 2**32, 2**31, -2**31 - 1,
                                   INT64_MAX, -2**63])
            wide[key] = values
            self.call(core.strict_topk_filter_csc, wide, (ValueError,), required=True)
            return
        self.call(core.strict_topk_filter_csc, wide,
                  check=lambda r: require(self.same_result(r, want), f"{dtype.__name__} indices"))

    @staticmethod
    def address_space_in_use():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024
        return None

    def call_under_address_limit(self, name, fn, args, headroom, same):
        """fn(**args) under a soft address-space limit `headroom` bytes above
        what the process maps: MemoryError, or a result that same(result,
        unlimited result) accepts."""
        in_use = self.address_space_in_use()
        if in_use is None:
            return
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        limit = min(in_use + headroom, hard) if hard != resource.RLIM_INFINITY else in_use + headroom
        restore = (soft, hard)

        def under_limit(**kw):
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
            try:
                return fn(**kw)
            finally:
                resource.setrlimit(resource.RLIMIT_AS, restore)

        under_limit.__name__ = f"{name}_under_{headroom >> 20}_MiB_more"
        self.call(under_limit, args, (MemoryError,), check=lambda r: require(
            same(r, fn(**args)), "a result under the limit differs"))

    def pair_address_space(self):
        """A pair call under a soft address-space limit a little above what the
        process maps, at 1, 2 or 8 threads: it returns what it returns without
        the limit, or raises MemoryError."""
        if UNDER_ASAN:
            return  # the sanitizer's allocator cannot run under a limit
        self.set_environment(hostile=False)
        core.openmp_set_num_threads(self.pick([1, 2, 8]))
        n, p = int(self.rng.integers(3, self.pick([60, 2000, 40000]))), int(self.rng.integers(1, 5))
        X, _ = self.table(n, p)
        name = self.pick(self.PAIR_CALLS)
        if name == "strict_topk_filter_dense":
            X = X.astype(np.float32)
        fn, _, args = self.pair_call(name, X, self.labels(n), [f"c{j}" for j in range(p)],
                                     core.AugmentedPairCache())
        # No headroom at all: only memory the process has already mapped.
        headroom = self.pick([0, 1, 8, 64]) * 2**20
        self.call_under_address_limit(name, fn, args, headroom, self.same_result)

    # --- classes -----------------------------------------------------------

    def small_results(self):
        X = self.rng.normal(size=(12, 2))
        y = np.array([0, 1] * 6)
        zeros = np.zeros(2, np.uint8)
        adaptive = core.select_adaptive_bins(X, y, 2, None, zeros, [2, 3], 0.05)
        fit = core.prepare_and_mine_l1(X, y, 3, None, zeros, zeros, None)
        cache = core.AugmentedPairCache()
        cache.score_pair_candidates(X, y, ["a", "b"])
        return {"ColAdaptResult": adaptive.cols[0], "AdaptiveBinResult": adaptive,
                "L1FitResult": fit, "AugmentedPairCache": cache}

    UNINITIALISED_USES = {
        "ColAdaptResult": [lambda u: u.chosen_b, lambda u: u.edges, lambda u: u.ig_scores],
        "AdaptiveBinResult": [lambda u: u.cols, lambda u: u.n_rows, lambda u: u.n_num_cols,
                              lambda u: u.num_col_indices, lambda u: u.get_X_codes(),
                              lambda u: u.get_X_codes_col(0)],
        "L1FitResult": [lambda u: u.td, lambda u: u.patterns, lambda u: u.adaptive_cols,
                        lambda u: u.adaptive_num_col_indices, lambda u: u.original_feature_names,
                        lambda u: u.original_feature_scores, lambda u: u.get_coo(),
                        lambda u: u.get_csr(2, 2)],
        "AugmentedPairCache": [
            lambda u: u.stats(), lambda u: u.clear(),
            lambda u: u.score_pair_candidates(np.zeros((3, 2)), [0, 1, 1], ["a", "b"]),
            lambda u: u.select_interaction_information_features(np.zeros((3, 2)), [0, 1, 1],
                                                                ["a", "b"], 2)],
    }

    def result_classes(self):
        """Pickling refuses at every protocol; an instance made by __new__
        alone refuses every use."""
        self.set_environment(hostile=False)
        made = self.small_results()
        name = self.pick(sorted(made))
        cls = getattr(core, name)
        obj = made[name] if self.chance(0.5) else cls.__new__(cls)
        protocol = int(self.rng.integers(0, pickle.HIGHEST_PROTOCOL + 1))
        self.call(pickle.dumps, dict(obj=obj, protocol=protocol), (TypeError,), required=True)
        uses = self.UNINITIALISED_USES[name]
        u = cls.__new__(cls)

        def use(index):
            return uses[index](u)

        use.__name__ = f"use_of_uninitialised_{name}"
        self.call(use, dict(index=int(self.rng.integers(len(uses)))), (TypeError,),
                  required=True)

    def wide(self):
        """More columns than the default bin-key stride."""
        self.set_environment(hostile=False)
        path = self.pick(L1_PATHS)
        args, allowed = self.fused_args(path)
        n, p = 4, int(self.rng.integers(10001, 10030))
        args["X_num"], _ = self.table(n, p)
        args["y"] = np.array([0, 1, 1, 0])
        for key in ("is_cat", "is_int", "X_cat_raw"):
            args.pop(key, None)
        args.update(col_names=None, is_int=np.zeros(p, np.uint8))
        if path != "prepare_and_mine_l1_fixed_numeric":
            args.update(is_cat=np.zeros(p, np.uint8), X_cat_raw=None)
        self.call(getattr(core, path), args, allowed,
                  check=lambda fit: self.check_fit(fit, args, path))

    def run(self, cases):
        weighted = [(self.fused_l1, 4), (self.adaptive_bins, 2), (self.pairs, 6),
                    (self.topk_filters, 2), (self.transform, 2),
                    (self.fused_concurrent_writes, 2),
                    (self.fused_label_limits, 2),
                    (self.fused_tiny_range, 2),
                    (self.fused_address_space, 2)]
        scenarios = [lambda s=s, h=h: s(h) for s, w in weighted for h in (False, True)
                     for _ in range(w // 2)] + [self.result_classes] + [self.cache_session] * 2
        scenarios += [self.pair_concurrent_writes, self.pair_labels, self.csc_index_types,
                      self.pair_address_space]
        if cases >= 20:
            self.wide()  # once per run: the slowest scenario
        for _ in range(cases):
            self.pick(scenarios)()
        os.environ.pop("DALMEK_MAX_NATIVE_BYTES", None)


if __name__ == "__main__":
    sys.exit(main(FusedPairs))
