"""The shipped type stubs describe the module as it is."""

import ast
import inspect
import pathlib

import pytest

import tarnix_py

STUB = pathlib.Path(tarnix_py.__file__).with_name("tarnix_py.pyi")


def parameters(node):
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args]
    if args.kwonlyargs:
        names += ["*"] + [a.arg for a in args.kwonlyargs]
    return [n for n in names if n != "self"]


def signature_names(obj):
    names, star = [], False
    for p in inspect.signature(obj).parameters.values():
        if p.kind is p.KEYWORD_ONLY and not star:
            names.append("*")
            star = True
        names.append(p.name)
    return [n for n in names if n != "self"]


@pytest.fixture(scope="module")
def stub():
    assert STUB.exists(), "tarnix_py.pyi is not installed beside the module"
    assert STUB.with_name("py.typed").exists()
    return ast.parse(STUB.read_text())


def test_functions_match(stub):
    functions = {n.name: n for n in stub.body if isinstance(n, ast.FunctionDef)}
    public = [k for k, v in vars(tarnix_py).items() if callable(v) and not isinstance(v, type)]
    assert sorted(functions) == sorted(public)
    for name in public:
        assert parameters(functions[name]) == signature_names(getattr(tarnix_py, name)), name


def test_classes_match(stub):
    classes = {n.name: n for n in stub.body if isinstance(n, ast.ClassDef)}
    public = [k for k, v in vars(tarnix_py).items() if isinstance(v, type)]
    assert sorted(classes) == sorted(public)
    for name in public:
        cls = getattr(tarnix_py, name)
        declared = {n.name: n for n in classes[name].body if isinstance(n, ast.FunctionDef)}
        members = {k for k in vars(cls) if not k.startswith("__") or k in ("__len__", "__arrow_c_array__")}
        if "__init__" in declared:
            members.add("__init__")
        assert members == set(declared), name
        for member, node in declared.items():
            value = getattr(cls, member)
            if isinstance(value, property) or type(value).__name__ == "getset_descriptor" or member == "__len__":
                continue
            if member == "__init__":
                assert parameters(node) == signature_names(cls), name
            else:
                assert parameters(node) == signature_names(value), f"{name}.{member}"
