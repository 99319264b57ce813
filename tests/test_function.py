"""The method functions as objects: what they show, how they bind to
instances, and what inspect makes of them."""
import copy
import gc
import inspect
import pickle
import sys
import weakref

import _testcapi
import pytest

import orvantide
from children import run_python

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner
AGENT_TYPE_DEFAULT = orvantide.AgentType.ZERO_SHOT_REACT_DESCRIPTION

FUNCTIONS = [
    # function, qualname, first line, argcount, local names, defaults, signature
    (D.__dict__["__init__"], "DatabaseConnector.__init__", 17, 5,
     ("self", "db_user", "db_password", "db_host", "db_name"), (None, None, None, None),
     "(self, db_user=None, db_password=None, db_host=None, db_name=None)"),
    (D.__dict__["connect"], "DatabaseConnector.connect", 25, 1, ("self", "e"), None, "(self)"),
    (D.__dict__["getdbinstance"], "DatabaseConnector.getdbinstance", 42, 1, ("self", "e"), None,
     "(self)"),
    (A.__dict__["__init__"], "AgentRunner.__init__", 56, 5,
     ("self", "llm", "toolkit", "verbose", "agent_type", "e"), (True, AGENT_TYPE_DEFAULT),
     f"(self, llm, toolkit, verbose=True, agent_type={AGENT_TYPE_DEFAULT!r})"),
    (A.__dict__["run"], "AgentRunner.run", 83, 2, ("self", "query"), None, "(self, query)"),
]


@pytest.mark.parametrize(
    "function, qualname, line, argcount, local_names, defaults, signature", FUNCTIONS,
    ids=[row[1] for row in FUNCTIONS],
)
def test_function_attributes(function, qualname, line, argcount, local_names, defaults,
                             signature):
    name = qualname.rpartition(".")[2]
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__module__ == "orvantide"
    assert function.__doc__ is None
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert function.__globals__ is vars(orvantide)
    assert function.__closure__ is None
    assert function.__annotations__ == {}
    assert str(inspect.signature(function)) == signature

    code = function.__code__
    assert code.co_name == name
    assert code.co_filename == "orvantide/base"
    assert code.co_firstlineno == line
    assert code.co_argcount == argcount
    assert (code.co_posonlyargcount, code.co_kwonlyargcount) == (0, 0)
    assert code.co_varnames == local_names
    assert code.co_flags == PlainClass.method.__code__.co_flags


class PlainClass:
    # A def in a class body, whose code flags the methods' are (CO_OPTIMIZED
    # and CO_NEWLOCALS, and from 3.14 on CO_METHOD).
    def method(self, default=None):
        try:
            pass
        except Exception as e:
            del e


@pytest.mark.parametrize(
    "function, name, line",
    [(row[0], row[1].rpartition(".")[2], row[2]) for row in FUNCTIONS],
    ids=[row[1] for row in FUNCTIONS],
)
@pytest.mark.differs("function-type")
def test_code_objects_carry_no_code(function, name, line):
    code = function.__code__
    assert code.co_qualname == name
    # The body is the interpreter's own empty code, which raises at once.
    empty = _testcapi.code_newempty("orvantide/base", name, line)
    assert (code.co_code, code.co_linetable, code.co_exceptiontable) == (
        empty.co_code, empty.co_linetable, b"")
    assert code.co_stacksize == empty.co_stacksize
    assert (code.co_consts, code.co_names, code.co_freevars, code.co_cellvars) == ((), (), (), ())


def test_class_signatures():
    assert (
        str(inspect.signature(D)) == "(db_user=None, db_password=None, db_host=None, db_name=None)"
    )
    assert str(inspect.signature(A)) == (
        f"(llm, toolkit, verbose=True, agent_type={AGENT_TYPE_DEFAULT!r})"
    )
    assert str(inspect.signature(D().connect)) == "()"


def test_binds_to_instances_like_a_function():
    connector = D()
    function = D.__dict__["connect"]
    assert D.connect is function
    bound = connector.connect
    assert inspect.ismethod(bound)
    assert bound.__func__ is function
    assert bound.__self__ is connector
    assert function.__get__(None, D) is function


def test_made_once_values_are_kept():
    function = A.__dict__["__init__"]
    assert function.__defaults__ is function.__defaults__
    assert function.__annotations__ is function.__annotations__
    assert function.__name__ is function.__name__


def test_own_attribute_dictionary_and_weak_references():
    function = D.__dict__["getdbinstance"]
    function.marker = "set"
    try:
        assert function.__dict__ == {"marker": "set"}
        assert function.marker == "set"
    finally:
        del function.marker
    assert weakref.ref(function)() is function
    assert gc.is_tracked(function)


