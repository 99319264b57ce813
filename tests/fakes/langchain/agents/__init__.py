import os
import warnings

FAULT = os.environ.get("FAKE_LANGCHAIN_FAULT", "")

if FAULT == "needs-dependencies":
    # As LangChain imports modules of the standard library and its
    # dependencies: a program's own file named like one shadows it.
    import linecache  # noqa: F401
    from requests import Session  # noqa: F401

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
    if FAULT == "all-lists-private":
        __all__.append("_private")
