"""Which LangChain the suite runs over: the installed line, or the stand-in
LangChain (tests/fakes) with ORVANTIDE_STANDIN set, which importing this
module puts in place; and where the listing's old langchain.* paths are
found on the installed line."""
import importlib
import importlib.util
import os
from pathlib import Path


FAKES = Path(__file__).parent / "fakes"

# With ORVANTIDE_STANDIN set, the suite runs over the stand-in LangChain, and
# bare sqlalchemy and pymysql modules where the real ones are missing: for the
# interpreters and platforms the real LangChain does not run on.
STANDIN = bool(os.environ.get("ORVANTIDE_STANDIN"))
STANDIN_PRELUDE = f"""
import importlib.util, sys, types
sys.path.insert(0, {str(FAKES)!r})
for _name in ("sqlalchemy", "pymysql"):
    if _name not in sys.modules and importlib.util.find_spec(_name) is None:
        sys.modules[_name] = types.ModuleType(_name)
if not hasattr(sys.modules.get("sqlalchemy"), "create_engine"):
    import sqlalchemy
    sqlalchemy.create_engine = object()
"""


def install_standins():
    """Puts the stand-ins in place in this interpreter."""
    exec(STANDIN_PRELUDE, {})


if STANDIN:
    install_standins()

# The LangChain line the suite runs over, judged as a user would: the 1.x
# line is the one with langchain_classic, where LangChain's old langchain.*
# paths live on.
LANGCHAIN_1 = importlib.util.find_spec("langchain_classic") is not None
# On the 1.x line the old langchain.chat_models is gone; ChatOpenAI comes
# from langchain_openai.
CHAT_MODELS = "langchain_openai" if LANGCHAIN_1 else "langchain.chat_models"


def langchain_path(path, current_line=None):
    """Where the old LangChain path `path` ("langchain.agents") is found on
    the installed line, or on the 1.x line if `current_line` says so."""
    if current_line is None:
        current_line = LANGCHAIN_1
    if not current_line or not (path == "langchain" or path.startswith("langchain.")):
        return path
    return "langchain_openai" if path == "langchain.chat_models" else path.replace(
        "langchain", "langchain_classic", 1)


def langchain_module(path):
    """The module the old LangChain path `path` names on the installed line."""
    return importlib.import_module(langchain_path(path))
