"""What the module and its tests both take from the listing, orvantide/base,
read with ast: the line of each statement a traceback entry can name, each
method's signature, defaults and groups of lines, the attributes its
__init__ methods store, the import statements, the texts it stores and
prints, and the names all of these use.

    python orvantide/listing_facts.py LISTING HEADER METHODS_HEADER TEXT_HEADER

writes the C++ the module is compiled with: HEADER (listed.hpp: the lines,
the names and the import statements), METHODS_HEADER (listed_methods.hpp:
one record per method) and TEXT_HEADER, the listing itself as a C++ string.
CMake runs this when the listing or this file changes, and `make listed`
writes the three into build/generated for reading; the tests import this
file and call facts().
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
class MethodFacts:
    """A method as the listing defines it."""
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
    rows: list = field(default_factory=list)     # each import statement: see import_row
    lines: dict = field(default_factory=dict)    # each named line, as the C++ names it
    methods: dict = field(default_factory=dict)  # qualname -> MethodFacts
    stores: dict = field(default_factory=dict)   # qualname of an __init__ -> {attribute: line}
    passes: dict = field(default_factory=dict)   # create_sql_agent's keyword -> its line
    defaults: dict = field(default_factory=dict)  # qualname -> [Default], in order
    texts: dict = field(default_factory=dict)    # each listed text, as the C++ names it
    openings: dict = field(default_factory=dict)  # connect, getdbinstance -> {group: line}


@dataclass
class Default:
    """A parameter's default as the listing writes it: a constant (None,
    True or False), or an attribute of a global name, read when the class is
    made."""
    line: int
    constant: object = None   # the constant, when `attribute` is None
    global_name: str = None
    attribute: str = None
    name: str = None          # its line's name: "<prefix>_default_<parameter>"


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
    for, at `node` (a node, or a line number)."""
    line = node if isinstance(node, int) else node.lineno
    raise SystemExit(f"{FILE_NAME}:{line}: {what}")


def shaped(node, kind, what):
    """`node`, which must be a `kind` (`what` says which statement)."""
    if not isinstance(node, kind):
        refuse(node, f"expected {what}, a {kind.__name__} statement")
    return node


def counted(nodes, count, where, what):
    """`nodes`, the body of the statement `where`, which must be `count`
    statements (`what` says which)."""
    if len(nodes) != count:
        refuse(nodes[count] if len(nodes) > count else where,
               f"expected {what}: {count} statement{'s' if count != 1 else ''}, not {len(nodes)}")
    return nodes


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


# The top packages of the two path rules: the older lines' and the 1.x line's.
LEGACY_TOP, CLASSIC_TOP = "langchain", "langchain_classic"
# Where LangChain's 1.x line keeps the old langchain.* paths: in
# langchain_classic, under the same names, but for these.
CLASSIC_PATHS = {"langchain.chat_models": "langchain_openai"}


def classic_path(path):
    """Where the import statement's `path` is found on LangChain's 1.x line."""
    if path in CLASSIC_PATHS:
        return CLASSIC_PATHS[path]
    if path == LEGACY_TOP or path.startswith(LEGACY_TOP + "."):
        return CLASSIC_TOP + path[len(LEGACY_TOP):]
    return path


def import_row(node):
    """The import statement `node` as the module runs it: (kind, path, path
    on the 1.x line, name), kind "from", "plain" or "star", name None but
    for "from"."""
    if isinstance(node, ast.Import):
        [alias] = counted(node.names, 1, node, "one module imported")
        if "." in alias.name or alias.asname:
            refuse(node, "expected a plain import of an undotted module")
        return ("plain", alias.name, classic_path(alias.name), None)
    if node.level != 0:
        refuse(node, "expected an absolute import")
    [alias] = counted(node.names, 1, node, "one name imported")
    if alias.asname:
        refuse(node, "expected a name imported as itself")
    kind = "star" if alias.name == "*" else "from"
    return (kind, node.module, classic_path(node.module), None if kind == "star" else alias.name)


