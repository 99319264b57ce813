"""The README's table of tools: what mock, the profilers, Sphinx and pdb do
with the methods, and what works in their place."""
import cProfile
import importlib.util
import pstats
import sys
import types
from unittest import mock

import pytest

import orvantide

D = orvantide.DatabaseConnector


def test_autospec_of_an_instance_checks_the_arguments():
    spec = mock.create_autospec(D("u", "p", "h", "n"))
    spec.connect()
    with pytest.raises(TypeError):
        spec.connect("one too many")


def test_autospec_of_the_class_accepts_any_arguments():
    mock.create_autospec(D).connect(1, 2, 3)


def test_patching_with_a_def_as_the_spec_records_self():
    def connect(self):
        pass

    with mock.patch.object(D, "connect", autospec=True) as patched:
        D("u", "p", "h", "n").connect()
    assert patched.call_args == mock.call()
    with mock.patch.object(D, "connect", autospec=connect) as patched:
        connector = D("u", "p", "h", "n")
        connector.connect()
    assert patched.call_args == mock.call(connector)


def test_profilers_see_what_the_methods_call(monkeypatch):
    def from_uri(uri):
        return "db"

    monkeypatch.setattr(orvantide, "SQLDatabase", types.SimpleNamespace(from_uri=from_uri))
    connector = D("u", "p", "h", "n")
    profiler = cProfile.Profile()
    profiler.runcall(connector.connect)
    names = {function for _, _, function in pstats.Stats(profiler).stats}
    assert "from_uri" in names and "connect" not in names


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
def test_sys_monitoring_sees_the_methods():
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    called = []
    monitoring.use_tool_id(tool, "test")
    try:
        monitoring.register_callback(tool, monitoring.events.CALL,
                                     lambda code, offset, function, arg0: called.append(function))
        monitoring.set_events(tool, monitoring.events.CALL)
        D("u", "p", "h", None).connect()
        monitoring.set_events(tool, 0)
    finally:
        monitoring.free_tool_id(tool)
    assert D.connect in called


@pytest.mark.skipif(importlib.util.find_spec("sphinx") is None, reason="needs Sphinx")
@pytest.mark.parametrize("directive, shown", [
    (".. autoclass:: orvantide.DatabaseConnector\n   :members:\n   :undoc-members:",
     ["   connect\n", "   getdbinstance\n"]),
    (".. automethod:: orvantide.DatabaseConnector.connect", ["DatabaseConnector.connect()\n"]),
], ids=["members-as-attributes", "automethod"])
def test_sphinx_autodoc(tmp_path, directive, shown):
    (tmp_path / "conf.py").write_text('extensions = ["sphinx.ext.autodoc"]\n')
    (tmp_path / "index.rst").write_text(f"Title\n=====\n\n{directive}\n")
    # In this process, as sphinx-build's own entry point runs it: a fresh
    # interpreter would only import LangChain once more.
    from sphinx.cmd.build import build_main
    assert build_main(["-q", "-W", "-b", "text", str(tmp_path), str(tmp_path / "out")]) == 0
    text = (tmp_path / "out" / "index.txt").read_text()
    assert all(line in text for line in shown), text
