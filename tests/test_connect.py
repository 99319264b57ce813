"""connect and getdbinstance over a recording SQLDatabase double: the
credentials check, the database URI, every outcome of opening, the lines of
the traceback entries, and the caller's handled exception."""
import sys

import pytest

import orvantide
from doubles import SQLDatabaseDouble, UnprintableError
from entries import module_entries
from langchain_line import STANDIN
from listed import CONNECT, LINE
from memory import flat_memory

if not STANDIN:
    import sqlalchemy.engine

D = orvantide.DatabaseConnector
CREDENTIALS = ("db_user", "db_password", "db_host", "db_name")
PLAIN = ("u", "p", "h", "n")
PLAIN_URI = "mysql+pymysql://u:p@h/n"
MISSING = "All database credentials must be provided"


@pytest.fixture
def sql_database(monkeypatch):
    double = SQLDatabaseDouble()
    monkeypatch.setattr(orvantide, "SQLDatabase", double)
    return double


@pytest.fixture(autouse=True)
def nothing_printed(capsys):
    yield
    assert capsys.readouterr().out == ""


class Probe(D):
    """A connector that logs each read of a credential attribute."""

    def __init__(self, *args):
        super().__init__(*args)
        self.reads = []

    def __getattribute__(self, name):
        if name in CREDENTIALS:
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class EqualsNone:
    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__


class Text:
    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        assert spec == ""
        return self.text


class ComparisonRaises:
    def __eq__(self, other):
        raise ZeroDivisionError

    __hash__ = object.__hash__


class FalseResult:
    class Result:
        def __bool__(self):
            raise ZeroDivisionError

    def __eq__(self, other):
        return self.Result()

    __hash__ = object.__hash__


# -- success --------------------------------------------------------------

def test_connect_opens_and_marks_the_record(sql_database):
    opened = object()
    sql_database.outcomes = [opened]
    connector = D(*PLAIN)
    result = connector.connect()
    assert sql_database.calls == [((PLAIN_URI,), {})]
    assert result is connector.connection_status
    assert result == {"connected": True, "message": "Connection successful"}
    assert connector.db is opened


def test_getdbinstance_returns_the_opened_object(sql_database):
    opened = [object(), object()]
    sql_database.outcomes = list(opened)
    connector = D(*PLAIN)
    assert [connector.getdbinstance(), connector.getdbinstance()] == opened
    assert sql_database.calls == [((PLAIN_URI,), {})] * 2
    assert connector.db is opened[1]
    assert connector.connection_status == {"connected": False, "message": None}


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_from_uri_returning_none_is_stored(sql_database, method):
    sql_database.outcomes = [None]
    connector = D(*PLAIN)
    result = getattr(connector, method)()
    assert connector.db is None
    if method == "connect":
        assert result == {"connected": True, "message": "Connection successful"}
    else:
        assert result is None
        assert connector.connection_status == {"connected": False, "message": None}


def test_sql_database_is_resolved_at_every_call(monkeypatch):
    connector = D(*PLAIN)
    for _ in range(2):
        double = SQLDatabaseDouble()
        monkeypatch.setattr(orvantide, "SQLDatabase", double)
        connector.getdbinstance()
        assert double.uris == [PLAIN_URI]


def test_sql_database_from_the_builtins(monkeypatch):
    import builtins
    double = SQLDatabaseDouble()
    monkeypatch.delattr(orvantide, "SQLDatabase")
    monkeypatch.setattr(builtins, "SQLDatabase", double, raising=False)
    assert D(*PLAIN).getdbinstance() is not None
    assert double.uris == [PLAIN_URI]


def test_from_uri_is_read_before_the_uri_is_built(monkeypatch):
    events = []

    class Watched:
        def __getattribute__(self, name):
            events.append(name)
            return lambda uri: events.append("call")

    class Connector(D):
        def __getattribute__(self, name):
            if name in CREDENTIALS:
                events.append(name)
            return object.__getattribute__(self, name)

    connector = Connector(*PLAIN)
    monkeypatch.setattr(orvantide, "SQLDatabase", Watched())
    events.clear()  # what monkeypatch itself looked at
    connector.connect()
    assert events == [*CREDENTIALS, "from_uri", *CREDENTIALS, "call"]


