import pytest

SWITCHES = (
    "DALMEK_EUCS_ENABLE",
    "DALMEK_EUCS_ENABLED",
    "DALMEK_EUCS_MIN_ITEMS",
    "DALMEK_EUCS_MAX_CELLS",
    "DALMEK_EUCS_MAX_DENSITY",
)


@pytest.fixture
def env(monkeypatch):
    for name in SWITCHES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def sparse_case(H):
    """H candidates (item id == rank + 1), one candidate per row: density 1/H."""
    rank = [-1] + list(range(H))
    transactions = [[i] for i in range(1, H + 1)]
    return transactions, rank


def enabled(testing, H, nan_density_enables=False, transactions=None, rank=None):
    if transactions is None:
        transactions, rank = sparse_case(H)
    return testing.eucs_enabled_for(transactions, rank, H, nan_density_enables)


def test_defaults_need_more_than_32_candidates(testing, env):
    assert not enabled(testing, 32)
    assert enabled(testing, 33)


@pytest.mark.parametrize(
    "enable, enabled_word, expected",
    [
        ("OFF", None, False),
        ("Disabled", None, False),
        ("0", None, False),
        ("FALSE", None, False),
        (" off", None, True),
        ("off ", None, True),
        ("1", None, True),
        ("whatever", None, True),
        (None, "no", False),
        (None, "yes", True),
        ("yes", "no", True),
        # An empty DALMEK_EUCS_ENABLE does not fall through.
        ("", "no", True),
    ],
)
def test_switch_words(testing, env, enable, enabled_word, expected):
    if enable is not None:
        env.setenv("DALMEK_EUCS_ENABLE", enable)
    if enabled_word is not None:
        env.setenv("DALMEK_EUCS_ENABLED", enabled_word)
    assert enabled(testing, 40) is expected


def test_cell_limit_between_3464_and_3465_candidates(testing, env):
    assert enabled(testing, 3464)
    assert not enabled(testing, 3465)


@pytest.mark.parametrize(
    "value, H, expected",
    [
        ("-1", 32, False),
        ("-1", 33, True),
        ("12abc", 32, False),
        ("40x", 33, True),
        ("2147483648", 33, True),
        ("99999999999999999999", 33, True),
        (" 5", 6, True),
        ("0", 2, True),
        ("0", 1, False),
        ("40", 40, False),
    ],
)
def test_min_items(testing, env, value, H, expected):
    env.setenv("DALMEK_EUCS_MIN_ITEMS", value)
    env.setenv("DALMEK_EUCS_MAX_DENSITY", "1")
    assert enabled(testing, H) is expected


@pytest.mark.parametrize(
    "value, expected",
    [("10", False), ("-1", True), ("abc", True), ("528", True), ("527", False)],
)
def test_max_cells(testing, env, value, expected):
    # 33 candidates have 528 cells.
    env.setenv("DALMEK_EUCS_MAX_CELLS", value)
    assert enabled(testing, 33) is expected


def dense_case(H, per_row):
    rank = [-1] + list(range(H))
    transactions = [list(range(1, per_row + 1))] * 3
    return transactions, rank


@pytest.mark.parametrize(
    "value, per_row, expected",
    [
        (None, 8, True),  # 8 / 40 = 0.2 is within the default
        (None, 9, False),
        ("-0.1", 8, True),  # negative: the default 0.2
        ("0.5x", 9, False),
        ("0.25", 10, True),
        ("inf", 40, True),
    ],
)
def test_max_density(testing, env, value, per_row, expected):
    if value is not None:
        env.setenv("DALMEK_EUCS_MAX_DENSITY", value)
    transactions, rank = dense_case(40, per_row)
    assert enabled(testing, 40, transactions=transactions, rank=rank) is expected


def test_nan_density_limit_is_off_for_the_recursive_miner_only(testing, env):
    env.setenv("DALMEK_EUCS_MAX_DENSITY", "nan")
    assert not enabled(testing, 40, nan_density_enables=False)
    assert enabled(testing, 40, nan_density_enables=True)


def test_density_ignores_rows_without_candidates(testing, env):
    transactions, rank = sparse_case(40)
    rank[40] = -1  # item 40 is no candidate
    noise = [[40], [0, 41], [-1]] * 50
    assert testing.eucs_enabled_for(transactions + noise, rank, 40, False)
    # No row holds a candidate: density 1.0.
    assert not testing.eucs_enabled_for(noise, rank, 40, False)
    env.setenv("DALMEK_EUCS_MAX_DENSITY", "1")
    assert testing.eucs_enabled_for(noise, rank, 40, False)


def test_cells_enumerate_the_upper_triangle_row_major(testing):
    H = 5
    pairs = [(lo, hi) for lo in range(H) for hi in range(lo + 1, H)]
    assert [testing.eucs_cell_index(H, lo, hi) for lo, hi in pairs] == list(range(len(pairs)))


def test_miner_table_holds_row_utility_sums_of_cross_column_pairs(core, testing, env):
    env.setenv("DALMEK_EUCS_MIN_ITEMS", "0")
    env.setenv("DALMEK_EUCS_MAX_DENSITY", "1")
    # Items 1 and 2 share column 0. Candidate order by TWU: 3 (5), 1 (12), 2 (12, by id).
    td = core.TransactionDataCpp(
        [[(1, 2.0), (2, 3.0)], [(1, 1.0), (3, 4.0)], [(2, 7.0)], [(1, 2.0)]],
        item_col=[0, 0, 1],
    )
    state = testing.run_thuisl(td, [0, 1, 0, 1], 2, 5, 3, 0.0, threshold=0.0)
    assert state["eucs_on"] and state["eucs_n"] == 3
    assert state["eucs_index"] == [-1, 1, 2, 0]
    # Cells (0,1) = {3, 1}: row 1 TU 5; (0,2) = {3, 2}: never together;
    # (1,2) = {1, 2}: same column, never counted.
    assert state["eucs"] == [5.0, 0.0, 0.0]


def test_miner_never_builds_the_table_for_one_item_patterns(core, testing, env):
    env.setenv("DALMEK_EUCS_MIN_ITEMS", "0")
    env.setenv("DALMEK_EUCS_MAX_DENSITY", "1")
    td = core.TransactionDataCpp([[(1, 2.0), (2, 3.0)], [(1, 1.0)], [(2, 1.0)]])
    state = testing.run_thuisl(td, [0, 1, 0], 2, 5, 1, 0.0, threshold=0.0)
    assert not state["eucs_on"] and state["eucs"] == []
    assert state["eucs_index"] == [-1, -1, -1]