def default_of(node):
    """The Default of the default expression `node`."""
    if isinstance(node, ast.Constant) and (node.value is None or isinstance(node.value, bool)):
        return Default(node.lineno, constant=node.value)
    if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
            and isinstance(node.ctx, ast.Load)):
        return Default(node.lineno, global_name=node.value.id, attribute=node.attr)
    refuse(node, "expected a default that is None, True, False or a global name's attribute")


def text_of(node, what):
    """The string constant `node` (`what` says which text)."""
    if not (isinstance(node, ast.Constant) and isinstance(node.value, str)):
        refuse(node, f"expected {what} as a string")
    return node.value


def assigned_text(statement, what):
    """The string the assignment `statement` stores."""
    return text_of(shaped(statement, ast.Assign, what).value, what)


def printed_text(statement, what):
    """The first argument of the print call `statement`, a string."""
    call = statement.value if isinstance(statement, ast.Expr) else None
    if not (isinstance(call, ast.Call) and isinstance(call.func, ast.Name)
            and call.func.id == "print" and call.args and not call.keywords):
        refuse(statement, f"expected {what} printed")
    return text_of(call.args[0], what)


def facts(text):
    """The Facts of the listing `text`."""
    tree = ast.parse(text)
    imports = []
    for node in tree.body:
        if not isinstance(node, (ast.Import, ast.ImportFrom)):
            break
        if (node.lineno, node.end_lineno) != (len(imports) + 1,) * 2:
            refuse(node, "expected the import statements on lines 1, 2, ..., one each")
        imports.append(node)
    if not imports:
        refuse(1, "expected the import statements, from line 1 on")
    facts = Facts(imports=range(1, len(imports) + 1), import_lines={}, imported=[])
    for node in imports:
        facts.import_lines.setdefault(ast.unparse(node), node.lineno)
        facts.rows.append(import_row(node))
        facts.imported.append(facts.rows[-1][1])
    line = facts.lines
    line["module_start"] = 1
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for name in ("DatabaseConnector", "AgentRunner"):
        if name not in classes:
            refuse(imports[-1], f"expected a class {name} after the import statements")
    connector, runner = classes["DatabaseConnector"], classes["AgentRunner"]
    line["connector_class"], line["runner_class"] = connector.lineno, runner.lineno

    code = compiled_methods(text)
    definitions = {}
    for cls in (connector, runner):
        for node in cls.body:
            if isinstance(node, ast.FunctionDef):
                qualname = f"{cls.name}.{node.name}"
                if qualname not in PREFIXES:
                    refuse(node, f"expected only the methods {', '.join(PREFIXES)}")
                arguments = node.args
                if (arguments.posonlyargs or arguments.kwonlyargs or arguments.vararg
                        or arguments.kwarg):
                    refuse(node, "expected parameters passed by position or keyword alone")
                definitions[qualname] = node
                facts.defaults[qualname] = [default_of(d) for d in arguments.defaults]
                optional = arguments.args[len(arguments.args) - len(arguments.defaults):]
                for parameter, default in zip(optional, facts.defaults[qualname], strict=True):
                    default.name = f"{PREFIXES[qualname]}_default_{parameter.arg}"
                compiled = code[qualname]
                facts.methods[qualname] = MethodFacts(
                    qualname, node.lineno, compiled.co_argcount,
                    len(arguments.args) - len(arguments.defaults), list(compiled.co_varnames))
                line[PREFIXES[qualname]] = node.lineno
                line.update((d.name, d.line) for d in facts.defaults[qualname])
    for qualname in PREFIXES:
        if qualname not in definitions:
            refuse(classes[qualname.partition(".")[0]], f"expected a method {qualname}")

    # DatabaseConnector.__init__: a store per attribute.
    qualname = "DatabaseConnector.__init__"
    facts.stores[qualname] = stores(definitions[qualname].body)
    for attribute, number in facts.stores[qualname].items():
        line[f"store_{attribute}"] = number

    # connect and getdbinstance: the credentials check, the protected
    # opening, and the return.
    for method in ("connect", "getdbinstance"):
        definition = definitions[f"DatabaseConnector.{method}"]
        check, protected, returned = counted(
            definition.body, 3, definition,
            f"{method}'s credentials check, its opening and its return")
        shaped(check, ast.If, f"{method}'s credentials check")
        shaped(protected, ast.Try, f"{method}'s opening")
        shaped(returned, ast.Return, f"{method}'s return")
        line[f"{method}_check"] = check.lineno
        message, early_return = counted(
            check.body, 2, check, f"{method}'s message for missing credentials and its return")
        shaped(early_return, ast.Return, f"{method}'s early return")
        line[f"{method}_missing_message"] = message.lineno
        line[f"{method}_missing_return"] = early_return.lineno
        missing = assigned_text(message, f"{method}'s message for missing credentials")
        if facts.texts.setdefault("credentials_missing", missing) != missing:
            refuse(message, "expected the message for missing credentials of connect")
        if method == "connect":
            opened, connected, successful = counted(
                protected.body, 3, protected,
                "connect's opening: the database stored, then \"connected\" and the message set")
            line["connect_mark_connected"] = connected.lineno
            line["connect_mark_successful"] = successful.lineno
            facts.texts["connection_successful"] = assigned_text(
                successful, "connect's message for an opened database")
        else:
            [opened] = counted(protected.body, 1, protected,
                               "getdbinstance's opening: the database stored")
        line[f"{method}_open"] = shaped(opened, ast.Assign, f"{method}'s opening").lineno
        [handler] = counted(protected.handlers, 1, protected, f"{method}'s one handler")
        line[f"{method}_except"] = handler.lineno
        [store_message] = counted(handler.body, 1, handler, f"{method}'s handler: the message")
        line[f"{method}_store_message"] = store_message.lineno
        line[f"{method}_return"] = returned.lineno
        facts.openings[method] = {
            "definition": definition.lineno, "check": check.lineno,
            "missing_message": message.lineno, "missing_return": early_return.lineno,
            "open": opened.lineno, "except": handler.lineno,
            "store_message": store_message.lineno, "returned": returned.lineno}

    # AgentRunner.__init__: the stores, then the protected region that
    # builds the agent and announces it.
    qualname = "AgentRunner.__init__"
    init = definitions[qualname]
    facts.stores[qualname] = stores(init.body)
    for attribute, number in facts.stores[qualname].items():
        line[f"store_{attribute}"] = number
    [protected] = counted(init.body[len(facts.stores[qualname]):], 1, init,
                          "the agent's building after AgentRunner.__init__'s stores")
    shaped(protected, ast.Try, "the agent's building")
    build, test = counted(protected.body, 2, protected, "the agent stored, then tested")
    line["build_agent"] = shaped(build, ast.Assign, "the agent stored").lineno
    call = build.value
    if not isinstance(call, ast.Call) or call.args:
        refuse(build, "expected create_sql_agent called with keywords alone")
    for keyword in call.keywords:
        facts.passes[keyword.arg] = keyword.value.lineno
        line[f"pass_{keyword.arg}"] = keyword.value.lineno
    line["test_agent"] = shaped(test, ast.If, "the agent's test").lineno
    [announce] = counted(test.body, 1, test, "the agent's announcement")
    [failure] = counted(test.orelse, 1, test, "the line that says there is no agent")
    line["announce_agent"], line["announce_failure"] = announce.lineno, failure.lineno
    facts.texts["agent_runner_instance"] = printed_text(announce, "the agent's announcement")
    facts.texts["initialization_failed"] = printed_text(
        failure, "the line that says there is no agent")
    [handler] = counted(protected.handlers, 1, protected, "the agent's one handler")
    line["runner_except"] = handler.lineno
    store_error, print_error = counted(handler.body, 2, handler,
                                       "the handler's error stored, then printed")
    line["store_caught_error"] = store_error.lineno
    line["print_caught_error"] = print_error.lineno
    facts.texts["error_occurred"] = printed_text(print_error, "the caught error")

    # AgentRunner.run
    run = definitions["AgentRunner.run"]
    [test] = counted(run.body, 1, run, "run's test of the agent")
    line["run_test_agent"] = shaped(test, ast.If, "run's test").lineno
    [asked] = counted(test.body, 1, test, "the question passed to the agent")
    [refused] = counted(test.orelse, 1, test, "the line that says there is no agent")
    line["run_agent"], line["run_not_initialized"] = asked.lineno, refused.lineno
    facts.texts["not_initialized"] = printed_text(refused, "the line that says there is no agent")
    return facts