# -- the credentials check --------------------------------------------------

@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_missing_credentials_are_reported(monkeypatch, method):
    monkeypatch.delattr(orvantide, "SQLDatabase")  # never resolved
    connector = Probe()
    result = getattr(connector, method)()
    assert result is connector.connection_status
    assert result == {"connected": False, "message": MISSING}
    assert connector.db is None
    assert connector.reads == ["db_user"]


@pytest.mark.parametrize(
    "values, reads",
    [
        (("u", "p", "h", None), list(CREDENTIALS)),
        (("u", None, "h", "n"), ["db_user", "db_password"]),
        ((EqualsNone(), "p", "h", "n"), ["db_user"]),
        (("u", "p", EqualsNone(), "n"), ["db_user", "db_password", "db_host"]),
    ],
    ids=["name-none", "password-none", "user-equals-none", "host-equals-none"],
)
def test_check_stops_at_the_first_missing(sql_database, values, reads):
    connector = Probe(*values)
    assert connector.connect() == {"connected": False, "message": MISSING}
    assert connector.reads == reads
    assert sql_database.calls == []


def test_none_is_the_left_operand():
    seen = []

    class Reflected:
        def __eq__(self, other):
            seen.append(other)
            return NotImplemented

        __hash__ = object.__hash__

    D(Reflected(), Reflected(), Reflected(), None).connect()
    assert seen == [None, None, None]


@pytest.mark.parametrize("values", [("", "", "", ""), (0, False, 0.0, b"")], ids=["empty", "falsy"])
def test_false_values_are_present(sql_database, values):
    assert D(*values).connect()["message"] == "Connection successful"


def test_present_credential_with_a_deleted_attribute_is_not_read():
    connector = D(None, "p", "h", "n")
    del connector.db_password
    assert connector.connect()["message"] == MISSING


@pytest.mark.parametrize(
    "method, line", [("connect", LINE.connect_check), ("getdbinstance", LINE.getdbinstance_check)]
)
@pytest.mark.parametrize(
    "break_it, error",
    [
        (lambda c: delattr(c, "db_host"), AttributeError),
        (lambda c: setattr(c, "db_user", ComparisonRaises()), ZeroDivisionError),
        (lambda c: setattr(c, "db_name", FalseResult()), ZeroDivisionError),
    ],
    ids=["deleted", "eq-raises", "truth-raises"],
)
def test_check_failures_escape(sql_database, method, line, break_it, error):
    connector = D(*PLAIN)
    break_it(connector)
    with pytest.raises(error) as info:
        getattr(connector, method)()
    assert module_entries(info.value) == [(f"orvantide.DatabaseConnector.{method}", line)]
    assert sql_database.calls == []
    assert connector.connection_status == {"connected": False, "message": None}


# -- the database URI -----------------------------------------------------

URIS = [
    # id, credentials, URI
    ("plain", PLAIN, PLAIN_URI),
    ("empty", ("", "", "", ""), "mysql+pymysql://:@/"),
    ("numbers", ("u", "p", 3306, 1.5), "mysql+pymysql://u:p@3306/1.5"),
    ("format", (Text("u"), Text("p@"), Text("h"), Text("n")), "mysql+pymysql://u:p%40@h/n"),
    ("reserved-characters", ("us@r", "p@ss:w/rd#1?%", "h:3306", "d?x"),
     "mysql+pymysql://us%40r:p%40ss%3Aw%2Frd%231%3F%25@h:3306/d%3Fx"),
    ("unreserved-kept", ("A-z.0_~", "Zz9-._~", "h", "n"), "mysql+pymysql://A-z.0_~:Zz9-._~@h/n"),
    ("space-and-plus", ("a b", "c+d", "h", "n"), "mysql+pymysql://a%20b:c%2Bd@h/n"),
    ("utf-8", ("ü", "pässwörd€", "h", "n"), "mysql+pymysql://%C3%BC:p%C3%A4ssw%C3%B6rd%E2%82%AC@h/n"),
    ("host-port-ipv6", ("u", "p", "[::1]:3307", "n"), "mysql+pymysql://u:p@[::1]:3307/n"),
    ("host-redirect", ("u", "p", "h/other?local_infile=1", "n"),
     "mysql+pymysql://u:p@h%2Fother%3Flocal_infile=1/n"),
    ("name-options", ("u", "p", "h", "n?local_infile=1"), "mysql+pymysql://u:p@h/n%3Flocal_infile=1"),
    ("name-keeps-the-rest", ("u", "p", "h", "a/b#c@d:é"), "mysql+pymysql://u:p@h/a/b#c@d:é"),
    ("host-keeps-the-rest", ("u", "p", "a@b#c:1é", "n"), "mysql+pymysql://u:p@a@b#c:1é/n"),
]


