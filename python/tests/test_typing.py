"""The package's types as editors and type checkers read them. The extension module's
stub (_quorix.pyi) must name exactly what the module holds, with the bindings' argument
names; the rest of the package is typed inline (it ships py.typed), so every public call
must carry annotations."""
import ast
import inspect
import os
import re

import quorix
import quorix.dask
from quorix import _quorix

PACKAGE = os.path.dirname(quorix.__file__)


def test_the_package_ships_its_types():
    for name in ("py.typed", "_quorix.pyi"):
        assert os.path.isfile(os.path.join(PACKAGE, name)), name


def stub_members(node):
    """{name: (parameter names after self, is a property)} of a stub class's methods."""
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
            arguments = item.args.args if "staticmethod" in decorators else item.args.args[1:]
            members[item.name] = ([a.arg for a in arguments], "property" in decorators)
    return members


def bound_parameters(method):
    """A pybind11 method's parameter names after self (a static method's all), from the
    signature it documents."""
    static = isinstance(method, staticmethod)
    signature = (method.__func__ if static else method).__doc__.strip().splitlines()[0]
    inside = signature[signature.index("(") + 1:signature.rindex(") ->")]
    return re.findall(r"(?:^|, )(\w+):", inside)[0 if static else 1:]


def test_extension_stub_matches_the_module():
    with open(os.path.join(PACKAGE, "_quorix.pyi")) as f:
        stub = ast.parse(f.read())
    classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
    variables = {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    assert set(classes) | variables == {n for n in vars(_quorix) if not n.startswith("_")} | {"__version__"}
    for class_name, node in classes.items():
        bound = getattr(_quorix, class_name)
        members = stub_members(node)
        # A class made only by its static methods has pybind11's __init__, which refuses.
        constructor = {"__init__"} if vars(bound)["__init__"].__doc__.startswith("__init__(") else set()
        assert set(members) == {n for n in vars(bound) if not n.startswith("_")} | constructor, class_name
        for name, (parameters, is_property) in members.items():
            attribute = vars(bound)[name]
            assert is_property == isinstance(attribute, property), name
            if not is_property:
                assert parameters == bound_parameters(attribute), name


def public_calls():
    for name in quorix.__all__ + quorix.dask.__all__:
        assert hasattr(quorix, name) or hasattr(quorix.dask, name), name
    for cls in (quorix.KdTree, quorix.dask.TileGrid):
        for name, member in vars(cls).items():
            if name == "__init__" or not name.startswith("_"):
                member = member.fget if isinstance(member, property) else getattr(cls, name)
                yield f"{cls.__name__}.{name}", member
    for function in (quorix.dask.knn_all, quorix.dask.radius_all):
        yield function.__name__, function


def test_public_calls_are_annotated():
    unannotated = []
    for name, call in public_calls():
        signature = inspect.signature(call)
        missing = [p.name for p in signature.parameters.values()
                   if p.name not in ("self", "cls") and p.annotation is inspect.Parameter.empty]
        if missing or signature.return_annotation is inspect.Signature.empty:
            unannotated.append((name, missing))
    assert not unannotated
