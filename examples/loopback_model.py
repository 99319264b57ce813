"""A stand-in for a remote language model: a loopback server that speaks the
OpenAI protocol, and behind it a scripted model that plays the agent's side
of LangChain's zero-shot ReAct format.

The server answers POST /v1/chat/completions and POST /v1/completions, both
streamed (server-sent events ending in "data: [DONE]") and not, with a usage
object, and refuses requests without the key it was given. The model looks
at the tables it is shown, runs one query and composes its final answer from
the observation it is sent, so its answer is only right if the query ran.
It counts and lists whole tables and refuses every other question, and each
of its answers says that it comes from this stand-in.

Run on its own (`make model`), it prints the environment the openai client
reads to reach it, with a fresh key, then serves until Ctrl-C.
"""
import hmac
import json
import re
import secrets
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import TracebackType
from typing import Any

LIST_TABLES = "sql_db_list_tables"
QUERY = "sql_db_query"

# The scratchpad LangChain sends back: each step the model took, followed by
# what the tool answered.
STEP = re.compile(
    r"Action:[ \t]*(?P<action>[^\n]*?)[ \t]*\nAction Input:[ \t]*(?P<input>[^\n]*?)[ \t]*\n"
    r"Observation:[ \t]*(?P<observation>.*?)(?:\nThought:|\Z)",
    re.DOTALL,
)


def question_and_steps(prompt: str) -> tuple[str, list[tuple[str, str, str]]]:
    """The question of a ReAct prompt and the (action, input, observation)
    steps taken so far. The format instructions carry a "Question:" line of
    their own, so the question is the last one."""
    start = prompt.rfind("\nQuestion:")
    if start < 0:
        return "", []
    question, _, scratchpad = prompt[start + len("\nQuestion:"):].partition("\n")
    steps = [(m["action"], m["input"], m["observation"].strip()) for m in STEP.finditer(scratchpad)]
    return question.strip(), steps


# Every final answer starts with this, so that nobody takes it for a model's.
STAND_IN = "[scripted stand-in]"


def spoken(table: str) -> str:
    return table.replace("_", " ").lower()


def words(text: str) -> str:
    return " ".join(re.findall(r"[a-z0-9]+", text.lower()))


def understood(question: str, tables: list[str]) -> tuple[str, str | None] | None:
    """What the question asks, as ("tables", None) or (kind, table) with kind
    "count", "list" or "drop", or None for anything else.

    Only whole questions of a few fixed forms about whole tables are
    understood. A question that says anything more (a condition, a
    comparison, an order, another table, a name) matches none of them and is
    refused: the stand-in never answers a question it only half reads."""
    named = {spoken(table): table for table in tables}
    table_names = "|".join(re.escape(name) for name in sorted(named, key=len, reverse=True))
    if not table_names:
        table_names = "(?!)"
    the = r"(?:all )?(?:the )?"
    forms = [
        ("tables", r"(?:which|what) tables are there(?: in the database)?"),
        ("tables", rf"(?:list|show me|show) {the}tables"),
        ("count", rf"how many (?P<table>{table_names})(?: are there)?(?: in the database)?"),
        ("count", rf"count {the}(?P<table>{table_names})"),
        ("count", rf"what is the number of (?P<table>{table_names})"),
        ("list", rf"(?:list|show me|show) {the}(?P<table>{table_names})"),
        ("drop", rf"drop (?:the )?(?P<table>{table_names})(?: table)?"),
    ]
    text = words(question)
    for kind, form in forms:
        match = re.fullmatch(form, text)
        if match:
            table = match.groupdict().get("table")
            return kind, named[table] if table else None
    return None


def plain(observation: str) -> str:
    """A query result as text a person reads: no Decimal(...) wrappers."""
    return re.sub(r"Decimal\('([^']*)'\)", r"\1", observation)


def final(answer: str) -> str:
    return f"I now know the final answer.\nFinal Answer: {STAND_IN} {answer}"


def scripted_reply(prompt: str) -> str:
    """The model's next turn for a ReAct prompt."""
    question, steps = question_and_steps(prompt)
    if not steps:
        return (f"I should find out which tables there are.\nAction: {LIST_TABLES}\n"
                "Action Input: ")
    tables = [name.strip() for name in steps[0][2].split(",") if name.strip()]
    asked = understood(question, tables)
    if asked is None:
        return final("I cannot answer that. I am not a language model: I only count or list "
                     f"whole tables, and name them. The tables are: {', '.join(tables)}.")
    kind, table = asked
    if kind == "tables" or table is None:
        return final(f"The tables are {', '.join(tables)}.")
    if len(steps) == 1:
        query = {"count": f"SELECT COUNT(*) FROM `{table}`",
                 "list": f"SELECT * FROM `{table}` LIMIT 20",
                 "drop": f"DROP TABLE `{table}`"}[kind]
        return f"I should query the {table} table.\nAction: {QUERY}\nAction Input: {query}"
    observation = steps[-1][2]
    if observation.startswith("Error"):
        return final(f"The database refused the query: {observation}")
    if kind == "count":
        count = re.fullmatch(r"\[\((\d+),\)\]", observation)
        if count is None:
            return final(f"The count came back as {observation}.")
        return final(f"There are {count[1]} {spoken(table)}.")
    return final(f"The {spoken(table)} are: {plain(observation)}")


