"""Seeded randomized calls over preparation, mining and matrix construction.

    python tests/fuzz_main_road.py SEED [CASES]

Every call either returns a result that keeps the promised invariants or
raises one of the exception types its arguments allow; anything else is a
broken promise. Each call is announced on stdout before it runs, so a crash
of the interpreter leaves the seed and the last call behind. Exit status 0
when nothing broke, 1 otherwise. The run depends on the seed alone.
"""
import math
import os
import pickle
import sys
import traceback
import warnings

import numpy as np

sys.path.insert(0, os.environ.get(
    "DALMEK_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")))
import _dalmek_core as core  # noqa: E402

INT32_MAX = 2**31 - 1
ENV_KEYS = ("DALMEK_MAX_NATIVE_BYTES", "DALMEK_EUCS_ENABLE", "DALMEK_EUCS_ENABLED",
            "DALMEK_EUCS_MIN_ITEMS", "DALMEK_EUCS_MAX_CELLS", "DALMEK_EUCS_MAX_DENSITY")
MINERS = ("mine_patterns", "mine_patterns_generic", "mine_patterns_l2",
          "mine_patterns_l2_augmented_patterns", "mine_patterns_l2_augmented_patterns_v2",
          "mine_patterns_relaxed")
WITH_L = ("mine_patterns", "mine_patterns_generic", "mine_patterns_relaxed")
RELAXED = ("mine_patterns_l2_augmented_patterns", "mine_patterns_l2_augmented_patterns_v2",
           "mine_patterns_relaxed")
MAX_ITEMS = {1: 1, 2: 2, 3: 3, -1: 99}


class StrRaises(Exception):
    """What a categorical value's __str__ raises; it must reach the caller."""


class BadStr:
    def __str__(self):
        raise StrRaises("no text")

    def __repr__(self):
        return "BadStr()"


class NotText:
    """__str__ returns something that is not a str (TypeError in str())."""

    def __str__(self):
        return 3

    def __repr__(self):
        return "NotText()"


class FloatRaises:
    """float() raises; the value is present with its str()."""

    def __float__(self):
        raise ArithmeticError("no float")

    def __str__(self):
        return "fr"

    def __repr__(self):
        return "FloatRaises()"


class Broken(Exception):
    """A promise the call did not keep."""


def pattern(utility, items, ig):
    p = core.PatternEntry.__new__(core.PatternEntry)
    p.__setstate__((utility, items, ig))
    return p


def brief(value):
    """Short, reproducible description of an argument."""
    if isinstance(value, np.ndarray):
        return f"ndarray{value.shape}:{value.dtype}{'' if value.flags.c_contiguous else ':strided'}"
    if isinstance(value, core.TransactionDataCpp):
        return f"td(items={len(value.item_twu)}, columns={len(value.nb_col)})"
    if isinstance(value, list) and value and isinstance(value[0], core.PatternEntry):
        return f"patterns[{len(value)}] starting {[p.items for p in value[:4]]}"
    if isinstance(value, (list, tuple)) and len(value) > 6:
        return f"{type(value).__name__}[{len(value)}]"
    return repr(value)[:80]


