"""Random calls of all five methods against a small model of the binding
rules: every call binds the values the model binds, or raises the model's
exception with the model's text and one traceback entry at the definition.

ORVANTIDE_FUZZ_EXAMPLES sets the number of calls (`make fuzz` makes 10**5),
and ORVANTIDE_FUZZ_SHARDS into how many tests of their own they are split,
each a Hypothesis run of its own, so that pytest's workers can share them.
"""
import contextlib
import io
import os
import random

import pytest
from hypothesis import HealthCheck, event, given, note, settings
from hypothesis import strategies as st

import orvantide
from c_calls import vectorcall
from doubles import AlwaysEqual, RaisingEq
from entries import module_entries
from listed import LINE

# Only the module's own code runs here, over doubles: no LangChain line changes it.
pytestmark = pytest.mark.same_on_every_line

D = orvantide.DatabaseConnector
A = orvantide.AgentRunner
EXAMPLES = int(os.environ.get("ORVANTIDE_FUZZ_EXAMPLES", 3000))
SHARDS = int(os.environ.get("ORVANTIDE_FUZZ_SHARDS", 1))


class Method:
    def __init__(self, function, parameters, required, line):
        self.function = function
        self.parameters = parameters
        self.required = required
        self.line = line
        self.name = function.__name__
        self.traceback_name = f"orvantide.{function.__qualname__}"
        self.defaults = function.__defaults__ or ()

    def __repr__(self):
        return self.function.__qualname__


METHODS = [
    Method(D.__init__, ("self", "db_user", "db_password", "db_host", "db_name"), 1,
           LINE.connector_init),
    Method(D.connect, ("self",), 1, LINE.connect),
    Method(D.getdbinstance, ("self",), 1, LINE.getdbinstance),
    Method(A.__init__, ("self", "llm", "toolkit", "verbose", "agent_type"), 3, LINE.runner_init),
    Method(A.run, ("self", "query"), 2, LINE.run),
]


# -- the model ----------------------------------------------------------------

class BindingError(Exception):
    pass


def count_error(method, given):
    low, high = method.required, len(method.parameters)
    if low == high:
        qualifier, expected = "exactly", low
    elif given < low:
        qualifier, expected = "at least", low
    else:
        qualifier, expected = "at most", high
    suffix = "" if expected == 1 else "s"
    return BindingError(TypeError, f"{method.name}() takes {qualifier} {expected} "
                                   f"positional argument{suffix} ({given} given)")


def same_text(name, parameter):
    # the string comparison itself, whatever the name's class says
    return len(name) == len(parameter) and str.__eq__(name, parameter)


def bind(method, args, names, values):
    """The bound values, or raises BindingError(type, text) or what a
    comparison raised."""
    parameters, required = method.parameters, method.required
    m, n = len(parameters), len(args)
    bound = [None] * required + list(method.defaults)
    if names is None:
        if n < required or n > m:
            raise count_error(method, n)
        bound[:n] = args
        return bound
    if n > m:
        raise count_error(method, n)
    bound[:n] = args
    left = len(names)
    for i in range(n, m):
        if i >= required and left <= 0:
            continue
        parameter = parameters[i]
        found = next((j for j, name in enumerate(names) if name is parameter), None)
        if found is None:
            for j, name in enumerate(names):
                equal = same_text(name, parameter) if type(name) is str else bool(parameter == name)
                if equal:
                    found = j
                    break
        if found is not None:
            bound[i] = values[found]
            left -= 1
        elif i < required:
            raise count_error(method, i)
    if left > 0:
        for j, name in enumerate(names):
            match = next((x for x in range(n, m) if name is parameters[x]), None)
            if match is None:
                if not isinstance(name, str):
                    raise BindingError(TypeError, f"{method.name}() keywords must be strings")
                match = next((x for x in range(n, m) if same_text(name, parameters[x])), None)
            if match is not None:
                bound[match] = values[j]
                continue
            text = str.__str__(name)
            if any(name is p or same_text(name, p) for p in parameters[:n]):
                raise BindingError(TypeError, f"{method.name}() got multiple values for "
                                              f"keyword argument '{text}'")
            raise BindingError(TypeError, f"{method.name}() got an unexpected keyword "
                                          f"argument '{text}'")
    return bound