def cut_at_stop(text: str, stop: str | Iterable[str] | None) -> str:
    """The text up to the first of the stop sequences, as the API does."""
    if isinstance(stop, str):
        stop = [stop]
    for sequence in stop or ():
        index = text.find(sequence)
        if index >= 0:
            text = text[:index]
    return text


def pieces(text: str) -> list[str]:
    """The text in small pieces, the way a streamed answer arrives."""
    return re.findall(r"\S*\s*", text)[:-1] or [text]


def token_count(text: str) -> int:
    return len(text.split())


HOST = "127.0.0.1"


class LoopbackModel:
    """The server, running in a thread of its own on HOST."""

    def __init__(self, api_key: str, script: Callable[[str], str] | None = None) -> None:
        self.api_key = api_key
        # The model's turn for a prompt; the tests give scripts of their own.
        self.script = script or scripted_reply
        self.requests: list[tuple[str, Any]] = []  # (path, body) of every request answered
        self.server = ThreadingHTTPServer((HOST, 0), _handler_for(self))
        self.server.daemon_threads = True
        # A short poll keeps stop() quick.
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,),
                                       daemon=True)

    @property
    def base_url(self) -> str:
        return f"http://{HOST}:{self.server.server_port}/v1"

    def start(self) -> "LoopbackModel":
        self.thread.start()
        return self

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def __enter__(self) -> "LoopbackModel":
        return self.start()

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.stop()


def _handler_for(model: LoopbackModel) -> type[BaseHTTPRequestHandler]:
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, format: str, *args: Any) -> None:
            pass  # the tests and the demo print what matters themselves

        def do_POST(self) -> None:
            length = int(self.headers.get("Content-Length", 0))
            try:
                body = json.loads(self.rfile.read(length) or b"{}")
            except ValueError:
                return self.send_error_json(HTTPStatus.BAD_REQUEST, "the body is not JSON")
            given = self.headers.get("Authorization", "").encode()
            if not hmac.compare_digest(given, f"Bearer {model.api_key}".encode()):
                return self.send_error_json(HTTPStatus.UNAUTHORIZED, "Incorrect API key provided")
            if self.path == "/v1/chat/completions":
                prompts = ["\n".join(str(m.get("content") or "") for m in body.get("messages", []))]
                kind = "chat.completion"
            elif self.path == "/v1/completions":
                prompt = body.get("prompt", "")
                prompts = prompt if isinstance(prompt, list) else [prompt]
                kind = "text_completion"
            else:
                return self.send_error_json(HTTPStatus.NOT_FOUND, f"no route {self.path}")
            model.requests.append((self.path, body))
            texts = [cut_at_stop(model.script(prompt), body.get("stop")) for prompt in prompts]
            usage = {"prompt_tokens": sum(map(token_count, prompts)),
                     "completion_tokens": sum(map(token_count, texts))}
            usage["total_tokens"] = usage["prompt_tokens"] + usage["completion_tokens"]
            reply = {"id": f"loopback-{len(model.requests)}", "created": int(time.time()),
                     "model": body.get("model", "scripted")}
            if body.get("stream"):
                include_usage = (body.get("stream_options") or {}).get("include_usage", False)
                self.stream(reply, kind, texts, usage if include_usage else None)
            else:
                self.send_json(HTTPStatus.OK, {**reply, "object": kind, "usage": usage,
                                               "choices": [choice(kind, i, text, "stop")
                                                           for i, text in enumerate(texts)]})

        def stream(self, reply: dict[str, Any], kind: str, texts: list[str],
                   usage: dict[str, int] | None) -> None:
            self.send_response(HTTPStatus.OK)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            chunk_kind = kind + ".chunk" if kind == "chat.completion" else kind
            for index, text in enumerate(texts):
                for piece in pieces(text):
                    self.event({**reply, "object": chunk_kind,
                                "choices": [choice(chunk_kind, index, piece, None)]})
                self.event({**reply, "object": chunk_kind,
                            "choices": [choice(chunk_kind, index, "", "stop")]})
            if usage is not None:
                self.event({**reply, "object": chunk_kind, "choices": [], "usage": usage})
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()
            self.close_connection = True

        def event(self, data: dict[str, Any]) -> None:
            self.wfile.write(b"data: " + json.dumps(data).encode() + b"\n\n")

        def send_json(self, status: HTTPStatus, data: dict[str, Any]) -> None:
            payload = json.dumps(data).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def send_error_json(self, status: HTTPStatus, message: str) -> None:
            self.send_json(status, {"error": {"message": message, "type": "invalid_request_error",
                                              "param": None, "code": None}})

    return Handler


def choice(kind: str, index: int, text: str, finish_reason: str | None) -> dict[str, Any]:
    if kind == "chat.completion":
        return {"index": index, "message": {"role": "assistant", "content": text},
                "finish_reason": finish_reason, "logprobs": None}
    if kind == "chat.completion.chunk":
        return {"index": index, "delta": {"role": "assistant", "content": text},
                "finish_reason": finish_reason, "logprobs": None}
    return {"index": index, "text": text, "finish_reason": finish_reason, "logprobs": None}


def main() -> int:
    # Ctrl-C, or a plain kill, ends the wait, as for examples/shop_server.py.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    key = secrets.token_urlsafe(16)
    with LoopbackModel(key) as server:
        print(f"export OPENAI_BASE_URL={server.base_url}")
        print(f"export OPENAI_API_KEY={key}", flush=True)
        # Only the lines to paste go to stdout.
        print("# The scripted stand-in model serves until Ctrl-C.", file=sys.stderr, flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
    print("# Stopped the model server.", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
