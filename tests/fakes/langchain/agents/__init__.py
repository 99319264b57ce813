import os

FAULT = os.environ.get("FAKE_LANGCHAIN_FAULT", "")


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
