import os
import re
import resource
import subprocess
import sys
import textwrap

import pytest

MIB = 2**20
ENV = "DALMEK_MAX_NATIVE_BYTES"
TAIL = (
    " MiB. Reduce n/p/topK/B, use adaptive binning/hotpath, or raise "
    "DALMEK_MAX_NATIVE_BYTES / the process memory limit."
)


def refusal_pattern(requested_mib, context, budget_mib):
    return (
        re.escape(f"DALMEK native OOM guard: refusing allocation/request of {requested_mib} MiB for {context}")
        + r" because current RSS is (\d+) MiB and the configured address-space budget is "
        + re.escape(f"{budget_mib}{TAIL}")
    )


def run_child(testing, body, env_value=None, soft_as_limit=None):
    """Runs `body` in a fresh interpreter with the given budget variable and
    soft RLIMIT_AS; returns its stdout."""
    env = {k: v for k, v in os.environ.items() if k != ENV}
    if env_value is not None:
        env[ENV] = env_value
    prologue = textwrap.dedent(
        f"""
        import resource, sys
        soft = {soft_as_limit!r}
        if soft is not None:
            hard = resource.getrlimit(resource.RLIMIT_AS)[1]
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        sys.path.insert(0, {os.path.dirname(testing.__file__)!r})
        import _dalmek_testing as t
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", prologue + textwrap.dedent(body)],
        env=env, capture_output=True, text=True, check=True,
    )
    return done.stdout.strip()


# AddressSanitizer maps terabytes of shadow memory and cannot start under a
# finite address-space limit.
needs_finite_as_limit = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="the sanitizer runtime cannot start under an address-space limit",
)


def expected_rlimit_budget():
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    return None if soft in (resource.RLIM_INFINITY, 0) else soft


@pytest.mark.parametrize(
    "value, budget",
    [("1000", 1000), ("123abc", 123), ("  42", 42), (str(2**64 - 1), 2**64 - 1)],
)
def test_budget_from_variable(testing, monkeypatch, value, budget):
    monkeypatch.setenv(ENV, value)
    assert testing.native_memory_budget() == budget


@pytest.mark.parametrize("value", ["0", "", "letters", "-"])
def test_unusable_variable_falls_back_to_address_space_limit(testing, monkeypatch, value):
    monkeypatch.setenv(ENV, value)
    assert testing.native_memory_budget() == expected_rlimit_budget()


def test_budget_read_afresh_at_every_call(testing, monkeypatch):
    monkeypatch.setenv(ENV, "1000")
    assert testing.native_memory_budget() == 1000
    monkeypatch.setenv(ENV, "2000")
    assert testing.native_memory_budget() == 2000


def test_refusal_at_nine_tenths_of_budget(testing, monkeypatch):
    monkeypatch.setenv(ENV, "1000")
    testing.ensure_native_memory_available(900, "ctx")
    with pytest.raises(MemoryError, match=refusal_pattern(0, "ctx", 0)):
        testing.ensure_native_memory_available(901, "ctx")


@pytest.mark.parametrize(
    "wanted, shared, per_thread, team",
    [
        (8, 100, 100, 8),  # 900 bytes: all eight fit
        (8, 100, 200, 4),  # 100 + 4 * 200 = 900
        (8, 101, 200, 3),
        (8, 900, 1, 1),  # nothing left beside the shared tables: one thread
        (8, 2**64 - 1, 1, 1),
        (8, 0, 2**64 - 1, 1),  # one thread does not fit either: its caller refuses
        (8, 0, 0, 8),
        (1, 0, 1, 1),
        (0, 0, 1, 1),
    ],
)
def test_team_fitting_budget(testing, monkeypatch, wanted, shared, per_thread, team):
    monkeypatch.setenv(ENV, "1000")
    assert testing.team_fitting_budget(wanted, shared, per_thread) == team


@pytest.mark.skipif(
    resource.getrlimit(resource.RLIMIT_AS)[1] != resource.RLIM_INFINITY,
    reason="needs an unlimited hard address-space limit",
)
def test_team_fitting_budget_without_budget_is_the_wanted_team(testing):
    out = run_child(testing, "print(t.team_fitting_budget(8, 2**63, 2**62))",
                    soft_as_limit=resource.RLIM_INFINITY)
    assert out == "8"


def test_the_remaining_budget_is_what_the_resident_set_leaves(testing, monkeypatch):
    # A budget leaving 100 MiB beside the resident set (within the few MiB it
    # moves by): three threads of 30 MiB fit, or two beside 20 MiB shared.
    monkeypatch.setenv(ENV, str(int((testing.current_rss_bytes() + 100 * MIB) / 0.9)))
    assert testing.team_fitting_remaining_budget(8, 0, 30 * MIB) == 3
    assert testing.team_fitting_remaining_budget(8, 20 * MIB, 30 * MIB) == 2
    assert testing.team_fitting_remaining_budget(8, 0, 0) == 8
    assert testing.team_fitting_remaining_budget(1, 0, 1) == 1
    assert testing.fits_remaining_budget(90 * MIB)
    assert not testing.fits_remaining_budget(110 * MIB)
    monkeypatch.setenv(ENV, str(MIB))  # below the resident set: the calling thread alone
    assert testing.team_fitting_remaining_budget(8, 0, 1) == 1
    assert not testing.fits_remaining_budget(0)


def test_zero_request_always_passes(testing, monkeypatch):
    monkeypatch.setenv(ENV, "1")
    testing.ensure_native_memory_available(0, "ctx")


def test_message_reports_whole_budget_and_rss_in_mib(testing, monkeypatch):
    monkeypatch.setenv(ENV, str(2 * MIB))
    with pytest.raises(MemoryError) as err:
        testing.ensure_native_memory_available(3 * MIB, "build_matrix bitmap/COO buffers")
    match = re.fullmatch(refusal_pattern(3, "build_matrix bitmap/COO buffers", 2), str(err.value))
    assert match
    with open("/proc/self/statm") as statm:
        rss = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    assert abs(int(match.group(1)) - rss // MIB) <= 8
    assert abs(testing.current_rss_bytes() - rss) <= 8 * MIB


def test_mib_rounds_down(testing, monkeypatch):
    monkeypatch.setenv(ENV, str(10 * MIB - 1))
    with pytest.raises(MemoryError, match=refusal_pattern(9, "c", 9)):
        testing.ensure_native_memory_available(10 * MIB - 1, "c")


@needs_finite_as_limit
def test_address_space_limit_is_the_default_budget(testing):
    limit = 64 * 2**30
    out = run_child(
        testing,
        f"""
        print(t.native_memory_budget())
        t.ensure_native_memory_available({int(limit * 0.9)}, "ok")
        try:
            t.ensure_native_memory_available({limit}, "big")
        except MemoryError as e:
            print(e)
        """,
        env_value="0",
        soft_as_limit=limit,
    )
    budget, message = out.splitlines()
    assert int(budget) == limit
    assert re.fullmatch(refusal_pattern(65536, "big", 65536), message)


@needs_finite_as_limit
def test_variable_wins_over_address_space_limit(testing):
    out = run_child(testing, "print(t.native_memory_budget())", env_value="5000",
                    soft_as_limit=64 * 2**30)
    assert out == "5000"


@pytest.mark.skipif(
    resource.getrlimit(resource.RLIMIT_AS)[1] != resource.RLIM_INFINITY,
    reason="needs an unlimited hard address-space limit",
)
def test_no_budget_lets_every_request_pass(testing):
    out = run_child(
        testing,
        """
        print(t.native_memory_budget())
        t.ensure_native_memory_available(2**64 - 1, "huge")
        print("passed")
        """,
        soft_as_limit=resource.RLIM_INFINITY,
    )
    assert out.splitlines() == ["None", "passed"]


@pytest.mark.parametrize(
    "a, b, product",
    [(0, 2**64 - 1, 0), (2**64 - 1, 0, 0), (2**32, 2**32 - 1, 2**64 - 2**32), (2**63, 1, 2**63)],
)
def test_checked_mul_in_range(testing, a, b, product):
    assert testing.checked_mul_size_t(a, b, "ctx") == product


@pytest.mark.parametrize("a, b", [(2**32, 2**32), (2**63, 2), (2**64 - 1, 2**64 - 1)])
def test_checked_mul_overflow(testing, a, b):
    with pytest.raises(MemoryError) as err:
        testing.checked_mul_size_t(a, b, "prepare_transactions stripe_codes")
    assert str(err.value) == (
        "DALMEK native memory request overflows size_t in prepare_transactions stripe_codes"
    )


def test_validate_same_size(testing):
    testing.validate_same_size(4, 4, "X.shape[0]", "y.shape[0]")
    with pytest.raises(ValueError) as err:
        testing.validate_same_size(5, 4, "X.shape[0]", "y.shape[0]")
    assert str(err.value) == "X.shape[0] and y.shape[0] size mismatch: 5 vs 4"
