# The 1.x line keeps LangChain's old paths under this name: its submodules
# are the very stand-ins of langchain/, loaded under langchain_classic.*.
from pathlib import Path

__path__ = [str(Path(__file__).parents[1] / "langchain")]
