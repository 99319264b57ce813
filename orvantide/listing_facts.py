"""What the module and its tests both take from the listing, orvantide/base,
read with ast: the line of each statement a traceback entry can name, each
method's signature, and the attributes its __init__ methods store.

    python orvantide/listing_facts.py LISTING HEADER

writes HEADER, the C++ the module is compiled with (CMake runs this when the
listing or this file changes); the tests import this file and call facts().
Each statement is found by its place in the listing's structure, so a
statement that moves moves its line, and a listing of another shape stops
the build here, at the statement that is not where it was.
"""
import ast
import sys
from dataclasses import dataclass, field


# The listing's file name in the source tree and beside the installed
# module: the file name of every code object and traceback entry the module
# makes.
FILE_NAME = "orvantide/base"


@dataclass
class Method:
    qualname: str         # "DatabaseConnector.connect"
    first_line: int       # the line of the def
    argcount: int         # positional parameters, self counted
    required: int         # leading parameters without a default
    locals: list          # co_varnames: the parameters, then the other locals

    @property
    def name(self):
        return self.qualname.rpartition(".")[2]

    @property
    def traceback_name(self):
        return f"orvantide.{self.qualname}"

    @property
    def macro(self):
        """The method's prefix in the header: CONNECTOR_INIT, CONNECT, ..."""
        return PREFIXES[self.qualname].upper()


@dataclass
class Facts:
    imports: range                               # the import statements' lines
    import_lines: dict                           # each import statement -> its first line
    imported: list                               # the module each import statement imports
    lines: dict = field(default_factory=dict)    # each named line, as the C++ names it
    methods: dict = field(default_factory=dict)  # qualname -> Method
    stores: dict = field(default_factory=dict)   # qualname of an __init__ -> {attribute: line}
    passes: dict = field(default_factory=dict)   # create_sql_agent's keyword -> its line


# The prefix of each method's names in the header and in `lines`.
PREFIXES = {
    "DatabaseConnector.__init__": "connector_init",
    "DatabaseConnector.connect": "connect",
    "DatabaseConnector.getdbinstance": "getdbinstance",
    "AgentRunner.__init__": "runner_init",
    "AgentRunner.run": "run",
}


def refuse(node, what):
    """Stops the build: the listing is not the shape the module is written
    for, at `node`."""
    raise SystemExit(f"{FILE_NAME}:{node.lineno}: {what}")


def shaped(node, kind, what):
    """`node`, which must be a `kind` (`what` says which statement)."""
    if not isinstance(node, kind):
        refuse(node, f"{what} is not {kind.__name__}")
    return node


def self_attribute(target):
    """The X of a `self.X` target, else None."""
    if (isinstance(target, ast.Attribute) and isinstance(target.value, ast.Name)
            and target.value.id == "self"):
        return target.attr
    return None


def stores(body):
    """The leading `self.X = ...` statements of a method body: {X: line}."""
    found = {}
    for statement in body:
        if not (isinstance(statement, ast.Assign) and len(statement.targets) == 1
                and self_attribute(statement.targets[0])):
            break
        found[self_attribute(statement.targets[0])] = statement.lineno
    return found


def compiled_methods(text):
    """The code object CPython makes of each method, by qualified name."""
    found = {}
    pending = [compile(text, FILE_NAME, "exec")]
    while pending:
        code = pending.pop()
        found[code.co_qualname] = code
        pending.extend(const for const in code.co_consts if hasattr(const, "co_qualname"))
    return found