@pytest.mark.differs("function-type")
def test_type_is_subclassable_but_not_instantiable():
    function_type = type(D.__dict__["connect"])

    class Subclass(function_type):
        pass

    for cls in (function_type, Subclass):
        with pytest.raises(TypeError):
            cls()


def test_repr_names_the_function():
    assert repr(D.connect).startswith("<function DatabaseConnector.connect at 0x")


@pytest.mark.differs("function-type")
def test_code_run_directly_raises_at_once():
    # Libraries copy functions by running their __code__ in a new function;
    # each body then raises AssertionError, as CPython's own empty code does,
    # with the instance and its arguments bound. Crashes would end the
    # subprocess, not this test.
    result = run_python("""
        import types, warnings
        warnings.simplefilter("ignore")
        import orvantide

        class Instance:
            pass

        calls = [(orvantide.DatabaseConnector, "__init__", ()),
                 (orvantide.DatabaseConnector, "connect", ()),
                 (orvantide.DatabaseConnector, "getdbinstance", ()),
                 (orvantide.AgentRunner, "__init__", ("model", "toolkit")),
                 (orvantide.AgentRunner, "run", ("question",))]
        outcomes = []
        for cls, name, args in calls:
            f = cls.__dict__[name]
            copied = types.FunctionType(f.__code__, f.__globals__, f.__name__, f.__defaults__)
            try:
                copied(Instance(), *args)
            except BaseException as exc:
                outcomes.append([type(exc).__name__, str(exc)])
            else:
                outcomes.append(None)
        print(json.dumps(outcomes))
    """, preloaded=True)
    assert result == [["AssertionError", ""]] * 5


@pytest.mark.parametrize("attribute, value", [
    ("__call__", lambda *args: None),
    ("__get__", lambda *args: None),
    ("marker", 1),
])
def test_type_is_immutable(attribute, value):
    function_type = type(D.__dict__["connect"])
    before = function_type.__dict__.get(attribute)
    with pytest.raises(TypeError, match="immutable type"):
        setattr(function_type, attribute, value)
    assert function_type.__dict__.get(attribute) is before
    # The methods still work as before.
    assert D().connect()["message"] == "All database credentials must be provided"


@pytest.mark.parametrize(
    "function", [row[0] for row in FUNCTIONS], ids=[row[1] for row in FUNCTIONS]
)
def test_pickled_and_copied_by_reference(function, monkeypatch):
    # Found by reference where pickle looks: the module named "orvantide".
    monkeypatch.setitem(sys.modules, "orvantide", orvantide)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"method": function})["method"] is function


def test_pickled_into_a_spawned_process():
    # The function itself travels to a new interpreter, which imports the
    # module and finds the same method there.
    result = run_python("""
        import multiprocessing, warnings
        warnings.simplefilter("ignore")
        import langchain_line, orvantide

        if __name__ == "__main__":
            # Over the stand-ins the new process needs them in place first.
            setup = langchain_line.install_standins if langchain_line.STANDIN else None
            with multiprocessing.get_context("spawn").Pool(1, initializer=setup) as pool:
                records = pool.map(orvantide.DatabaseConnector.connect,
                                   [orvantide.DatabaseConnector()])
            print(json.dumps(records))
    """, preloaded=True)
    assert result == [{"connected": False, "message": "All database credentials must be provided"}]


@pytest.mark.module_alone
def test_every_attribute_still_reads_after_the_clear_step():
    # The collector's clear step, called by hand as a cycle's teardown would:
    # what a finalizer run later in that collection reads must not crash.
    shown = run_python(
        """
        import ctypes, orvantide
        function = orvantide.DatabaseConnector.__dict__["connect"]
        get_slot = ctypes.pythonapi.PyType_GetSlot
        get_slot.restype, get_slot.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_int]
        Py_tp_clear = 51
        slot = get_slot(type(function), Py_tp_clear)
        clear = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.py_object)(slot)
        assert clear(function) == 0
        names = ["__name__", "__qualname__", "__module__", "__globals__", "__defaults__",
                 "__kwdefaults__", "__dict__", "__annotations__"]
        shown = {name: repr(getattr(function, name)) for name in names}
        shown["__code__"] = function.__code__.co_name
        shown["repr"] = repr(function).split(" at ")[0]
        shown["call"] = function(orvantide.DatabaseConnector())
        print(json.dumps(shown))
    """,
        fakes=True,
    )
    assert shown == {
        "__name__": "''",
        "__qualname__": "''",
        "__module__": "None",
        "__globals__": "None",
        "__defaults__": "None",
        "__kwdefaults__": "None",
        "__dict__": "{}",
        "__annotations__": "{}",
        "__code__": "connect",
        "repr": "<function ",
        "call": {"connected": False, "message": "All database credentials must be provided"},
    }
