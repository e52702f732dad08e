"""The training-artefact record: default state, copies, the factory
constructor and the member operations."""
import pytest

PROPERTY_DOCS = {
    "RIU": "Real item utilities per item (0-indexed).",
    "item_iu": "Normalized instantaneous utility per item/bin (0-indexed).",
    "item_map": "dict {item_id (int) -> label (str)}",
    "item_twu": "Transaction-Weighted Utility per item (0-indexed).",
    "item_col": "Original source column for each item (0-indexed by item ID - 1).",
    "nb_col": "Number of bins / categories per column.",
    "all_edges": "Raw bin edges per column.",
    "col_min": "Per-column minimum for MinMax scaling.",
    "col_range": "Per-column range for MinMax scaling.",
    "is_cat_v": "Boolean mask: True for categorical columns.",
    "is_int_v": "Boolean mask: True for integer columns.",
    "is_precoded_v": "Boolean mask: True for pre-coded adaptive-binning columns.",
    "cat_categories": "Sorted category labels per categorical column.",
    "bn2id": "Bin-key to item-ID mapping (bkey = bi*stride+j).",
    "bkey_stride": "Stride used in bin-key encoding: bkey(bi, j) = bi * stride + j.",
}


@pytest.fixture
def example(core):
    return core.TransactionDataCpp([[(1, 2.0), (2, 3.0)], [(-1, 5.0)], [(2, 1.0)]])


def test_default_record(core, testing):
    td = core.TransactionDataCpp()
    sizes = testing.record_sizes(td)
    assert sizes.pop("bkey_stride") == 10000
    assert set(sizes.values()) == {0}
    assert td.transactions == [] and td.item_map == {} and td.bn2id == {}
    assert td.memory_usage_bytes() == testing.sizeof_record()
    assert td.riu_thresh(1) == 0.0


def test_properties_are_read_only_and_documented(core, example):
    cls = core.TransactionDataCpp
    for name, doc in PROPERTY_DOCS.items():
        assert getattr(cls, name).__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(example, name, None)
    assert "(item_id, utility)" in cls.transactions.__doc__


def test_each_access_returns_a_new_object(example):
    first = example.RIU
    first.append(99.0)
    assert example.RIU == [2.0, 4.0]
    assert example.item_map is not example.item_map


def test_factory_example(example):
    assert example.transactions == [[(1, 2.0), (2, 3.0)], [(-1, 0.0)], [(2, 1.0)]]
    assert example.item_twu == [5.0, 6.0]
    assert example.RIU == [2.0, 4.0]
    assert example.item_iu == [2.0, 3.0]
    assert example.item_col == [0, 1]
    assert example.item_map == {1: "1", 2: "2"}
    assert example.bkey_stride == 10000
    assert example.nb_col == [] and example.all_edges == [] and example.bn2id == {}


def test_factory_accepts_sequences_of_pairs(core):
    td = core.TransactionDataCpp(transactions=(((1, 1.5),), [[2, 0.5]]), n_items=2, item_col=(4, 5))
    assert td.transactions == [[(1, 1.5)], [(2, 0.5)]]
    assert td.item_col == [4, 5]


@pytest.mark.parametrize(
    "rows, expected",
    [
        # Two placeholder pairs are not the placeholder row: both dropped.
        ([[(-1, 1.0), (-1, 2.0)]], [[]]),
        # Ids outside 1..n are dropped; a row with none kept is empty.
        ([[(0, 1.0), (3, 2.0)], [(1, 1.0)]], [[(3, 2.0)], [(1, 1.0)]]),
        ([[(5, 1.0)], []], [[(5, 1.0)], []]),
    ],
)
def test_factory_row_rules(core, rows, expected):
    assert core.TransactionDataCpp(rows).transactions == expected


def test_factory_repeated_pair_counts_twice(core):
    td = core.TransactionDataCpp([[(1, 2.0), (1, 2.0)]])
    assert td.RIU == [4.0]
    assert td.item_twu == [8.0]


def test_factory_n_items_extends_item_lists(core):
    td = core.TransactionDataCpp([[(1, 1.0), (2, 1.0)]], n_items=5)
    assert td.item_twu == [2.0, 2.0, 0.0, 0.0, 0.0]
    assert len(td.RIU) == len(td.item_iu) == 5
    assert td.item_col == [0, 1, 2, 3, 4]
    assert td.item_map == {1: "1", 2: "2"}


def test_factory_item_col_rules(core):
    rows = [[(1, 1.0), (2, 1.0)]]
    with pytest.raises(ValueError, match="^item_col length must be >= number of items$"):
        core.TransactionDataCpp(rows, 0, [7])
    assert core.TransactionDataCpp(rows, 0, [7, 8, 9]).item_col == [7, 8]


def test_factory_first_nonzero_utility_is_item_iu(core):
    td = core.TransactionDataCpp([[(1, 0.0)], [(1, 0.0)], [(1, 4.0)], [(1, 6.0)]])
    assert td.item_iu == [4.0]


def test_factory_rejects_unconvertible_values(core):
    with pytest.raises(TypeError):
        core.TransactionDataCpp([[("a", 1.0)]])
    with pytest.raises(TypeError):
        core.TransactionDataCpp([[(1, 2.0, 3.0)]])


@pytest.mark.parametrize("k, expected", [(0, 0.0), (-4, 0.0), (1, 5.0), (2, 3.0), (3, 1.0), (10, 1.0)])
def test_riu_thresh(core, k, expected):
    td = core.TransactionDataCpp([[(1, 1.0)], [(2, 5.0)], [(3, 3.0)]])
    assert td.RIU == [1.0, 5.0, 3.0]
    assert td.riu_thresh(k) == expected


def test_memory_usage_counts_capacities(core, testing):
    td = core.TransactionDataCpp([[(1, 2.0), (2, 3.0)]])
    base = testing.sizeof_record()
    transactions = (4 * 2 + 24) + 24 * 1
    utils = (8 * 2 + 24) + 24 * 1
    item_vectors = 3 * 8 * 2 + 4 * 2
    labels = 2 * (15 + 60)  # short strings keep their inline capacity of 15
    assert td.memory_usage_bytes() == base + transactions + utils + item_vectors + labels


def test_copy_is_independent_and_move_empties(core, testing, example):
    out = testing.copy_and_move_record(example)
    assert out["copy"]["transactions"] == out["source"]["transactions"] + 1
    assert out["copy"]["item_map"] == out["source"]["item_map"] + 1
    assert out["moved"] == out["copy"]
    moved_from = dict(out["moved_from"])
    assert all(v == 0 for k, v in moved_from.items() if k not in ("row_count", "col_count", "bkey_stride"))
    assert example.transactions == [[(1, 2.0), (2, 3.0)], [(-1, 0.0)], [(2, 1.0)]]
