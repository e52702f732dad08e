"""Registration of the augmented-pair functions: keyword names, defaults,
result kinds and docstrings."""
import re

import pytest

SIGNATURES = {
    "score_pair_candidates": ("X, y, col_names", "list"),
    "score_pair_candidates_bounded": ("X, y, col_names, top_k=-1", "tuple"),
    "strict_topk_filter_dense": ("X, y, discrete_mask, top_k, max_bins", "tuple"),
    "strict_topk_filter_csc": (
        "data, indices, indptr, n_rows, n_cols, y, discrete_mask, top_k, max_bins",
        "tuple",
    ),
}
DOCSTRINGS = {
    "score_pair_candidates": "Score product/absolute-difference/sum/signed-difference pair "
    "candidates on observed source pairs with adaptive-binned IG.",
    "score_pair_candidates_bounded": "Score pair candidates natively and return (candidates, "
    "total_candidate_count). When top_k >= 0, every candidate is still scored exactly, but only "
    "the same sorted top-k candidates are materialized as Python dictionaries.",
    "strict_topk_filter_dense": "Score dense downstream columns by IG and return scores plus a "
    "topK mask.",
    "strict_topk_filter_csc": "Score final downstream CSC columns by IG and return scores plus a "
    "topK mask.",
}


def parameters(signature_line):
    """'a, b=-1' from 'f(a: T, b: U = -1) -> R', types dropped."""
    inner = signature_line[signature_line.index("(") + 1 : signature_line.rindex(") ->")]
    names = re.findall(r"(\w+): [^,=]*?(?:\[[^\]]*\])?[^,=]*?(?: = (-?\d+))?(?:, |$)", inner)
    return ", ".join(name + (f"={default}" if default else "") for name, default in names)


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_and_docstring(core, name):
    lines = getattr(core, name).__doc__.splitlines()
    params, result = SIGNATURES[name]
    assert lines[0].startswith(name + "(")
    assert parameters(lines[0]) == params
    assert lines[0].endswith(") -> " + result)
    assert lines[-1] == DOCSTRINGS[name]
    assert len(lines) == 3


def test_array_parameters_name_their_element_type(core):
    line = core.strict_topk_filter_csc.__doc__.splitlines()[0]
    for arg, dtype in [("data", "float32"), ("indices", "int32"), ("indptr", "int32"),
                       ("y", "int64"), ("discrete_mask", "uint8")]:
        assert f"{arg}: typing.Annotated[numpy.typing.ArrayLike, numpy.{dtype}]" in line
    line = core.score_pair_candidates.__doc__.splitlines()[0]
    assert "X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]" in line
    assert "col_names: collections.abc.Sequence[str]" in line
