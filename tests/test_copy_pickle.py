"""Native functions and properties under copy and pickle, each beside the plain-Python function
or property at the same place of the module's twin (benchmarks/twins): a function copies as
itself and pickles by reference, to the very same object, at every protocol; where its name does
not lead back to it (a property's getter, a class method's function, a changed __qualname__),
pickling is refused as it is for the twin's; a property copies as itself and is not pickled."""

import copy
import functools
import importlib
import pickle
import re
import typing

import pytest

from test_call_order import NATIVE, twin
from test_hostile_callers import run_child

MODULES = {**NATIVE, "migration_records": "velmor.migration.migration_records"}


def functions_and_properties(module):
    """(place, object) for every function and property a module defines, at module level and in
    its classes; the functions under staticmethod, classmethod and property included."""
    for name, value in vars(module).items():
        if isinstance(value, type) and value.__module__ == module.__name__:
            for member, attribute in vars(value).items():
                place = f"{name}.{member}"
                if isinstance(attribute, (staticmethod, classmethod)):
                    yield place + ".__func__", attribute.__func__
                elif isinstance(attribute, property):
                    yield place, attribute
                    yield place + ".fget", attribute.fget
                else:
                    yield place, attribute
        else:
            yield name, value


def lookup(module, place):
    value = module
    for part in place.split("."):
        value = vars(value)[part] if isinstance(value, type) else getattr(value, part)
    return value


def pairs():
    for short, name in sorted(MODULES.items()):
        for place, value in functions_and_properties(importlib.import_module(name)):
            if type(value).__name__ in ("native_function", "native_property"):
                yield pytest.param(short, place, id=f"{short}:{place}")


def both(short, place):
    native = importlib.import_module(MODULES[short])
    return lookup(native, place), lookup(twin(short), place)


def outcome(action, value, module_name):
    """What an action gives: ("same",) for the very object back, or the error's type and its
    message with the module's name and object addresses taken out."""
    try:
        result = action(value)
    except Exception as e:
        message = re.sub(r" at 0x[0-9a-f]+", "", str(e)).replace(module_name, "<module>")
        message = message.replace("'native_property'", "'property'")
        return type(e).__name__, message
    return ("same",) if result is value else ("other", repr(result))


ROUND_TRIPS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "deepcopy of a structure holding it": lambda v: copy.deepcopy({"callbacks": [v]})["callbacks"][0],
    **{f"pickle protocol {p}": (lambda p: lambda v: pickle.loads(pickle.dumps(v, protocol=p)))(p)
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "pickled partial": lambda v: pickle.loads(pickle.dumps(functools.partial(v, 1))).func,
}


@pytest.mark.parametrize("short, place", list(pairs()))
def test_copy_and_pickle_as_the_twin_does(short, place):
    native, plain = both(short, place)
    assert type(native).__name__ in ("native_function", "native_property")
    for label, action in ROUND_TRIPS.items():
        if isinstance(native, property) and label == "pickled partial":
            continue
        assert outcome(action, native, MODULES[short]) == outcome(action, plain, f"twins.{short}"), label


def pickled(f):
    try:
        return "same" if pickle.loads(pickle.dumps(f)) is f else "other"
    except pickle.PicklingError:
        return "refused"


# A function pickles as what its module and qualified name lead to, read when it is pickled.
@pytest.mark.parametrize("qualname, expected", [
    ("HistoryLedger.fetch_migrations", "same"),
    ("HistoryLedger.no_such_method", "refused"),
    ("HistoryLedger.save_migration", "refused"),
    ("HistoryLedger", "refused"),
])
def test_a_changed_qualname_is_followed_or_refused(qualname, expected):
    for module in (importlib.import_module(MODULES["history_ledger"]), twin("history_ledger")):
        f = module.HistoryLedger.fetch_migrations
        real = f.__qualname__
        f.__qualname__ = qualname
        try:
            assert pickled(f) == expected, module.__name__
            assert copy.copy(f) is f and copy.deepcopy(f) is f
        finally:
            f.__qualname__ = real


def test_the_function_type_reads_as_a_builtin_type():
    native = importlib.import_module(MODULES["history_ledger"]).HistoryLedger.fetch_migrations
    plain = twin("history_ledger").HistoryLedger.fetch_migrations
    kind, python_kind = type(native), type(plain)
    assert kind.__module__ == python_kind.__module__ == "builtins"
    assert typing._type_repr(kind) == "native_function"
    assert native.__module__ == "velmor.migration.history_ledger"
    assert isinstance(vars(kind)["__module__"], type(vars(python_kind)["__module__"]))
    with pytest.raises(pickle.PicklingError, match="attribute lookup native_function on builtins failed"):
        pickle.dumps(kind)
    assert copy.copy(kind) is kind and copy.deepcopy(kind) is kind
    with pytest.raises(TypeError, match="cannot create 'native_function_type' instances"):
        type(kind)("f", (), {})
    with pytest.raises(TypeError, match="immutable type"):
        kind.__module__ = "elsewhere"


# Ways to make a class on the function type. The interpreter refuses its own function type as a
# base; the native one is refused as well, by type's own check (its message, the type's name in
# it) or by its metaclass, which makes no instances, but never built on. Each runs in a child, so
# a crash fails the case instead of the test run.
MADE_ON_THE_FUNCTION_TYPE = {
    "type()": ('type("Named", (kind,), {})', True),
    "type.__new__": ('type.__new__(type, "Named", (kind,), {})', True),
    "type.__call__ through the metaclass": ('type(kind).__call__(type, "Named", (kind,), {})', True),
    "types.new_class": ('types.new_class("Named", (kind,))', False),
    "class statement": ('exec("class Named(kind): pass", {"kind": kind})', False),
    "the metaclass called": ('type(kind)("Named", (kind,), {})', False),
    "the metaclass's __call__": ('type(kind).__call__(type(kind), "Named", (kind,), {})', False),
}


@pytest.mark.parametrize("making", MADE_ON_THE_FUNCTION_TYPE)
def test_the_function_type_is_not_a_base(making):
    source, as_type_refuses = MADE_ON_THE_FUNCTION_TYPE[making]
    out = run_child(f"""
    import types
    from velmor.migration.history_ledger import BaseMigrationStore
    def plain():
        pass
    for kind in (type(BaseMigrationStore.save_migration), type(plain)):
        try:
            {source}
            print("made")
        except TypeError as e:
            print("TypeError:", e)
        print(kind.__module__)
    """)
    native, native_module, python, python_module = out.splitlines()
    assert native_module == python_module == "builtins"
    assert python.startswith("TypeError:"), python
    if as_type_refuses:
        assert native == python.replace("'function'", "'native_function'")
        assert native == "TypeError: type 'native_function' is not an acceptable base type"
    else:
        assert native.startswith("TypeError:"), native


def test_every_native_function_copies_as_itself_and_pickles_by_reference():
    from leak_cases import native_modules, native_operations

    checked = 0
    for name in native_modules():
        for operation, f in native_operations(importlib.import_module(name)):
            assert copy.copy(f) is f and copy.deepcopy(f) is f, operation
            assert pickled(f) in ("same", "refused"), operation
            checked += 1
    assert checked, "no native function found"