# -- the names a call may use ---------------------------------------------------

class Subclass(str):
    """Equal by text, through str's own comparison."""

    __hash__ = str.__hash__


class NeverEqual(str):
    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class EqualsAnything:
    """Not a string, but equal to every parameter."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


ALL_PARAMETERS = sorted({p for method in METHODS for p in method.parameters})
NEAR_MISSES = ["db_use", "db_userx", "Self", "query ", "sel", "agent-type", "", "llm\x00", "é"]


def copy(text):
    """Equal to `text`, but not the interned object (every parameter name is
    longer than one character, so the join makes a new string)."""
    return "".join(list(text))


NAME_CLASSES = [Subclass, AlwaysEqual, NeverEqual, RaisingEq]
ODD_VALUES = [1, None, b"self", 2.5]
# Texts of up to six characters: mostly those parameter names are made of,
# sometimes any character of the first plane but a surrogate.
NAME_CHARACTERS = sorted(set("".join(ALL_PARAMETERS + NEAR_MISSES)) | {"\t", "\u0130"})


def odd_character(choices):
    if choices.randrange(4):
        return choices.choice(NAME_CHARACTERS)
    code = choices.randrange(0x10000 - 0x800)
    return chr(code if code < 0xD800 else code + 0x800)


def any_name(choices):
    """A keyword name of any kind: interned or not, near misses, str
    subclasses with odd comparisons, texts, and values that are no str."""
    kind = choices.randrange(7)
    if kind == 0:
        return choices.choice(ALL_PARAMETERS)                 # the interned parameter itself
    if kind == 1:
        return copy(choices.choice(ALL_PARAMETERS))           # an equal, separate str
    if kind == 2:
        cls = choices.choice(NAME_CLASSES)
        return cls(choices.choice(ALL_PARAMETERS + NEAR_MISSES))
    if kind == 3:
        return choices.choice(NEAR_MISSES)
    if kind == 4:
        return "".join(odd_character(choices) for _ in range(choices.randrange(7)))
    if kind == 5:
        return choices.choice(ODD_VALUES)
    return EqualsAnything()


def call_of(seed):
    """(method, positional count, keyword names): mostly any names at all,
    else calls a caller would make, most of which bind: some positional
    values, then some of the remaining parameters by name, interned or not."""
    choices = random.Random(seed)
    method = choices.choice(METHODS)
    if choices.randrange(4):
        positional = choices.randrange(9)
        return method, (positional, [any_name(choices) for _ in range(choices.randrange(7))])
    positional = choices.randrange(len(method.parameters) + 1)
    rest = list(method.parameters[positional:] or ("self",))
    keywords = []
    for _ in range(choices.randrange(len(rest) + 1)):
        name = rest.pop(choices.randrange(len(rest)))
        keywords.append(copy(name) if choices.randrange(2) else name)
    return method, (positional, keywords)


# -- the calls -----------------------------------------------------------------

class Value:
    """A value passed in. As `self` it is a usable instance for every body:
    a missing credential (so connect and getdbinstance stop at the check),
    a record, and an agent that answers with the instance and the question."""

    def __init__(self, index):
        self.index = index
        self.db_user = None
        self.connection_status = {}
        self.agent_runner = Echo(self)

    def __repr__(self):
        return f"Value({self.index})"


class Echo:
    def __init__(self, owner):
        self.owner = owner

    def run(self, query):
        return (self.owner, query)


def outcome_of(call):
    try:
        return ("returned", call())
    except Exception as exc:
        return ("raised", type(exc), str(exc), module_entries(exc))


@pytest.fixture
def agent_factory(monkeypatch):
    monkeypatch.setattr(orvantide, "create_sql_agent", lambda **options: None)


def python_twin(method):
    """A plain def with the method's parameters and defaults, which returns
    what it was bound: CPython's own binding, written independently of the
    model above."""
    names = method.parameters
    optional = names[method.required:]
    signature = ", ".join([*names[:method.required],
                           *(f"{name}=_default_{name}" for name in optional)])
    namespace = {
        f"_default_{name}": value for name, value in zip(optional, method.defaults, strict=False)
    }
    exec(f"def {method.name}({signature}):\n    return ({', '.join(names)},)\n", namespace)
    return namespace[method.name]


TWINS = {method.function: python_twin(method) for method in METHODS}


def observed_binding(method, returned, values):
    """The values the module bound, as its body shows them."""
    if method.function in (D.__init__, A.__init__):
        fields = (("db_user", "db_password", "db_host", "db_name") if method.function is D.__init__
                  else ("llm", "toolkit", "verbose", "agent_type"))
        # exactly one value was taken for the instance
        [self] = [v for v in values if fields[1] in vars(v)]
        return (self, *(vars(self)[field] for field in fields))
    if method.function is A.run:
        return returned
    [self] = [v for v in values if v.connection_status is returned]
    return (self,)


def identical(left, right):
    return len(left) == len(right) and all(a is b for a, b in zip(left, right, strict=False))


# Each call is made from a seed that Hypothesis draws: one draw per call
# instead of a dozen nested ones takes a sixth of the time, which makes
# 10**5 calls affordable. A failing call is shown with its seed and, through
# note(), as the method and names it made.
@pytest.mark.parametrize("shard", range(SHARDS))
@settings(max_examples=-(-EXAMPLES // SHARDS), deadline=None, database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(seed=st.integers(0, 2**64 - 1))
def test_binding_matches_the_model_and_cpython(agent_factory, shard, seed):
    method, (positional, keywords) = call = call_of(seed)
    note(f"call: {call!r}")
    values = [Value(i) for i in range(positional + len(keywords))]
    args, kwvalues = values[:positional], values[positional:]
    kwnames = tuple(keywords) if keywords else None

    try:
        expected = ("bound", bind(method, args, kwnames, kwvalues))
    except BindingError as error:
        kind, text = error.args
        expected = ("raised", kind, text, [(method.traceback_name, method.line)])
    except Exception as error:  # a comparison that raised
        expected = ("raised", type(error), str(error), [(method.traceback_name, method.line)])

    # CPython judges the calls whose keyword names are distinct, exact str:
    # the interpreter's own call forms can make them, and a plain def binds
    # them by its own rules. Names of other classes go through their __eq__,
    # and a name given twice in the vector form is bound by the module's own
    # rule (the later value), where a def refuses it; those calls the model
    # alone judges. The error texts are judged by the model and the tables
    # of test_binding; which TypeError CPython reports first may differ.
    judged_by_cpython = (all(type(name) is str for name in keywords)
                         and len(set(keywords)) == len(keywords))
    with contextlib.redirect_stdout(io.StringIO()):
        actual = outcome_of(lambda: vectorcall(method.function, args, kwnames, kwvalues))
        if judged_by_cpython:
            kwargs = dict(zip(keywords, kwvalues, strict=False))
            function = method.function
            for form in (lambda: function(*args, **kwargs),
                         lambda: type(function).__call__(function, *args, **kwargs)):
                assert outcome_of(form) == actual
            twin = outcome_of(lambda: TWINS[function](*args, **kwargs))
    if expected[0] == "raised":
        assert actual == expected
    else:
        assert actual[0] == "returned", actual
        observed = observed_binding(method, actual[1], values)
        assert identical(observed, expected[1]), (observed, expected[1])
    if judged_by_cpython:
        event(f"judged by CPython: {twin[0]}")
        if twin[0] == "raised":
            assert twin[1] is TypeError and actual[:2] == ("raised", TypeError), (twin, actual)
        else:
            assert actual[0] == "returned", (twin, actual)
            assert identical(observed, twin[1]), (observed, twin[1])