@pytest.mark.parametrize(
    "credentials, uri", [case[1:] for case in URIS], ids=[case[0] for case in URIS]
)
def test_uri(sql_database, credentials, uri):
    D(*credentials).connect()
    D(*credentials).getdbinstance()
    assert sql_database.uris == [uri, uri]


@pytest.mark.real_dependencies
@pytest.mark.parametrize(
    "user, password",
    [
        ("us@r", "p@ss:w/rd#1?%"),
        ("a b", " lead and trail "),
        ("ü", "€ % %25 + ="),
        ("x", "@@//::??##"),
    ],
)
def test_sqlalchemy_reads_the_credentials_back(sql_database, user, password):
    D(user, password, "db.example:3307", "shop").connect()
    url = sqlalchemy.engine.make_url(sql_database.uris[0])
    assert (
        url.drivername,
        url.username,
        url.password,
        url.host,
        url.port,
        url.database,
        dict(url.query),
    ) == ("mysql+pymysql", user, password, "db.example", 3307, "shop", {})


@pytest.mark.real_dependencies
def test_injected_options_do_not_reach_the_driver(sql_database):
    D("u", "p", "h", "shop?local_infile=1").connect()
    D("u", "p", "h?local_infile=1", "shop").connect()
    for uri in sql_database.uris:
        assert dict(sqlalchemy.engine.make_url(uri).query) == {}


def test_uri_text_is_taken_once_per_credential(sql_database):
    formats = []

    class Counted:
        def __format__(self, spec):
            formats.append(spec)
            return "x"

    D(Counted(), Counted(), Counted(), Counted()).connect()
    assert formats == ["", "", "", ""]


def test_a_credential_formatted_as_a_str_subclass_runs_none_of_its_code(sql_database):
    class Loud(str):
        def __repr__(self):
            raise ZeroDivisionError

        __str__ = __format__ = __getitem__ = __iter__ = __repr__

    sql_database.outcomes = [ValueError("refused"), object()]
    connector = D(Text(Loud("u")), Text(Loud("pass'word")), "h", "shop")
    assert connector.connect() == {"connected": False, "message": "refused"}
    assert connector.connect() == {"connected": True, "message": "Connection successful"}
    assert [type(uri) for (uri,), _ in sql_database.calls] == [str, str]
    assert sql_database.calls[0][0] == ("mysql+pymysql://u:pass%27word@h/shop",)


# -- failures while opening -------------------------------------------------

@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("text", ["cannot open", ""])
def test_failure_becomes_the_message(sql_database, method, text):
    sql_database.outcomes = [ValueError(text)]
    connector = D(*PLAIN)
    result = getattr(connector, method)()
    assert connector.connection_status == {"connected": False, "message": text}
    assert connector.db is None
    assert result is (connector.connection_status if method == "connect" else None)


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_failure_after_success_keeps_the_earlier_database(sql_database, method):
    connector = D(*PLAIN)
    connector.connect()
    opened = connector.db
    sql_database.outcomes = [OSError("gone")]
    result = getattr(connector, method)()
    assert connector.db is opened
    assert connector.connection_status == {"connected": True, "message": "gone"}
    assert result is (connector.connection_status if method == "connect" else opened)


