"""DatabaseConnector's constructor: the six attributes it records and the
connection-status record."""
import pytest

import orvantide
from entries import module_entries
from listed import CONNECTOR_INIT, LINE

D = orvantide.DatabaseConnector
CREDENTIALS = ("db_user", "db_password", "db_host", "db_name")


def state(connector):
    return {name: getattr(connector, name) for name in (*CREDENTIALS, "db", "connection_status")}


def test_new_connector_records_only(capsys):
    connector = D()
    assert state(connector) == {
        "db_user": None, "db_password": None, "db_host": None, "db_name": None,
        "db": None, "connection_status": {"connected": False, "message": None},
    }
    assert list(connector.connection_status) == ["connected", "message"]
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("u", "p", "h", "n"), {}),
        ((), {"db_user": "u", "db_password": "p", "db_host": "h", "db_name": "n"}),
        ((), {"db_name": "n", "db_host": "h", "db_password": "p", "db_user": "u"}),
        (("u", "p"), {"db_name": "n", "db_host": "h"}),
    ],
    ids=["positional", "keyword", "keyword-reversed", "mixed"],
)
def test_credentials_by_position_or_keyword(args, kwargs):
    connector = D(*args, **kwargs)
    assert [getattr(connector, name) for name in CREDENTIALS] == ["u", "p", "h", "n"]


def test_credentials_are_the_objects_passed():
    values = ("", 0, 3.5, object())
    connector = D(*values)
    assert all(
        getattr(connector, name) is value for name, value in zip(CREDENTIALS, values, strict=False)
    )


def test_records_are_new_for_each_construction():
    first, second = D(), D()
    assert first.connection_status is not second.connection_status
    first.connection_status["message"] = "changed"
    assert second.connection_status["message"] is None

    old = first.connection_status
    first.__init__("again")
    assert first.connection_status is not old
    assert old == {"connected": False, "message": "changed"}
    assert first.connection_status == {"connected": False, "message": None}
    assert first.db_user == "again"


def test_attributes_are_assigned_in_order_through_setattr():
    seen = []

    class Watched(D):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    Watched()
    assert seen == [*CREDENTIALS, "db", "connection_status"]


@pytest.mark.parametrize(
    "rejected, line", list(LINE.connector_stores.items()),
)
def test_failed_assignment_escapes_with_its_line(rejected, line):
    class Rejecting(D):
        def __setattr__(self, name, value):
            if name == rejected:
                raise AttributeError(f"no {name}")
            super().__setattr__(name, value)

    instance = Rejecting.__new__(Rejecting)
    with pytest.raises(AttributeError) as caught:
        instance.__init__("u", "p", "h", "n")
    assert str(caught.value) == f"no {rejected}"
    assert module_entries(caught.value) == [(CONNECTOR_INIT, line)]
    order = [*CREDENTIALS, "db", "connection_status"]
    assert list(vars(instance)) == order[: order.index(rejected)]