def c_string(text):
    """`text` as a C string literal of its UTF-8 bytes: printable ASCII as
    itself, a newline as \\n, all else as octal escapes, which no following
    digit can extend."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char == "\n":
            out.append("\\n")
        else:
            out.append(char if 32 <= byte < 127 and char not in '\\"' else f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def member(text):
    """The member of Names that holds `text`, a name or dotted path."""
    return text.replace(".", "_")


def listed_names(facts):
    """Every name the listing gives the C++, as (member, text), each once:
    the methods' locals, the attributes their __init__ methods store, the
    paths of the import statements on both lines, the names imported, the two
    top packages and the names the defaults read."""
    texts = [name for method in facts.methods.values() for name in method.locals]
    texts += [name for stored in facts.stores.values() for name in stored]
    texts += [LEGACY_TOP, CLASSIC_TOP, *CLASSIC_PATHS.values()]
    for _kind, path, classic, name in facts.rows:
        texts += [path, classic] + ([name] if name else [])
    for defaults in facts.defaults.values():
        texts += [t for d in defaults if d.attribute for t in (d.global_name, d.attribute)]
    found = {}
    for text in texts:
        if found.setdefault(member(text), text) != text:
            refuse(1, f"expected {text!r} and {found[member(text)]!r} to differ by more than dots")
    return list(found.items())


def header(facts):
    """listed.hpp of `facts`: the macros the names and bodies are written
    with, and the lines, each number written once."""
    out = [
        "// Made from orvantide/base by orvantide/listing_facts.py.",
        "#pragma once",
        "",
        "// The methods, in the listing's order, as X(prefix, PREFIX, class): the",
        "// prefix of each one's names here and in the C++.",
        "#define METHODS(X) \\",
    ]
    out += [f"    X({PREFIXES[q]}, {m.macro}, {q.partition('.')[0]}) \\"
            for q, m in facts.methods.items()]
    out += ["", "// Each method's qualified name, as its __qualname__ gives it."]
    for method in facts.methods.values():
        out.append(f'#define {method.macro}_QUALNAME "{method.qualname}"')
    out += ["", "// The texts the methods store and print, as TEXT(member, text).",
            "#define LISTED_TEXTS(TEXT) \\"]
    out += [f"    TEXT({name}, {c_string(text)}) \\" for name, text in facts.texts.items()]
    out += ["", "// The names of the methods' locals and stores, the import statements and",
            "// the defaults, as NAME(member, text).", "#define LISTED_NAMES(NAME) \\"]
    out += [f"    NAME({name}, {c_string(text)}) \\" for name, text in listed_names(facts)]
    out += ["", "// Each method's parameters after self, as X(name) for each."]
    for method in facts.methods.values():
        out.append((f"#define {method.macro}_PARAMETERS(X) "
                    + " ".join(f"X({n})" for n in method.locals[1:method.argcount])).rstrip())
    out += ["", "// The import statements, in the listing's order, each as FROM(path,",
            "// path on the 1.x line, name), PLAIN(path) or STAR(path, path on the 1.x",
            "// line): a path or name stands for the member of Names that holds it.",
            "#define IMPORT_STATEMENTS(FROM, PLAIN, STAR) \\"]
    for kind, path, classic, name in facts.rows:
        arguments = {"from": [path, classic, name], "plain": [path], "star": [path, classic]}[kind]
        out.append(f"    {kind.upper()}({', '.join(member(a) for a in arguments)}) \\")
    out += ["", "namespace orvantide {", "",
            "// The file name of every code object and traceback entry the module makes.",
            f'inline constexpr const char* listing_file_name = "{FILE_NAME}";',
            "", "// The line of each statement a traceback entry can name: the only place",
            "// a line's number is written.", "namespace line {", "",
            "// The import statements are lines 1 to imports_end, one each.",
            f"constexpr int imports_end = {facts.imports[-1]};"]
    out += [f"constexpr int {name} = {number};" for name, number in facts.lines.items()]
    out += ["", "}  // namespace line", "", "namespace listed {", "",
            "// The lines of connect's and getdbinstance's shared shape: the def, the",
            "// credentials check, its message and return, the opening, the except",
            "// clause and its message, and the return.",
            "struct OpeningLines {"]
    groups = next(iter(facts.openings.values()))
    out += [f"    int {group};" for group in groups]
    out += ["};", ""]
    for method in facts.openings:
        out.append(f"constexpr OpeningLines {method}_lines = {{")
        out += [f"    line::{line_name(facts, method, group)}," for group in groups]
        out.append("};")
    out += ["", "}  // namespace listed", "", "}  // namespace orvantide", ""]
    return "\n".join(out)


def line_name(facts, method, group):
    """The name in `line` of the line `group` of the opening of `method`."""
    name = {"definition": method, "returned": f"{method}_return"}.get(group, f"{method}_{group}")
    if facts.lines.get(name) != facts.openings[method][group]:
        refuse(facts.openings[method][group], f"expected the line {name} of {method}'s {group}")
    return name


def methods_header(facts):
    """listed_methods.hpp of `facts`: one MethodRecord (method_record.hpp)
    per method."""
    out = ["// Made from orvantide/base by orvantide/listing_facts.py.", "#pragma once", "",
           '#include "listed.hpp"', '#include "method_record.hpp"', '#include "names.hpp"', "",
           "namespace orvantide::listed {", ""]
    constant = "DefaultExpression::Constant::"
    constants = {None: "none", True: "true_value", False: "false_value"}
    for qualname, method in facts.methods.items():
        prefix = PREFIXES[qualname]
        locals_ = ", ".join(f"&names.{n}" for n in method.locals)
        out.append(f"inline constexpr PyObject** const {prefix}_locals[] = {{{locals_}}};")
        defaults = facts.defaults[qualname]
        if defaults:
            out.append(f"inline constexpr DefaultExpression {prefix}_defaults[] = {{")
            for d in defaults:
                if d.attribute:
                    out.append(f"    {{{constant}none, &Names::{member(d.global_name)}, "
                               f"&Names::{member(d.attribute)}, line::{d.name}}},")
                else:
                    out.append(f"    {{{constant}{constants[d.constant]}, nullptr, nullptr, "
                               f"line::{d.name}}},")
            out.append("};")
        out += [f"inline constexpr MethodRecord {prefix} = {{",
                f'    .name = "{method.name}",',
                f'    .traceback_name = "{method.traceback_name}",',
                f"    .class_name = &Names::{qualname.partition('.')[0]},",
                f"    .qualname = &names.{prefix}_qualname,",
                f"    .first_line = line::{prefix},",
                f"    .argcount = {method.argcount},",
                f"    .required = {method.required},",
                f"    .locals = {prefix}_locals,",
                f"    .defaults = {f'{prefix}_defaults' if defaults else '{}'},",
                "};", f"static_assert(well_formed({prefix}));", ""]
    out += ["}  // namespace orvantide::listed", ""]
    return "\n".join(out)


def text_header(text):
    """The C++ header that holds the listing `text` itself."""
    out = ["// Made from orvantide/base by orvantide/listing_facts.py.", "#pragma once", "",
           "namespace orvantide {", "", "inline constexpr char listing_text[] ="]
    out += [f"    {c_string(line)}" for line in text.splitlines(keepends=True)] or ['    ""']
    out[-1] += ";"
    out += ["", "}  // namespace orvantide", ""]
    return "\n".join(out)


if __name__ == "__main__":
    listing, output, methods_output, text_output = sys.argv[1:]
    with open(listing, encoding="utf-8") as f:
        listing_text = f.read()
    listing_facts = facts(listing_text)
    made = {output: header(listing_facts), methods_output: methods_header(listing_facts),
            text_output: text_header(listing_text)}
    for path, made_text in made.items():
        with open(path, "w", encoding="utf-8") as f:
            f.write(made_text)