def test_success_after_failure_keeps_the_message_in_getdbinstance(sql_database):
    sql_database.outcomes = [ValueError("first")]
    connector = D(*PLAIN)
    connector.getdbinstance()
    assert connector.getdbinstance() is connector.db is not None
    assert connector.connection_status == {"connected": False, "message": "first"}


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_sql_database_deleted(monkeypatch, method):
    monkeypatch.delattr(orvantide, "SQLDatabase")
    connector = Probe(*PLAIN)
    result = getattr(connector, method)()
    assert connector.connection_status["message"] == "name 'SQLDatabase' is not defined"
    assert connector.reads == list(CREDENTIALS)
    assert result is (connector.connection_status if method == "connect" else None)


@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_from_uri_missing(monkeypatch, method):
    monkeypatch.setattr(orvantide, "SQLDatabase", object())
    connector = Probe(*PLAIN)
    getattr(connector, method)()
    assert connector.connection_status["message"] == "'object' object has no attribute 'from_uri'"
    assert connector.reads == list(CREDENTIALS)


class Record(dict):
    """A record whose item assignment fails for one (key, value)."""

    def __init__(self, key, value, error):
        super().__init__(connected=False, message=None)
        self.failing = (key, value, error)

    def __setitem__(self, key, value):
        failing_key, failing_value, error = self.failing
        if key == failing_key and value == failing_value:
            raise error
        super().__setitem__(key, value)


@pytest.mark.parametrize(
    "key, value, expected",
    [
        ("connected", True, {"connected": False, "message": "refused"}),
        ("message", "Connection successful", {"connected": True, "message": "refused"}),
    ],
)
def test_connect_failure_while_marking_the_record(sql_database, key, value, expected):
    connector = D(*PLAIN)
    connector.connection_status = Record(key, value, ValueError("refused"))
    assert connector.connect() is connector.connection_status
    assert dict(connector.connection_status) == expected
    assert connector.db is not None


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "key, value, line",
    [("connected", True, LINE.connect_mark_connected),
     ("message", "Connection successful", LINE.connect_mark_successful)],
)
def test_connect_interrupt_while_marking_the_record(sql_database, error, key, value, line):
    connector = D(*PLAIN)
    connector.connection_status = Record(key, value, error())
    with pytest.raises(error) as info:
        connector.connect()
    assert module_entries(info.value) == [(CONNECT, line)]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit])
@pytest.mark.parametrize("method, line", [("connect", LINE.connect_open),
                                          ("getdbinstance", LINE.getdbinstance_open)])
def test_interrupts_escape_from_uri(sql_database, error, method, line):
    sql_database.outcomes = [error()]
    connector = D(*PLAIN)
    with pytest.raises(error) as info:
        getattr(connector, method)()
    assert module_entries(info.value) == [(f"orvantide.DatabaseConnector.{method}", line)]
    assert connector.connection_status == {"connected": False, "message": None}
    assert connector.db is None
    assert sys.exception() is None


# -- failures in the handler ------------------------------------------------

@pytest.mark.parametrize("method, line", [("connect", LINE.connect_store_message),
                                          ("getdbinstance", LINE.getdbinstance_store_message)])
def test_handler_failure_carries_the_caught_exception(sql_database, method, line):
    caught = ValueError("cannot open")
    sql_database.outcomes = [caught]
    connector = D(*PLAIN)
    del connector.connection_status
    with pytest.raises(AttributeError) as info:
        getattr(connector, method)()
    assert module_entries(info.value) == [(f"orvantide.DatabaseConnector.{method}", line)]
    assert info.value.__context__ is caught
    assert connector.db is None
    assert sys.exception() is None


def test_connect_with_the_record_deleted(sql_database):
    connector = D(*PLAIN)
    del connector.connection_status
    with pytest.raises(AttributeError) as info:
        connector.connect()
    assert module_entries(info.value) == [(CONNECT, LINE.connect_store_message)]
    first = info.value.__context__
    assert isinstance(first, AttributeError) and "connection_status" in str(first)
    assert sql_database.uris == [PLAIN_URI]
    assert connector.db is not None


