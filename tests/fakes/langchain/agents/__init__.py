import os
import warnings

FAULT = os.environ.get("FAKE_LANGCHAIN_FAULT", "")

if FAULT == "warns":
    # As LangChain's shims do: warnings aimed at whoever imports this.
    warnings.warn("an old path", DeprecationWarning, stacklevel=2)
    warnings.warn("a pending change", PendingDeprecationWarning, stacklevel=2)
    warnings.warn("worth knowing", UserWarning, stacklevel=2)


class AgentExecutor:
    pass


def star_exported():
    return "star"


_private = "not exported"

if FAULT != "no-create-sql-agent":

    def create_sql_agent(**kwargs):
        return ("agent", kwargs)


if FAULT != "no-all":
    __all__ = ["AgentExecutor", "star_exported"]
    if FAULT == "all-names-missing":
        __all__.append("missing_name")