class Fuzzer:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.calls = 0
        self.broken = []
        self.raised = {}  # allowed exception type name -> count

    # --- drawing -----------------------------------------------------------

    def pick(self, options):
        return options[int(self.rng.integers(len(options)))]

    def chance(self, p):
        return bool(self.rng.random() < p)

    # --- one call ----------------------------------------------------------

    def call(self, fn, args, allowed=(), check=None, required=False):
        """Runs fn(**args); returns the result, or None when it raised an
        allowed exception. Anything else is recorded as broken, and so is a
        return when `required` says the call must raise."""
        self.calls += 1
        budget = os.environ.get("DALMEK_MAX_NATIVE_BYTES")
        text = ", ".join(f"{k}={brief(v)}" for k, v in args.items())
        print(f"CALL {self.calls} {getattr(fn, '__name__', fn)}({text})"
              f"{' budget=' + budget if budget else ''}", flush=True)
        if budget:
            allowed = tuple(allowed) + (MemoryError,)
        try:
            result = fn(**args)
        except Exception as e:  # noqa: BLE001 - classifying is the point
            if allowed and isinstance(e, tuple(allowed)):
                name = type(e).__name__
                self.raised[name] = self.raised.get(name, 0) + 1
                return None
            self.fail(f"raised {type(e).__name__}: {e}", allowed)
            return None
        if required:
            self.fail("returned instead of raising", allowed)
            return None
        if check is not None:
            try:
                check(result)
            except Broken as e:
                self.fail(f"result broke an invariant: {e}", allowed)
                return None
            except Exception as e:  # noqa: BLE001
                self.fail(f"checking the result raised {type(e).__name__}: {e}", allowed)
                return None
        return result

    def fail(self, what, allowed):
        names = sorted({t.__name__ for t in allowed}) or ["nothing"]
        message = f"BROKEN call {self.calls}: {what} (allowed: {', '.join(names)})"
        print(message, flush=True)
        traceback.print_exc(file=sys.stdout)
        self.broken.append(message)

    # --- environment -------------------------------------------------------

    def set_environment(self, hostile):
        for key in ENV_KEYS:
            os.environ.pop(key, None)
        if self.chance(0.3):
            os.environ["DALMEK_EUCS_MIN_ITEMS"] = self.pick(["0", "1", "-1", "12abc", "40", "99999999999"])
        if self.chance(0.2):
            os.environ["DALMEK_EUCS_MAX_DENSITY"] = self.pick(["1", "0", "nan", "inf", "-0.1", "x"])
        if self.chance(0.1):
            os.environ["DALMEK_EUCS_MAX_CELLS"] = self.pick(["0", "-1", "10", "1e3"])
        if self.chance(0.1):
            os.environ["DALMEK_EUCS_ENABLE"] = self.pick(["off", "OFF", " off", "yes", ""])
        if hostile and self.chance(0.08):
            os.environ["DALMEK_MAX_NATIVE_BYTES"] = self.pick(["1000", "200000", "123abc", "1"])
        core.openmp_set_num_threads(self.pick([1, 2, os.cpu_count() or 1]))

    # --- training data -----------------------------------------------------

    def numeric_column(self, n, kind):
        rng = self.rng
        if kind == "integer":
            col = rng.integers(-5, 25, size=n).astype(np.float64)
        elif kind == "precoded":
            col = rng.integers(-2, 9, size=n).astype(np.float64) + rng.choice([0.0, 0.5], size=n)
        else:
            col = rng.normal(scale=self.pick([1.0, 1e-300, 1e300]), size=n)
            if self.chance(0.1):
                col[:] = self.pick([3.5, 0.0])
        if self.chance(0.4):
            specials = [np.nan, np.inf, -np.inf, -1e308, 5e-324, -0.0]
            if kind != "precoded":  # a huge code is refused: too many bins
                specials.append(1e308)
            hit = rng.random(n) < self.pick([0.05, 0.3, 1.0])
            col[hit] = rng.choice(specials, size=int(hit.sum()))
        return col

    CAT_VALUES = ["a", "b", "c", "", "\u00e9t\u00e9", None, float("nan"), 1, 2, 2.5, True,
                  False, b"x", float("inf"), -0.0, "a\x00b", 10**30, np.float64("nan"),
                  np.str_("b"), FloatRaises()]
    # Values whose text (or column) cannot be made: the Python error must
    # reach the caller.
    HOSTILE_VALUES = [BadStr(), NotText(), "\ud800", (1, 2)]

    def cat_column(self, n, hostile):
        values = [self.pick(self.CAT_VALUES[: self.pick([2, 4, len(self.CAT_VALUES)])])
                  for _ in range(n)]
        if hostile and self.chance(0.2):
            values[int(self.rng.integers(n))] = self.pick(self.HOSTILE_VALUES)
        if self.chance(0.2):
            return np.array(values, dtype=object)
        return tuple(values) if self.chance(0.1) else values

    def labels(self, n):
        rng = self.rng
        style = self.pick(["binary", "multi", "sparse", "huge"])
        if style == "binary":
            y = rng.integers(0, 2, size=n)
        elif style == "multi":
            y = rng.integers(0, int(rng.integers(2, 6)), size=n)
        elif style == "sparse":
            y = rng.choice([0, 5, 17], size=n)
        else:
            y = rng.choice([0, INT32_MAX - 1, INT32_MAX, 2**29], size=n)
        y[0], y[-1] = 0, 1  # at least two distinct classes
        return y.astype(np.int64)

    def training_args(self, hostile=False):
        """Arguments of a prepare_transactions call that must succeed."""
        n = int(self.rng.integers(2, self.pick([20, 120, 400])))
        p = int(self.rng.integers(1, 7))
        kinds = [self.pick(["numeric", "numeric", "integer", "categorical", "precoded"])
                 for _ in range(p)]
        X = np.empty((n, p))
        for j, kind in enumerate(kinds):
            X[:, j] = self.numeric_column(n, kind if kind != "categorical" else "numeric")
        y = self.labels(n)
        # Columns not marked categorical are never read from X_cat_raw.
        cats = [self.cat_column(n, hostile) if k == "categorical" else self.pick([None, 42, "zz"])
                for k in kinds]
        args = dict(
            X_num=X, y=y, B=self.pick([-1, -1, 2, 3, 7, 100]),
            col_names=self.pick([None, [f"c{j}" for j in range(p)], ["only"], tuple("xyzuvw"[:p])]),
            is_cat=np.array([k == "categorical" for k in kinds], np.uint8),
            is_int=np.array([k == "integer" for k in kinds], np.uint8),
            X_cat_raw=cats if "categorical" in kinds or self.chance(0.5) else None,
        )
        if "precoded" in kinds or self.chance(0.2):
            args["is_precoded"] = np.array([k == "precoded" for k in kinds], np.uint8)
        if self.chance(0.3):
            m = int(self.rng.integers(0, 4))
            args["eu_pair_left"] = self.rng.integers(-1, p + 1, size=m)
            args["eu_pair_right"] = self.rng.integers(-1, p + 1, size=m)
        return args

    # --- invariants --------------------------------------------------------

    @staticmethod
    def check_record(td, args=None):
        n_items = len(td.item_twu)
        for name in ("RIU", "item_iu", "item_col"):
            if len(getattr(td, name)) != n_items:
                raise Broken(f"{name} has {len(getattr(td, name))} entries for {n_items} items")
        item_col = td.item_col
        for row in td.transactions:
            ids = [i for i, _ in row]
            if ids == [-1]:
                continue
            if args is None:
                if any(not 1 <= i <= n_items for i in ids):
                    raise Broken(f"transaction {ids} outside 1..{n_items}")
                continue
            if ids != sorted(set(ids)) or any(not 1 <= i <= n_items for i in ids):
                raise Broken(f"transaction {ids} not ascending within 1..{n_items}")
            if len({item_col[i - 1] for i in ids}) != len(ids):
                raise Broken(f"transaction {ids} holds two items of one column")
        if args is not None:
            n, p = args["X_num"].shape
            if len(td.transactions) != n:
                raise Broken(f"{len(td.transactions)} transactions for {n} rows")
            if td.bkey_stride != max(p, 10000):
                raise Broken(f"bkey_stride {td.bkey_stride} for {p} columns")
            for name in ("nb_col", "all_edges", "col_min", "col_range", "is_cat_v", "is_int_v",
                         "is_precoded_v", "cat_categories"):
                if len(getattr(td, name)) != p:
                    raise Broken(f"{name} has {len(getattr(td, name))} entries for {p} columns")
            if sorted(td.item_map) != list(range(1, n_items + 1)):
                raise Broken("item_map keys are not 1..item count")
            if sorted(td.bn2id.values()) != list(range(1, n_items + 1)):
                raise Broken("bn2id does not name every item once")
            if any(not 0 <= c < p for c in item_col):
                raise Broken("item_col outside the columns")
        for k in (-2**31, 0, 1, 2, n_items + 3, INT32_MAX):
            want = riu_reference(td.RIU, k)
            got = td.riu_thresh(k)
            if not (got == want or (math.isnan(got) and math.isnan(want))):
                raise Broken(f"riu_thresh({k}) = {got}, expected {want}")
        if td.memory_usage_bytes() <= 0:
            raise Broken("memory_usage_bytes not positive")

    @staticmethod
    def check_patterns(patterns, td, K, L, G, relaxed, kind):
        """kind: 'heap' (utility min-heap), 'ig' (sorted by ig, NaN last)."""
        if not isinstance(patterns, list):
            raise Broken(f"result is {type(patterns).__name__}, not a list")
        if len(patterns) > K:
            raise Broken(f"{len(patterns)} patterns for K={K}")
        n_items = len(td.item_twu)
        item_col = td.item_col
        for p in patterns:
            items = p.items
            if not items or len(items) > MAX_ITEMS[L]:
                raise Broken(f"pattern {items} for L={L}")
            if len(set(items)) != len(items) or any(not 1 <= i <= n_items for i in items):
                raise Broken(f"pattern {items}: repeated or outside 1..{n_items}")
            cols = [item_col[i - 1] for i in items if i <= len(item_col)]
            if len(set(cols)) != len(cols):
                raise Broken(f"pattern {items} combines items of one column")
            if not p.utility > 0:
                raise Broken(f"pattern {items} with utility {p.utility}")
            if not relaxed and not p.ig > G:
                raise Broken(f"pattern {items} with ig {p.ig} not above G={G}")
        if kind == "heap":
            for i in range(1, len(patterns)):
                if patterns[(i - 1) // 2].utility > patterns[i].utility:
                    raise Broken(f"utility heap order broken at {i}")
        elif kind == "ig":
            gains = [p.ig for p in patterns]
            numbers = [g for g in gains if not math.isnan(g)]
            if numbers != sorted(numbers, reverse=True) or gains[: len(numbers)] != numbers:
                raise Broken(f"not sorted by ig descending: {gains}")

    @staticmethod
    def check_coo(result, n_rows, n_cols):
        rows, cols = result
        for a in (rows, cols):
            if a.dtype != np.int32 or a.ndim != 1:
                raise Broken(f"COO array {a.dtype} {a.ndim}-D")
        if len(rows) != len(cols):
            raise Broken("COO vectors of unequal length")
        if len(rows) and (rows.min() < 0 or rows.max() >= n_rows or cols.min() < 0
                          or cols.max() >= n_cols):
            raise Broken("COO index outside the matrix")
        if len(set(zip(rows.tolist(), cols.tolist()))) != len(rows):
            raise Broken("COO entry repeated")

    @staticmethod
    def check_csr(result, n_rows, n_cols):
        indptr, indices = result
        if indptr.dtype != np.int32 or indices.dtype != np.int32:
            raise Broken("CSR arrays not int32")
        if len(indptr) != n_rows + 1 or indptr[0] != 0 or indptr[-1] != len(indices):
            raise Broken(f"indptr of length {len(indptr)} for {n_rows} rows")
        if np.any(np.diff(indptr) < 0):
            raise Broken("indptr decreases")
        if len(indices) and (indices.min() < 0 or indices.max() >= n_cols):
            raise Broken("CSR column outside the matrix")
        for r in range(n_rows):
            row = indices[indptr[r]:indptr[r + 1]]
            if np.any(np.diff(row) <= 0):
                raise Broken(f"row {r} not strictly ascending")


def riu_reference(riu, k):
    if k < 1 or not riu:
        return 0.0
    ordered = sorted((v for v in riu if not math.isnan(v)), reverse=True)
    ordered += [v for v in riu if math.isnan(v)]
    return ordered[min(k - 1, len(ordered) - 1)]


def matrix_reference(transactions, n_rows, patterns):
    """Set of (row, pattern) hits by the subset rule on positive row items."""
    hits = set()
    row_sets = [{i for i, _ in row if i > 0} for row in transactions]
    row_sets += [set()] * (n_rows - len(row_sets))
    for j, p in enumerate(patterns):
        wanted = [i for i in p.items if i >= 0]
        if 0 in wanted:
            continue
        for r in range(n_rows):
            if row_sets[r].issuperset(wanted):
                hits.add((r, j))
    return hits


def copy_of(p):
    import copy

    return copy.deepcopy(p)


def coo_set(result):
    rows, cols = result
    return set(zip(rows.tolist(), cols.tolist()))


def csr_set(result):
    indptr, indices = result
    return {(r, int(c)) for r in range(len(indptr) - 1) for c in indices[indptr[r]:indptr[r + 1]]}


def holds_hostile_value(columns):
    if not isinstance(columns, list):
        return False
    hostile = lambda v: isinstance(v, (BadStr, NotText, tuple)) or (  # noqa: E731
        isinstance(v, str) and "\ud800" in v)
    return any(isinstance(c, (list, tuple, np.ndarray)) and any(hostile(v) for v in c)
               for c in columns)


# Exceptions that extracting categorical columns can raise for hostile data.
CAT_ERRORS = (TypeError, IndexError, ValueError, StrRaises)


class MainRoad(Fuzzer):
    # --- preparation -------------------------------------------------------

    def mutate_prepare(self, base, args):
        """One hostile change of one argument of `args` (drawn from the sound
        `base`) and the exceptions it allows."""
        rng = self.rng
        n, p = base["X_num"].shape
        X = base["X_num"]
        choice = int(rng.integers(20))
        if choice == 0:
            args["X_num"] = self.pick([X[:, 0], X[None], np.float64(1.0), np.zeros((0, p)),
                                       np.zeros((n, 0))])
            if self.chance(0.5):
                args["is_cat"] = args["is_int"] = np.zeros(0, np.uint8)
            return (ValueError,)
        if choice == 1:
            args["X_num"] = self.pick([np.asfortranarray(X), np.repeat(X, 2, axis=1)[:, ::2],
                                       X.astype(np.float32), X[::-1], X.astype(object)])
            return ()
        if choice == 2:
            args["X_num"] = self.pick([X.astype(str), np.zeros((n, p), complex), "X"])
            return (TypeError,)
        if choice == 3:
            X = X.copy()
            X[rng.random(X.shape) < 0.7] = self.pick([np.nan, np.inf, -np.inf])
            args["X_num"] = X
            return ()
        if choice == 4:
            y = base["y"]
            args["y"] = self.pick([y[:-1], np.append(y, 0), y[:, None], np.array([], np.int64)])
            return (ValueError,)
        if choice == 5:
            y = base["y"].copy()
            y[int(rng.integers(n))] = self.pick([-1, -2**40, 2**31, 2**63 - 1, -2**63])
            args["y"] = y
            return (ValueError,)
        if choice == 6:
            args["y"] = self.pick([np.zeros(n, np.int64), np.full(n, 2**32, np.int64)])
            return (ValueError,)
        if choice == 7:
            args["y"] = self.pick([base["y"].astype(float), base["y"].astype(np.uint64),
                                   ["a"] * n])
            return (TypeError,)
        if choice == 8:
            args["B"] = self.pick([0, 1, -2, 101, INT32_MAX, -2**31])
            return (ValueError,)
        if choice == 9:
            args["B"] = self.pick([2**31, 2.0, None, "3"])
            return (TypeError,)
        if choice == 10:
            args["col_names"] = self.pick([[1] * p, ["\ud800"] * p, 7, iter(["a"] * p)])
            return (TypeError, RuntimeError)
        if choice == 11:
            key = self.pick(["is_cat", "is_int", "is_precoded"])
            length = self.pick([m for m in range(p + 4) if m != p])
            args[key] = self.pick([np.ones(length, np.uint8), np.ones((p, 1), np.uint8)])
            return (ValueError,)
        if choice == 12:
            key = self.pick(["is_cat", "is_int"])
            mask = base[key]
            args[key] = self.pick([np.repeat(mask, 2)[::2], mask[::-1].copy()[::-1],
                                   mask.astype(bool), mask.astype(np.int64) * 255,
                                   mask.astype(float), np.broadcast_to(np.uint8(0), (p,)),
                                   list(mask)])
            return ()
        if choice == 13:
            args["is_cat"] = np.ones(p, np.uint8)
            args["X_cat_raw"] = self.pick([
                [self.cat_column(n, True) for _ in range(p)],
                [self.cat_column(n, True)[: n - 1] for _ in range(p)],
                [self.cat_column(n, False)] * (p - 1),
                [[[1, 2]] * n] * p,
                [[[1], [1, 2]] * n] * p,
                [np.float64(3.0)] * p,
                [None] * p,
                12,
                iter([self.cat_column(n, False) for _ in range(p)]),
            ])
            return CAT_ERRORS
        if choice == 14:
            args["is_precoded"] = self.pick([np.ones(p + 1), np.ones((p, 1)), np.ones((1, p)),
                                             ["x"] * p])
            return (ValueError, TypeError)
        if choice == 15:
            args["is_precoded"] = np.ones(p, np.uint8)
            X = X.copy()
            X[int(rng.integers(n)), int(rng.integers(p))] = self.pick([1e6, 3e5, 2**40, 1e308])
            args["X_num"] = X
            return (ValueError,)
        if choice == 16:
            m = int(rng.integers(0, 4))
            args["eu_pair_left"] = self.pick([rng.integers(-5, p + 5, size=m),
                                              rng.normal(size=m) * 3, np.zeros((m, 2))])
            args["eu_pair_right"] = self.pick([rng.integers(-5, p + 5, size=m + 1), None,
                                               rng.integers(-5, p + 5, size=m)])
            return (ValueError,)
        if choice == 17:
            args["eu_pair_left"] = ["a"]
            args["eu_pair_right"] = [1]
            return (ValueError, TypeError)
        if choice == 18:
            os.environ["DALMEK_MAX_NATIVE_BYTES"] = self.pick(["100", "5000", "1"])
            return (MemoryError,)
        args["X_cat_raw"] = [self.cat_column(n, True) for _ in range(p)]
        return CAT_ERRORS

    # --- mining ------------------------------------------------------------

    def mining_args(self, td, name, hostile):
        n_rows = len(td.transactions)
        args = dict(td=td, ytrain=self.rng.integers(0, self.pick([2, 3]), size=n_rows),
                    n_cls=self.pick([2, 2, 3, 5]), K=self.pick([1, 2, 5, 20, 1000, INT32_MAX]),
                    G=self.pick([0.0, 0.0, -0.0, 1e-6, 0.05, 0.5, 1e308, np.inf, np.nan]))
        if name in WITH_L:
            args["L"] = self.pick([1, 2, 3, -1])
        if name in RELAXED:
            columns = sorted(set(td.item_col)) + [-1, INT32_MAX]
            args["relaxed_cols"] = [self.pick(columns) for _ in range(self.pick([0, 1, 3]))]
        if name == "mine_patterns_l2_augmented_patterns" and self.chance(0.7):
            args["relaxed_quota"] = self.pick([0, 1, 3, INT32_MAX])
        if self.chance(0.4):
            args["timeout_s"] = self.pick([0.0, -1.0, np.nan, np.inf, -np.inf, 1e-12, 1e-4,
                                           5.0, 1e18, 1e300])
        if name not in WITH_L and self.chance(0.2):
            args["G"] = self.pick([-1.0, -np.inf])
        if not hostile:
            return args, ()
        return args, self.mutate_mining(args, name)

    def mutate_mining(self, args, name):
        n_rows = len(args["td"].transactions)
        choice = int(self.rng.integers(12))
        if choice == 0:
            args["ytrain"] = self.pick([
                args["ytrain"][: n_rows // 2], np.zeros(n_rows + 7, np.int64),
                np.array([], np.int64), args["ytrain"].astype(float) + 2.0,
                np.repeat(args["ytrain"], 2)[::2], args["ytrain"].astype(bool),
                args["ytrain"].astype(np.uint8), list(args["ytrain"]),
                self.rng.choice([-1, -2**31, 2**31, 2**40, 2**32 + 1, 7], size=n_rows),
                self.rng.choice([0, 2**29, INT32_MAX], size=n_rows)])
            if self.chance(0.3):
                args["n_cls"] = INT32_MAX  # labels up to 2^31 - 1 count, tables stay small
            return ()
        if choice == 11 and n_rows > 0:
            y = args["ytrain"].astype(float)
            y[int(self.rng.integers(n_rows))] = self.pick([0.9, -0.5, np.nan, np.inf, 1e300])
            args["ytrain"] = self.pick([y, list(y)])
            return (ValueError, TypeError)
        if choice == 1:
            args["ytrain"] = self.pick([np.zeros((n_rows, 2)), np.zeros((1, 1, 1))])
            return (ValueError,)
        if choice == 2:
            args["ytrain"] = self.pick([["a"] * n_rows, None, {"a": 1}])
            return (TypeError,)
        if choice == 3:
            args["n_cls"] = self.pick([1, 0, -1, -2**31])
            return (ValueError,)
        if choice == 4:
            args["n_cls"] = self.pick([40, 1000])
            return ()
        if choice == 5:
            args["K"] = self.pick([0, -1, -2**31])
            return (ValueError,)
        if choice == 6:
            key = self.pick(["K", "n_cls", "relaxed_quota", "L"])
            args[key] = self.pick([2**31, -2**31 - 1, 2.5, "1"])
            return (TypeError,)
        if choice == 7 and name in WITH_L:
            args["L"] = self.pick([0, 4, -2, 99, INT32_MAX, -2**31])
            return (ValueError,)
        if choice == 8 and name in WITH_L:
            args["G"] = self.pick([-1e-9, -1.0, -np.inf])
            return (ValueError,)
        if choice == 9:
            args["timeout_s"] = self.pick(["1", None, [1.0]])
            return (TypeError,)
        if choice == 10 and name in RELAXED:
            args["relaxed_cols"] = self.pick(["01", [2**31], [1.5], 3])
            return (TypeError,)
        if name == "mine_patterns_l2_augmented_patterns":
            args["relaxed_quota"] = self.pick([-1, -2**31])
            return (ValueError,)
        return ()

    def mine(self, td, name, hostile=False, **fixed):
        args, allowed = self.mining_args(td, name, hostile)
        args.update(fixed)
        fn = getattr(core, name)
        return self.call(fn, args, allowed, check=lambda r: self.check_mined(r, name, args))

    def check_mined(self, result, name, args):
        td, K, G = args["td"], args["K"], args["G"]
        L = args.get("L", 2)
        relaxed_cols = args.get("relaxed_cols", [])
        if name == "mine_patterns_l2_augmented_patterns":
            if not isinstance(result, core.AugmentedPatternsResult):
                raise Broken(f"result is {type(result).__name__}")
            ordinary, relaxed = result.patterns, result.relaxed_patterns
            if len(ordinary) + len(relaxed) > K:
                raise Broken(f"{len(ordinary)} + {len(relaxed)} patterns for K={K}")
            quota = max(args.get("relaxed_quota", 0), 0)
            quota = min(quota, K - 1) if K >= 2 else min(quota, K)
            if len(relaxed) > quota:
                raise Broken(f"{len(relaxed)} relaxed patterns for quota {quota}")
            self.check_patterns(ordinary, td, K, 2, G, False, "heap")
            self.check_patterns(relaxed, td, K, 2, G, True, None)
            return
        sorted_by_ig = name == "mine_patterns_l2_augmented_patterns_v2" or (
            name == "mine_patterns_relaxed" and (L == 2 or (relaxed_cols and td.item_col)))
        relaxed = name in RELAXED and bool(relaxed_cols)
        self.check_patterns(result, td, K, L, G, relaxed, "ig" if sorted_by_ig else "heap")

    # --- matrices ----------------------------------------------------------

    def hostile_patterns(self, td):
        n_items = len(td.item_twu)
        pool = [0, -1, 1, n_items, n_items + 1, INT32_MAX, -2**31, 63, 64, 65]
        out = []
        for _ in range(int(self.rng.integers(1, 6))):
            items = [self.pick(pool) for _ in range(int(self.rng.integers(0, 4)))]
            out.append(pattern(self.pick([1.0, np.nan, -np.inf]), items,
                               self.pick([0.1, np.nan])))
        return out

    def train_matrices(self, td, patterns):
        n_rows, n_cols = len(td.transactions), len(patterns)
        want = matrix_reference(td.transactions, n_rows, patterns)

        def coo_check(result):
            self.check_coo(result, n_rows, n_cols)
            if coo_set(result) != want:
                raise Broken("training COO differs from the subset rule")

        def csr_check(result):
            self.check_csr(result, n_rows, n_cols)
            if csr_set(result) != want:
                raise Broken("training CSR differs from the subset rule")

        args = dict(td=td, patterns=patterns)
        self.call(core.build_train_matrix, args, check=coo_check)
        self.call(core.build_train_matrix_csr, args, check=csr_check)

    def test_matrices(self, X_raw, td, X_cat_raw, patterns, allowed=(), same_as_train=False,
                      required=False):
        n_rows = np.asarray(X_raw).shape[0] if np.ndim(X_raw) else 0
        n_cols = len(patterns)
        train = None
        if same_as_train:
            placeholder = [row == [(-1, 0.0)] for row in td.transactions]
            train = {(r, c) for r, c in matrix_reference(td.transactions, n_rows, patterns)
                     if not placeholder[r]}

        def agrees(hits):
            if train is not None:
                kept = {(r, c) for r, c in hits if not placeholder[r]}
                if kept != train:
                    raise Broken("training rows binned as test rows give another matrix")

        def coo_check(result):
            self.check_coo(result, n_rows, n_cols)
            agrees(coo_set(result))

        def csr_check(result):
            self.check_csr(result, n_rows, n_cols)
            agrees(csr_set(result))

        args = dict(X_raw=X_raw, td=td, X_cat_raw=X_cat_raw, patterns=patterns)
        coo = self.call(core.build_test_matrix, args, allowed, check=coo_check, required=required)
        csr = self.call(core.build_test_matrix_csr, args, allowed, check=csr_check,
                        required=required)
        if coo is not None and csr is not None and coo_set(coo) != csr_set(csr):
            self.fail("COO and CSR test matrices differ", allowed)

    def mutate_test_input(self, args, td):
        """Hostile test rows for a prepared td; returns (X_raw, X_cat_raw, allowed)."""
        X, cats = args["X_num"], args["X_cat_raw"]
        n, p = X.shape
        choice = int(self.rng.integers(8))
        if choice == 0:
            X = X.copy()
            X[self.rng.random(X.shape) < 0.5] = self.pick([np.nan, np.inf, -np.inf, 1e308,
                                                           -1e308, 2**40, -2**40])
            return X, cats, ()
        if choice == 1:
            keep = int(self.rng.integers(1, p + 1))
            return X[:, :keep], None, () if keep == p else (ValueError,)
        if choice == 2:
            return np.hstack([X, X[:, :1]]), cats, (ValueError,)
        if choice == 3:
            return self.pick([X[:, 0], X[None], np.zeros((0, p))]), cats, (ValueError,)
        if choice == 4:
            return self.pick([np.asfortranarray(X), X.astype(np.float32), X[::-1]]), cats, ()
        if choice == 5:
            return X.astype(str) if self.chance(0.5) else "X", cats, (TypeError,)
        if choice == 6:
            cats = self.pick([[self.cat_column(n, True) for _ in range(p)],
                              [self.cat_column(n, False)[:1]] * p, 5,
                              [self.cat_column(n + 3, False)] * p])
            return X, cats, CAT_ERRORS
        m = int(self.rng.integers(1, 50))
        return self.rng.normal(scale=3, size=(m, p)), None, ()

    # --- scenarios ---------------------------------------------------------

    def pipeline(self):
        """Sound training data through every stage; then hostile variants."""
        self.set_environment(hostile=False)
        args = self.training_args()
        td = self.call(core.prepare_transactions, args,
                       check=lambda td: self.check_record(td, args))
        if td is None:
            return
        patterns = []
        for name in dict.fromkeys(self.pick(MINERS) for _ in range(2)):
            result = self.mine(td, name)
            if isinstance(result, core.AugmentedPatternsResult):
                patterns += result.patterns + result.relaxed_patterns
            elif result:
                patterns += result
        patterns = patterns[:60] + self.hostile_patterns(td)
        self.train_matrices(td, patterns)
        # Columns spanning more than the double range scale to NaN: such rows
        # get no training item but do get a test bin, so only finite ranges compare.
        self.test_matrices(args["X_num"], td, args["X_cat_raw"], patterns,
                           same_as_train=all(math.isfinite(r) for r in td.col_range))
        self.set_environment(hostile=True)
        X_raw, X_cat, allowed = self.mutate_test_input(args, td)
        # Rows narrower than the record must be refused, not binned partly.
        narrower = np.ndim(X_raw) == 2 and 0 < np.shape(X_raw)[1] < args["X_num"].shape[1]
        self.test_matrices(X_raw, td, X_cat, patterns, allowed, required=narrower)
        self.mine(td, self.pick(MINERS), hostile=True)

    def hostile_prepare(self):
        self.set_environment(hostile=True)
        args = self.training_args(hostile=True)
        base = dict(args)
        allowed = set()
        for _ in range(int(self.rng.integers(1, 3))):
            allowed.update(self.mutate_prepare(base, args))
        # Changes that allow no exception keep the input sound: check it fully.
        sound = not allowed and "DALMEK_MAX_NATIVE_BYTES" not in os.environ
        if holds_hostile_value(args["X_cat_raw"]):
            allowed.update(CAT_ERRORS)
            sound = False
        self.call(core.prepare_transactions, args, tuple(allowed),
                  check=lambda td: self.check_record(td, args if sound else None))

    def factory_rows(self):
        n_rows = int(self.rng.integers(0, self.pick([5, 40, 300])))
        top = self.pick([3, 12, 70, 200])
        rows = []
        for _ in range(n_rows):
            if self.chance(0.1):
                rows.append([(-1, self.pick([0.0, 5.0]))])
                continue
            width = int(self.rng.integers(0, 6))
            rows.append([(int(self.rng.integers(-2, top + 1)),
                          float(self.pick([1.0, 0.5, 2.0, 0.0, -1.0, np.nan, np.inf, 1e300])))
                         for _ in range(width)])
        return rows

    def factory(self):
        """Records built straight from transactions, mined and matrixed."""
        self.set_environment(hostile=True)
        rows = self.factory_rows()
        largest = max((i for row in rows for i, _ in row), default=0)
        n_items = self.pick([0, -5, largest, largest + 10])
        count = max(n_items, largest, 0)
        args = dict(transactions=rows, n_items=n_items)
        allowed = ()
        choice = int(self.rng.integers(6))
        if choice == 1:
            args["item_col"] = [int(c) for c in self.rng.integers(0, 4, size=count)]
        elif choice == 2 and count > 0:
            args["item_col"] = [0] * (count - 1)
            allowed = (ValueError,)
        elif choice == 3:
            args["item_col"] = [int(c) for c in self.rng.choice([-2**31, -1, 0, INT32_MAX],
                                                                 size=count + 3)]
        elif choice == 4:
            args["transactions"] = self.pick([[[(1, 2.0, 3.0)]], [[("a", 1.0)]], [[1, 2]], 5,
                                              [[(2**31, 1.0)]]])
            allowed = (TypeError,)
        td = self.call(core.TransactionDataCpp, args, allowed, check=self.check_record)
        if td is None:
            return
        for name in dict.fromkeys(self.pick(MINERS) for _ in range(2)):
            result = self.mine(td, name, hostile=self.chance(0.5))
        mined = []
        if isinstance(result, list):
            mined = result[:30]
        patterns = mined + self.hostile_patterns(td)
        self.train_matrices(td, patterns)
        # A record without binning artefacts cannot bin test rows.
        self.test_matrices(np.zeros((3, self.pick([1, 2]))), td, None, patterns, (ValueError,))

    def pickling(self):
        self.set_environment(hostile=False)
        state = self.pick([
            (1.0, [1, 2], 0.5), (np.nan, [], np.nan), (-1e308, [INT32_MAX, -2**31], np.inf),
            (1.0, [1]), (1.0, [1], 0.1, 4), (), ("u", [1], 0.1), (1.0, "ab", 0.1),
            (1.0, [2**31], 0.1), (1.0, [1.5], 0.1), (1.0, None, 0.1),
        ])
        good = len(state) == 3 and not isinstance(state[0], str) and isinstance(state[1], list) \
            and all(isinstance(i, int) and -2**31 <= i <= INT32_MAX for i in state[1])
        if self.chance(0.2):
            state, good = list(state), False

        def restore(state):
            p = core.PatternEntry.__new__(core.PatternEntry)
            p.__setstate__(state)
            return p

        protocol = int(self.rng.integers(0, pickle.HIGHEST_PROTOCOL + 1))

        def round_trip(p):
            back = pickle.loads(pickle.dumps(p, protocol=protocol))
            same = lambda a, b: a == b or (math.isnan(a) and math.isnan(b))  # noqa: E731
            if back.items != p.items or not same(back.utility, p.utility) \
                    or not same(back.ig, p.ig):
                raise Broken(f"pickling at protocol {protocol} changed the pattern")
            if p.__reduce_ex__(protocol)[2] != p.__getstate__() and p.__getstate__() == p.__getstate__():
                raise Broken("the pickled state is not the 3-tuple")

        restore.__name__ = "PatternEntry.__setstate__"
        self.call(restore, dict(state=state), () if good else (RuntimeError, TypeError),
                  check=round_trip)
        # The classes without pickling refuse every protocol with TypeError.
        td = core.TransactionDataCpp(self.pick([[], [[(1, 1.0)], [(2, 2.0)]]]))
        unpicklable = self.pick([td, core.mine_patterns_l2_augmented_patterns(
            td, np.array([0, 1]), 2, 3, 0.0, [0], 1)])
        self.call(pickle.dumps, dict(obj=unpicklable, protocol=protocol), (TypeError,),
                  required=True)

    # Every use of an instance that holds no value must raise TypeError.
    UNINITIALISED_USES = {
        "TransactionDataCpp": [
            lambda u, td, y, pats: u.transactions, lambda u, td, y, pats: u.item_map,
            lambda u, td, y, pats: u.bn2id, lambda u, td, y, pats: u.nb_col,
            lambda u, td, y, pats: u.riu_thresh(1), lambda u, td, y, pats: u.memory_usage_bytes(),
            lambda u, td, y, pats: core.mine_patterns(u, y, 2, 3, -1, 0.0),
            lambda u, td, y, pats: core.mine_patterns_l2_augmented_patterns(u, y, 2, 3, 0.0, [], 0),
            lambda u, td, y, pats: core.build_train_matrix_csr(u, pats),
            lambda u, td, y, pats: core.build_test_matrix(np.zeros((2, 1)), u, None, pats),
        ],
        "PatternEntry": [
            lambda u, td, y, pats: u.items, lambda u, td, y, pats: u.utility,
            lambda u, td, y, pats: u.__getstate__(), lambda u, td, y, pats: pickle.dumps(u, 0),
            lambda u, td, y, pats: copy_of(u),
            lambda u, td, y, pats: core.build_train_matrix(td, pats + [u]),
        ],
        "AugmentedPatternsResult": [
            lambda u, td, y, pats: u.patterns, lambda u, td, y, pats: u.relaxed_patterns,
        ],
    }

    def uninitialised(self):
        self.set_environment(hostile=False)
        name = self.pick(sorted(self.UNINITIALISED_USES))
        cls = getattr(core, name)
        u = cls.__new__(cls)
        if name == "PatternEntry" and self.chance(0.5):
            try:  # a __setstate__ that raises leaves the instance without a value
                u.__setstate__(self.pick([(1.0, "ab", 0.1), (1.0, [1]), ("u", [1], 0.1)]))
            except (RuntimeError, TypeError):
                pass
        td = core.TransactionDataCpp([[(1, 1.0)], [(2, 2.0)]])
        uses = self.UNINITIALISED_USES[name]
        index = int(self.rng.integers(len(uses)))

        def use(index):
            return uses[index](u, td, np.array([0, 1]), [pattern(1.0, [1], 0.1)])

        use.__name__ = f"use_of_uninitialised_{name}"
        self.call(use, dict(index=index), (TypeError,), required=True)

    def huge_ids(self):
        """Item ids far beyond the rows under a small budget: every table sized
        by them is weighed before it is allocated."""
        self.set_environment(hostile=False)
        os.environ["DALMEK_MAX_NATIVE_BYTES"] = self.pick(["8000000", "50000000"])
        top = self.pick([2**20, 2**21, 2**24, 2**27, INT32_MAX])
        rows = [[(top, 1.0)], [(1, 1.0), (2, 0.5)], [(2, 1.0)]]
        td = self.call(core.TransactionDataCpp, dict(transactions=rows),
                       check=self.check_record)
        if td is None:
            return
        self.mine(td, self.pick(MINERS), ytrain=np.array([0, 1, 1]), n_cls=2)

    def cheap_matrix_sizes(self):
        """A training matrix big enough for the parallel builder."""
        self.set_environment(hostile=False)
        rows = [[(int(i), 1.0) for i in sorted(set(self.rng.integers(1, 40, size=4).tolist()))]
                for _ in range(int(self.rng.integers(1500, 3000)))]
        td = core.TransactionDataCpp(rows)
        patterns = [pattern(1.0, [int(i) for i in self.rng.integers(-1, 45, size=k)], 0.1)
                    for k in self.rng.integers(0, 3, size=80)]
        self.train_matrices(td, patterns)

    def wide(self):
        """More columns than the default bin-key stride: keys use stride p."""
        self.set_environment(hostile=False)
        n, p = int(self.rng.integers(4, 9)), int(self.rng.integers(10001, 10040))
        kinds = self.rng.choice(["numeric", "integer", "precoded"], size=p)
        X = np.column_stack([self.numeric_column(n, k) for k in kinds])
        args = dict(X_num=X, y=self.labels(n), B=self.pick([-1, 2, 5]), col_names=None,
                    is_cat=np.zeros(p, np.uint8), is_int=(kinds == "integer").astype(np.uint8),
                    X_cat_raw=None, is_precoded=(kinds == "precoded").astype(np.uint8))
        td = self.call(core.prepare_transactions, args,
                       check=lambda td: self.check_record(td, args))
        if td is None:
            return
        # Tens of thousands of items: only the one-item miner stays cheap.
        result = self.mine(td, "mine_patterns", L=1)
        patterns = (result or [])[:20] + self.hostile_patterns(td)
        self.train_matrices(td, patterns)
        self.test_matrices(X, td, None, patterns,
                           same_as_train=all(math.isfinite(r) for r in td.col_range))

    def outcome_at(self, threads, fn, args):
        """fn(**args) at `threads` threads: a text of its result, or
        "MemoryError" (the only exception a budget allows)."""
        core.openmp_set_num_threads(threads)
        refused = self.raised.get("MemoryError", 0)
        result = self.call(fn, args)
        if result is None:
            return "MemoryError" if self.raised.get("MemoryError", 0) > refused else "broken"
        if isinstance(result, core.TransactionDataCpp):
            return repr((result.transactions, result.item_twu, result.RIU, result.item_iu))
        if isinstance(result, core.AugmentedPatternsResult):
            result = result.patterns + result.relaxed_patterns
        if isinstance(result, tuple):
            return repr([np.asarray(part).tolist() for part in result])
        return repr([(p.utility, p.items, p.ig) for p in result])

    def thread_budgets(self):
        """One budget, one call at several thread counts: the same result at
        each, or MemoryError at each. The budgets reach from below the
        smallest tables to beyond what the process holds."""
        self.set_environment(hostile=False)
        if self.chance(0.3):  # many root lists: every id up to the largest is a candidate
            rows = [[(int(i), float(self.rng.integers(1, 5)))
                     for i in self.rng.choice(12, 4, replace=False) + 1] for _ in range(60)]
            rows[0].append((self.pick([2**14, 2**17, 2**19]), 2.0))
            td, args = core.TransactionDataCpp(rows, 0, []), None
        else:
            args = self.training_args()
            td = self.call(core.prepare_transactions, args)
            if td is None:
                return
        with open("/proc/self/statm") as statm:
            held = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        budget = self.pick([20_000, 500_000, 12_000_000, 1_600_000_000,
                            held + int(self.rng.integers(0, 2**26))])
        name = self.pick(MINERS)
        mining, _ = self.mining_args(td, name, hostile=False)
        mining.pop("timeout_s", None)  # a deadline would part the thread counts
        calls = [(getattr(core, name), mining), (core.build_train_matrix_csr,
                                                 dict(td=td, patterns=self.hostile_patterns(td)))]
        if args is not None:
            calls.append((core.prepare_transactions, args))
        os.environ["DALMEK_MAX_NATIVE_BYTES"] = str(budget)
        for fn, call_args in calls:
            seen = [self.outcome_at(threads, fn, call_args)
                    for threads in (1, 2, 3, os.cpu_count() or 1)]
            if len(set(seen)) > 1:
                self.fail(f"{fn.__name__} under {budget} bytes: outcomes differ by thread count: "
                          + " | ".join(o[:80] for o in seen), (MemoryError,))
        os.environ.pop("DALMEK_MAX_NATIVE_BYTES")

    def run(self, cases):
        scenarios = [self.pipeline] * 4 + [self.hostile_prepare] * 3 + [self.factory] * 3 + \
            [self.pickling, self.uninitialised, self.huge_ids] + [self.thread_budgets] * 2 + \
            [self.cheap_matrix_sizes] * (1 if cases >= 20 else 0)
        if cases >= 20:
            self.wide()  # once per run: it is the slowest scenario
        for _ in range(cases):
            self.pick(scenarios)()
        for key in ENV_KEYS:
            os.environ.pop(key, None)


def main(driver=None):
    """Runs `driver` (a Fuzzer subclass, MainRoad by default) for the seed and
    case count given on the command line."""
    seed = int(sys.argv[1])
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    warnings.simplefilter("ignore")
    fuzz = (driver or MainRoad)(seed)
    fuzz.run(cases)
    raised = " ".join(f"{k}={v}" for k, v in sorted(fuzz.raised.items()))
    print(f"DONE seed={seed} cases={cases} calls={fuzz.calls} broken={len(fuzz.broken)} "
          f"raised: {raised}", flush=True)
    return 1 if fuzz.broken else 0


if __name__ == "__main__":
    sys.exit(main())