@pytest.mark.parametrize("error", [LookupError, KeyboardInterrupt])
@pytest.mark.parametrize("method, line", [("connect", LINE.connect_store_message),
                                          ("getdbinstance", LINE.getdbinstance_store_message)])
def test_string_form_failing(sql_database, method, line, error):
    caught = UnprintableError(error)
    sql_database.outcomes = [caught]
    with pytest.raises(error) as info:
        getattr(D(*PLAIN), method)()
    assert module_entries(info.value) == [(f"orvantide.DatabaseConnector.{method}", line)]
    assert info.value.__context__ is caught


@pytest.mark.parametrize(
    "method, missing_lines, return_line",
    [("connect", (LINE.connect_missing_message, LINE.connect_missing_return), LINE.connect_return),
     ("getdbinstance", (LINE.getdbinstance_missing_message, LINE.getdbinstance_missing_return),
      LINE.getdbinstance_return)],
)
def test_record_and_result_reads_failing(sql_database, method, missing_lines, return_line):
    class Vanishing(D):
        """connection_status and db readable `budget` times, then gone."""

        budget = {}

        def __getattribute__(self, name):
            budget = type(self).budget
            if name in budget:
                budget[name] -= 1
                if budget[name] < 0:
                    raise AttributeError(name)
            return object.__getattribute__(self, name)

    def call(connector):
        with pytest.raises(AttributeError) as info:
            getattr(connector, method)()
        return module_entries(info.value)

    Vanishing.budget = {"connection_status": 0}
    assert call(Vanishing()) == [(f"orvantide.DatabaseConnector.{method}", missing_lines[0])]
    Vanishing.budget = {"connection_status": 1}
    assert call(Vanishing()) == [(f"orvantide.DatabaseConnector.{method}", missing_lines[1])]
    reads_before_return = {"connect": 2, "getdbinstance": 0}[method]
    Vanishing.budget = {"connection_status": reads_before_return, "db": 0}
    assert call(Vanishing(*PLAIN)) == [(f"orvantide.DatabaseConnector.{method}", return_line)]


# -- the caller's handled exception ---------------------------------------

@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
@pytest.mark.parametrize("outcomes", [[], [ValueError("x")]], ids=["opened", "failed"])
def test_handled_exception_is_the_callers(sql_database, method, outcomes):
    connector = D(*PLAIN)
    outer = RuntimeError("outer")
    try:
        raise outer
    except RuntimeError:
        sql_database.outcomes = list(outcomes)
        getattr(connector, method)()
        assert sys.exception() is outer
    sql_database.outcomes = list(outcomes)
    getattr(connector, method)()
    assert sys.exception() is None


# -- the password is never shown --------------------------------------------

SECRET_URI = "mysql+pymysql://us%40r:s3cr%23t@h:3306/n"
MASKED_URI = "mysql+pymysql://us%40r:***@h:3306/n"


@pytest.mark.parametrize(
    "password, text, message",
    [
        ("s3cr#t", f"cannot open {SECRET_URI}", f"cannot open {MASKED_URI}"),
        (
            "s3cr#t",
            f"{SECRET_URI} and again {SECRET_URI}.",
            f"{MASKED_URI} and again {MASKED_URI}.",
        ),
        ("s3cr#t", "Access denied", "Access denied"),
        ("", "open mysql+pymysql://us%40r:@h:3306/n", "open mysql+pymysql://us%40r:@h:3306/n"),
        # SQLAlchemy's own text for a URI it cannot read quotes it whole.
        (
            "s3cr#t",
            f"Could not parse SQLAlchemy URL from string '{SECRET_URI}'",
            f"Could not parse SQLAlchemy URL from string '{MASKED_URI}'",
        ),
        pytest.param(
            "s3cr#t", "sent s3cr%23t alone", "sent *** alone", marks=pytest.mark.differs("masking")
        ),
    ],
    ids=["once", "every-occurrence", "not-shown", "no-password", "unparsed", "escaped-alone"],
)
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_password_is_masked_in_the_message(sql_database, method, password, text, message):
    sql_database.outcomes = [ValueError(text)]
    connector = D("us@r", password, "h:3306", "n")
    getattr(connector, method)()
    assert connector.connection_status["message"] == message