def facts(text):
    """The Facts of the listing `text`."""
    tree = ast.parse(text)
    imports = []
    for node in tree.body:
        if not isinstance(node, (ast.Import, ast.ImportFrom)):
            break
        if (node.lineno, node.end_lineno) != (len(imports) + 1,) * 2:
            refuse(node, "the import statements must be lines 1, 2, ..., one each")
        imports.append(node)
    facts = Facts(imports=range(1, len(imports) + 1), import_lines={}, imported=[])
    for node in imports:
        facts.import_lines.setdefault(ast.unparse(node), node.lineno)
        facts.imported += [node.module] if isinstance(node, ast.ImportFrom) else [
            alias.name for alias in node.names]
    line = facts.lines
    line["module_start"] = 1
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    connector, runner = classes["DatabaseConnector"], classes["AgentRunner"]
    line["connector_class"], line["runner_class"] = connector.lineno, runner.lineno

    code = compiled_methods(text)
    definitions = {}
    for cls in (connector, runner):
        for node in cls.body:
            if isinstance(node, ast.FunctionDef):
                qualname = f"{cls.name}.{node.name}"
                definitions[qualname] = node
                compiled = code[qualname]
                facts.methods[qualname] = Method(
                    qualname, node.lineno, compiled.co_argcount,
                    len(node.args.args) - len(node.args.defaults), list(compiled.co_varnames))
                line[PREFIXES[qualname]] = node.lineno

    # DatabaseConnector.__init__: a store per attribute.
    qualname = "DatabaseConnector.__init__"
    facts.stores[qualname] = stores(definitions[qualname].body)
    for attribute, number in facts.stores[qualname].items():
        line[f"store_{attribute}"] = number

    # connect and getdbinstance: the credentials check, the protected
    # opening, and the return.
    for method in ("connect", "getdbinstance"):
        check, protected, returned = definitions[f"DatabaseConnector.{method}"].body
        shaped(check, ast.If, f"{method}'s credentials check")
        shaped(protected, ast.Try, f"{method}'s opening")
        shaped(returned, ast.Return, f"{method}'s return")
        line[f"{method}_check"] = check.lineno
        message, early_return = check.body
        line[f"{method}_missing_message"] = message.lineno
        shaped(early_return, ast.Return, f"{method}'s early return")
        line[f"{method}_missing_return"] = early_return.lineno
        line[f"{method}_open"] = protected.body[0].lineno
        if method == "connect":
            _, connected, successful = protected.body
            line["connect_mark_connected"] = connected.lineno
            line["connect_mark_successful"] = successful.lineno
        [handler] = protected.handlers
        line[f"{method}_except"] = handler.lineno
        line[f"{method}_store_message"] = handler.body[0].lineno
        line[f"{method}_return"] = returned.lineno

    # AgentRunner.__init__: the stores, then the protected region that
    # builds the agent and announces it.
    qualname = "AgentRunner.__init__"
    init = definitions[qualname]
    line["agent_type_default"] = init.args.defaults[-1].lineno
    facts.stores[qualname] = stores(init.body)
    for attribute, number in facts.stores[qualname].items():
        line[f"store_{attribute}"] = number
    protected = shaped(init.body[len(facts.stores[qualname])], ast.Try, "the agent's building")
    build, test = protected.body
    line["build_agent"] = build.lineno
    call = shaped(build.value, ast.Call, "create_sql_agent's call")
    for keyword in call.keywords:
        facts.passes[keyword.arg] = keyword.value.lineno
        line[f"pass_{keyword.arg}"] = keyword.value.lineno
    line["test_agent"] = shaped(test, ast.If, "the agent's test").lineno
    line["announce_agent"] = test.body[0].lineno
    line["announce_failure"] = test.orelse[0].lineno
    [handler] = protected.handlers
    line["runner_except"] = handler.lineno
    store_error, print_error = handler.body
    line["store_caught_error"] = store_error.lineno
    line["print_caught_error"] = print_error.lineno

    # AgentRunner.run
    [test] = definitions["AgentRunner.run"].body
    line["run_test_agent"] = shaped(test, ast.If, "run's test").lineno
    line["run_agent"] = test.body[0].lineno
    line["run_not_initialized"] = test.orelse[0].lineno
    return facts


def header(facts):
    """The C++ header of `facts`."""
    out = [
        "// Made from orvantide/base by orvantide/listing_facts.py.",
        "#pragma once",
        "",
        "// Each method's qualified name, as its __qualname__ gives it.",
    ]
    for method in facts.methods.values():
        out.append(f'#define {method.macro}_QUALNAME "{method.qualname}"')
    out += ["", "// Each method's locals, parameters first, and its parameters after self,",
            "// as X(name) for each."]
    for method in facts.methods.values():
        out += [f"#define {method.macro}_LOCALS(X) " + " ".join(f"X({n})" for n in method.locals),
                (f"#define {method.macro}_PARAMETERS(X) "
                 + " ".join(f"X({n})" for n in method.locals[1:method.argcount])).rstrip()]
    out += ["", "namespace orvantide {", "",
            "// The file name of every code object and traceback entry the module makes.",
            f'inline constexpr const char* listing_file_name = "{FILE_NAME}";',
            "", "namespace line {", "",
            "// The import statements, one per line from line 1, are the rows of the",
            "// table in imports.cpp.",
            f"constexpr int imports_end = {facts.imports[-1]};"]
    out += [f"constexpr int {name} = {number};" for name, number in facts.lines.items()]
    out += ["", "}  // namespace line", "", "namespace listed {", "",
            "// A method's signature as the listing gives it.",
            "struct Method {",
            "    const char* name;",
            "    const char* traceback_name;",
            "    int first_line;",
            "    int argcount;  // positional parameters, self counted",
            "    int required;  // leading parameters without a default",
            "};", ""]
    for qualname, method in facts.methods.items():
        out.append(f'constexpr Method {PREFIXES[qualname]} = {{"{method.name}", '
                   f'"{method.traceback_name}", {method.first_line}, {method.argcount}, '
                   f'{method.required}}};')
    out += ["", "}  // namespace listed", "", "}  // namespace orvantide", ""]
    return "\n".join(out)


if __name__ == "__main__":
    listing, output = sys.argv[1:]
    with open(listing, encoding="utf-8") as f:
        text = header(facts(f.read()))
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
