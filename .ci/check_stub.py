"""Checks the installed stub against the installed module where stubtest cannot
look: pybind11 functions carry their signature only as the first line of their
docstring, so stubtest compares names but not parameters. Here every function
and method the stub declares must list the parameters of that line, in its
order, with the same defaults (each overload of an overloaded constructor in
turn).

    python .ci/check_stub.py STUB_FILE
"""
import ast
import re
import sys

import _dalmek_core as core

NO_DEFAULT = object()


def split_top_level(text):
    """Splits a parameter list at the commas outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, ch in enumerate(text):
        if quote:
            quote = None if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    return parts + [tail] if tail else parts


def parameter_list(line, name):
    """The text between the parentheses of `name(...) -> ...`."""
    body = line[line.index(name + "(") + len(name) + 1:]
    depth = 1
    for i, ch in enumerate(body):
        depth += {"(": 1, ")": -1}.get(ch, 0)
        if depth == 0:
            return body[:i]
    raise ValueError(f"unbalanced signature line: {line}")


def runtime_parameter(text):
    """(name, default) of one parameter of a pybind11 signature line."""
    name, _, rest = text.partition(":")
    default = NO_DEFAULT
    if " = " in rest:
        default = ast.literal_eval(rest.rsplit(" = ", 1)[1])
    elif "=" in name:  # an unannotated parameter with a default
        name, value = name.split("=", 1)
        default = ast.literal_eval(value)
    return name.strip(), default


def runtime_signatures(obj, name):
    """One parameter list per overload, from the docstring's signature lines;
    None when the docstring has none (pybind11's own slots)."""
    doc = obj.__doc__ or ""
    # An overloaded function's first line is the catch-all (*args, **kwargs).
    numbered = r"\d+\. " if "Overloaded function." in doc else ""
    pattern = re.compile(rf"^{numbered}{re.escape(name)}\(")
    lines = [line for line in doc.splitlines() if pattern.match(line)]
    if not lines:
        return None
    signatures = []
    for line in lines:
        params = [runtime_parameter(p) for p in split_top_level(parameter_list(line, name))]
        signatures.append([p for p in params if p[0] not in ("self", "/")])
    return signatures


def stub_parameters(func):
    """(name, default) of a stub function's parameters, self left out."""
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + args.defaults
    params = [(a.arg, d) for a, d in zip(positional, defaults)]
    if args.vararg:
        params.append(("*" + args.vararg.arg, NO_DEFAULT))
    params += [(a.arg, d if d is not None else NO_DEFAULT)
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        params.append(("**" + args.kwarg.arg, NO_DEFAULT))
    params = [(n, d if d is NO_DEFAULT else ast.literal_eval(d)) for n, d in params]
    return [p for p in params if p[0] not in ("self", "cls")]


def decorated(func, name):
    return any(isinstance(d, ast.Name) and d.id == name for d in func.decorator_list)


def stub_functions(body):
    """{name: [parameter list per overload]} of the functions in a stub body,
    properties left out."""
    found = {}
    for node in body:
        if isinstance(node, ast.FunctionDef) and not decorated(node, "property"):
            found.setdefault(node.name, []).append(stub_parameters(node))
    return found


def show(signatures):
    return " | ".join(
        "(" + ", ".join(n if d is NO_DEFAULT else f"{n}={d!r}" for n, d in sig) + ")"
        for sig in signatures)


def compare(owner, functions, where):
    problems = []
    for name, stub_sigs in functions.items():
        runtime = getattr(owner, name, None)
        if runtime is None:
            problems.append(f"{where}{name}: not in the module")
            continue
        runtime_sigs = runtime_signatures(runtime, name)
        if runtime_sigs is None:
            continue
        if runtime_sigs != stub_sigs:
            problems.append(f"{where}{name}: stub {show(stub_sigs)}, module {show(runtime_sigs)}")
    return problems


def main(stub_path):
    with open(stub_path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    problems = compare(core, stub_functions(tree.body), "")
    checked = 0
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            problems += compare(getattr(core, node.name), stub_functions(node.body),
                                node.name + ".")
            checked += 1
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"  stub parameters and defaults match the module's signatures "
          f"({checked} classes and every function)")


if __name__ == "__main__":
    main(sys.argv[1])