@pytest.mark.real_dependencies
@pytest.mark.differs("masking")
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_unencodable_password_is_not_shown(method):
    # PyMySQL sends passwords as Latin-1; its encoding error would name the
    # password's character and position. Real SQLAlchemy and PyMySQL: the
    # encoding fails before any connection is tried.
    password = "pässwörd\U0001f600x"
    connector = D("u", password, "127.0.0.1:1", "n")
    getattr(connector, method)()
    message = connector.connection_status["message"]
    assert message == "'latin-1' codec can't encode the password: ordinal not in range(256)"
    assert "\U0001f600" not in message and "position" not in message and "ö" not in message


@pytest.mark.parametrize("failing, kept", [
    ("other text", True),   # another text that fails to encode is the error's own
    pytest.param("x pass\u20acword y", False, marks=pytest.mark.differs("masking")),
])
def test_encoding_errors_are_hidden_only_over_the_password(sql_database, failing, kept):
    error = UnicodeEncodeError("latin-1", failing, 2, 3, "ordinal not in range(256)")
    sql_database.outcomes = [error]
    connector = D("u", "pass\u20acword", "h", "n")
    connector.connect()
    expected = str(error) if kept else (
        "'latin-1' codec can't encode the password: ordinal not in range(256)")
    assert connector.connection_status["message"] == expected


def test_failure_before_the_uri_is_built_is_kept_as_is(monkeypatch):
    monkeypatch.delattr(orvantide, "SQLDatabase")
    connector = D("u", "p", "h", "n")
    connector.connect()
    assert connector.connection_status["message"] == "name 'SQLDatabase' is not defined"


HOST_PASSWORD = "choose-a-password"


@pytest.mark.real_dependencies
@pytest.mark.parametrize("password, host", [
    # A whole URI given as the host: its password is not the connector's.
    ("other-password", f"mysql+pymysql://reader:{HOST_PASSWORD}@127.0.0.1:3306/shop"),
    # The connector's password given as the host's port.
    pytest.param(HOST_PASSWORD, f"127.0.0.1:{HOST_PASSWORD}", marks=pytest.mark.differs("masking")),
], ids=["uri-as-host", "password-as-port"])
@pytest.mark.parametrize("method", ["connect", "getdbinstance"])
def test_a_password_in_the_host_is_not_shown(method, password, host):
    # Real SQLAlchemy: the port it cannot read is quoted in its error.
    connector = D("reader", password, host, "shop")
    getattr(connector, method)()
    message = connector.connection_status["message"]
    assert message.startswith("invalid literal for int() with base 10: ")
    assert HOST_PASSWORD not in message and "***" in message


@pytest.mark.real_dependencies
def test_masked_uri_is_what_sqlalchemy_shows(sql_database):
    D("us@r", "s3cr#t", "h:3306", "n").connect()
    shown = sqlalchemy.engine.make_url(sql_database.uris[0]).render_as_string(hide_password=True)
    assert shown == MASKED_URI


# -- references ---------------------------------------------------------------

def test_every_outcome_leaves_memory_and_counts_flat(monkeypatch):
    opened = object()
    text = "mysql+pymysql://u:p@h/n is down"

    class Down(ValueError):
        def __init__(self):
            super().__init__(text)

    database = SQLDatabaseDouble(record=False)
    monkeypatch.setattr(orvantide, "SQLDatabase", database)
    credentials = tuple(f"{name}-value@/?" for name in CREDENTIALS)
    ready = D(*credentials)
    missing = D()
    broken = D(*credentials)
    del broken.connection_status

    def run_all(times):
        for _ in range(times):
            for outcome in (opened, Down):
                database.outcome = outcome
                ready.connect()
                ready.getdbinstance()
            missing.connect()
            missing.getdbinstance()
            try:
                broken.connect()
            except AttributeError:
                pass

    run_all(100)
    with flat_memory(watched=(*credentials, opened, text)):
        run_all(20_000)
