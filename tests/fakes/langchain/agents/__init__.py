import os
import warnings

FAULT = os.environ.get("FAKE_LANGCHAIN_FAULT", "")

if FAULT == "needs-dependencies":
    # As LangChain imports modules of the standard library and its
    # dependencies: a program's own file named like one shadows it.
    import linecache  # noqa: F401
    from requests import Session  # noqa: F401

if FAULT == "warns":
    # As LangChain's packages do when they are imported (langchain-community's
    # notice of its sunset): deprecations raised in a module of LangChain's,
    # and a warning of another kind.
    warnings.warn("an old path", DeprecationWarning, stacklevel=1)
    warnings.warn("a pending change", PendingDeprecationWarning, stacklevel=1)
    warnings.warn("worth knowing", UserWarning, stacklevel=1)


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
