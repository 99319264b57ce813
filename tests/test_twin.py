"""The twin the behaviour tests hold the module to (tests/twin.py): every
difference it declares is shown by a test, which must then fail over the
twin (conftest.py)."""
import re

import twin
from listed import ROOT


def test_every_declared_difference_is_shown_by_a_test():
    shown = set()
    for path in (ROOT / "tests").glob("test_*.py"):
        for marker in re.findall(r"differs\(([^)]*)\)", path.read_text()):
            shown.update(re.findall(r'"([\w-]+)"', marker))
    assert shown == set(twin.DIFFERENCES)
