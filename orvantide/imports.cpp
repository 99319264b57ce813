// The module's import statements, the first lines of its listing, as one
// table (import_statements below) made from the rows the listing gives
// (listed.hpp), each with the path it takes in each LangChain release. Each binds
// its names into the module namespace. The plain and from-imports bind as the
// interpreter's own statements do; the star import reads every value before
// it binds any, so a package that lacks a name it lists binds nothing
// (star_import below).
#include "imports.hpp"

#include <initializer_list>
#include <iterator>
#include <utility>

#include "compat.hpp"
#include "listed.hpp"
#include "lookups.hpp"
#include "names.hpp"
#include "quiet_deprecations.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

// from <path> import <name>
int from_import(PyObject* path, PyObject* name) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(name));
    Ref module = Ref::steal(import_module(path, fromlist.get()));
    if (!module) {
        return -1;
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // A submodule may be registered without being set on its package.
        PyErr_Clear();
        const char* module_name = PyModule_GetName(module.get());
        if (module_name != nullptr) {
            Ref key = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name));
            if (key) {
                value = Ref::steal(PyImport_GetModule(key.get()));
            }
        }
    }
    if (!value) {
        PyErr_Clear();
        // The name alone, as the module's from-import says it (CPython's own
        // text also names the module and its file).
        Ref message = Ref::steal(PyUnicode_FromFormat("cannot import name %S", name));
        if (message) {
            PyErr_SetImportError(message.get(), path, nullptr);
        }
        return -1;
    }
    return PyDict_SetItem(state.module_dict, name, value.get());
}

// True when `module` is still being executed by another import.
bool is_initializing(PyObject* module) {
    Ref spec = Ref::steal(PyObject_GetAttr(module, names.spec_dunder));
    if (!spec) {
        PyErr_Clear();
        return false;
    }
    Ref initializing = Ref::steal(PyObject_GetAttr(spec.get(), names.initializing));
    if (!initializing) {
        PyErr_Clear();
        return false;
    }
    int truth = PyObject_IsTrue(initializing.get());
    if (truth < 0) {
        PyErr_Clear();
        return false;
    }
    return truth != 0;
}

// import <name>
int plain_import(PyObject* name) {
    Ref module = Ref::steal(PyImport_GetModule(name));
    if (!module) {
        PyErr_Clear();
    } else if (is_initializing(module.get())) {
        module = Ref();
    }
    if (!module) {
        module = Ref::steal(import_module(name, nullptr));
        if (!module) {
            return -1;
        }
    }
    return PyDict_SetItem(state.module_dict, name, module.get());
}

// The names a star import takes: __all__ as it is, else the public keys of
// __dict__. Sets `skip_private` for the second case.
PyObject* star_names(PyObject* package, bool* skip_private) {
    *skip_private = false;
    PyObject* all = PyObject_GetAttr(package, names.all_dunder);
    if (all != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return all;
    }
    PyErr_Clear();
    Ref dict = Ref::steal(PyObject_GetAttr(package, names.dict_dunder));
    if (!dict) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ImportError,
                            "from-import-* object has no __dict__ and no __all__");
        }
        return nullptr;
    }
    *skip_private = true;
    return PyMapping_Keys(dict.get());
}

bool is_private(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) > 0 &&
           PyUnicode_READ_CHAR(name, 0) == '_';
}

// from <path> import *: every value is read before any is bound, so a name
// the package lacks binds nothing.
int star_import(PyObject* path) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(names.star));
    Ref package = Ref::steal(import_module(path, fromlist.get()));
    if (!package) {
        return -1;
    }
    bool skip_private;
    Ref sequence = Ref::steal(star_names(package.get(), &skip_private));
    if (!sequence) {
        return -1;
    }
    Ref values = Ref::steal(PyDict_New());
    if (!values) {
        return -1;
    }
    for (Py_ssize_t index = 0;; ++index) {
        Ref name = Ref::steal(PySequence_GetItem(sequence.get(), index));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) {
                return -1;
            }
            PyErr_Clear();
            break;
        }
        if (skip_private && is_private(name.get())) {
            continue;
        }
        Ref value = Ref::steal(PyObject_GetAttr(package.get(), name.get()));
        if (!value || PyDict_SetItem(values.get(), name.get(), value.get()) < 0) {
            return -1;
        }
    }
    // Each name and value is held while it is bound: setting an attribute
    // can run code (a name's __eq__, the finalizer of a replaced value).
    Ref items = Ref::steal(PyDict_Items(values.get()));
    if (!items) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
        PyObject* name = PyTuple_GET_ITEM(item.get(), 0);
        if (PyUnicode_AsUTF8(name) == nullptr ||
            PyObject_SetAttr(state.module, name, PyTuple_GET_ITEM(item.get(), 1)) < 0) {
            return -1;
        }
    }
    return 0;
}

enum class ImportKind { from_name, plain, star };

// The LangChain release the statements import from. Releases 0.1 to 0.3
// (older) offer the langchain.* paths themselves; the current one, 1.x,
// keeps them in langchain_classic, all but ChatOpenAI, which moved to
// langchain_openai.
// ("Line" here is always a line of the listing.)
enum class Release { older, current };

struct ImportStatement {
    ImportKind kind;
    PyObject* Names::* path;          // in releases 0.1 to 0.3, as the source has it
    PyObject* Names::* classic_path;  // in 1.x
    PyObject* Names::* name;          // what a from-import binds; unused by the others

    PyObject* Names::* path_on(Release release) const {
        return release == Release::current ? classic_path : path;
    }
    // Whether a failure means the LangChain install is incomplete.
    bool from_langchain() const { return path != classic_path; }
};

// One row per statement of the listing, in its order (listed.hpp).
#define FROM(path, classic_path, name) \
    {ImportKind::from_name, &Names::path, &Names::classic_path, &Names::name},
#define PLAIN(path) {ImportKind::plain, &Names::path, &Names::path, nullptr},
#define STAR(path, classic_path) {ImportKind::star, &Names::path, &Names::classic_path, nullptr},
constexpr ImportStatement import_statements[] = {IMPORT_STATEMENTS(FROM, PLAIN, STAR)};
#undef FROM
#undef PLAIN
#undef STAR

// The statements are the listing's first lines, one per line, in order.
static_assert(std::size(import_statements) == line::imports_end);

int line_of(const ImportStatement& statement) {
    return static_cast<int>(&statement - import_statements) + 1;
}

// Executes one import statement, with its module's path on `release`:
// binds what it imports in the module's namespace. Returns 0, or -1 with
// the exception set.
int execute(const ImportStatement& statement, Release release) {
    PyObject* path = names.*statement.path_on(release);
    switch (statement.kind) {
        case ImportKind::from_name:
            return from_import(path, names.*statement.name);
        case ImportKind::plain:
            return plain_import(path);
        case ImportKind::star:
            return star_import(path);
    }
    return -1;
}

// A 1.x release is in use wherever langchain_classic can be found: it needs
// langchain-core 1.x, which no langchain of the older releases installs beside.
// Finding it imports nothing.
int choose_release(Release* release) {
    Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(names.find_spec));
    Ref util = Ref::steal(import_module(names.importlib_util, fromlist.get()));
    if (!util) {
        return -1;
    }
    Ref spec =
        Ref::steal(PyObject_CallMethodOneArg(util.get(), names.find_spec, names.langchain_classic));
    if (!spec) {
        return -1;
    }
    *release = Py_IsNone(spec.get()) ? Release::older : Release::current;
    return 0;
}

// Whether the module named `module_name` ("langchain_community.utilities")
// is of a package that the note tells the user to install, as that package:
// one that could not be imported, or is imported as a package. A file of the
// user's own under that name (an openai.py beside the script) is no package,
// and installing cannot mend what it lacks. Clears what it raises.
bool is_installable(PyObject* module_name) {
    if (!PyUnicode_Check(module_name)) {
        return false;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(module_name);
    Py_ssize_t dot = PyUnicode_FindChar(module_name, '.', 0, length, 1);
    Ref top =
        dot >= 0 ? Ref::steal(PyUnicode_Substring(module_name, 0, dot)) : Ref::borrow(module_name);
    if (!top) {
        PyErr_Clear();
        return false;
    }
    bool listed = false;
    for (PyObject* package : {names.langchain, names.langchain_classic, names.langchain_community,
                              names.langchain_core, names.langchain_openai, names.openai}) {
        listed = listed || PyUnicode_Compare(top.get(), package) == 0;
    }
    if (!listed) {
        return false;
    }
    // Absent, or None where an import of it was stopped.
    Ref imported = Ref::steal(PyImport_GetModule(top.get()));
    if (!imported || Py_IsNone(imported.get())) {
        PyErr_Clear();
        return true;
    }
    Ref path = Ref::steal(PyObject_GetAttr(imported.get(), names.path_dunder));
    PyErr_Clear();
    return static_cast<bool>(path);
}

// Adds the note that says what to install to a pending ImportError that the
// import system raised for a module of LangChain's or openai's that it could
// not find, or that lacks a name: those name the module (their `name`). An
// ImportError about any other module (a dependency of theirs, a file of the
// user's that shadows one) or of anyone else's (an import hook's) has
// nothing to do with what the note would have installed.
void add_install_note() {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        return;
    }
    Ref exception = Ref::steal(take_raised_exception());
    Ref module_name = Ref::steal(PyObject_GetAttr(exception.get(), names.name));
    if (!module_name || !is_installable(module_name.get())) {
        PyErr_Clear();
        restore_raised_exception(exception.release());
        return;
    }
    Ref added = Ref::steal(
        PyObject_CallMethodOneArg(exception.get(), names.add_note, names.langchain_missing_note));
    if (!added) {
        return;  // that error replaces the ImportError
    }
    restore_raised_exception(exception.release());
}

// The filters that quiet LangChain's deprecation warnings while the
// statements run (see quiet_deprecations.hpp), and only LangChain's: its
// own two categories, and the two standard ones where a module of LangChain
// raises them (langchain-community's notice of its sunset, say). Another
// package's warning reaches the user's filters as it would without the
// module.
struct QuietImports {
    IgnoredCategory langchain_deprecation;
    IgnoredCategory langchain_pending_deprecation;
    IgnoredCategory deprecation;
    IgnoredCategory pending_deprecation;

    void remove() {
        pending_deprecation.remove();
        deprecation.remove();
        langchain_pending_deprecation.remove();
        langchain_deprecation.remove();
    }
};

// Adds the filters. LangChain turns its own warnings on when its top package
// is first imported, in front of every filter set before, so the release's
// top package is imported first; line 1 would import it first anyway.
int quiet_imports(PyObject* top_package, QuietImports& quiet) {
    Ref package = Ref::steal(import_module(top_package, nullptr));
    Ref re = package ? Ref::steal(import_module(names.re_module, nullptr)) : Ref();
    Ref pattern =
        re ? Ref::steal(PyObject_CallMethodOneArg(re.get(), names.compile, names.langchain))
           : Ref();
    if (!pattern || quiet.deprecation.add(PyExc_DeprecationWarning, pattern.get()) < 0 ||
        quiet.pending_deprecation.add(PyExc_PendingDeprecationWarning, pattern.get()) < 0) {
        return -1;
    }
    // LangChain's own categories, which its shims raise from anywhere, as
    // the module that defines them holds them once the top package has
    // imported it; a LangChain that has not imported it raises none yet.
    Ref deprecation = Ref::steal(PyImport_GetModule(names.langchain_core_deprecation));
    if (!deprecation) {
        return PyErr_Occurred() ? -1 : 0;
    }
    for (auto [name, filter] :
         {std::pair{names.LangChainDeprecationWarning, &quiet.langchain_deprecation},
          std::pair{names.LangChainPendingDeprecationWarning,
                    &quiet.langchain_pending_deprecation}}) {
        // A lookup that fails leaves the category as it is; what the agent's
        // run is quieted with is read from the same module after the
        // statements, where a failure fails the import (prepare_quiet_run).
        Ref category = Ref::steal(PyObject_GetAttr(deprecation.get(), name));
        if (!category) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                return -1;
            }
            PyErr_Clear();
            continue;
        }
        if (PyType_Check(category.get()) && filter->add(category.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

Step run_import_statements() {
    Release release{};
    if (choose_release(&release) < 0) {
        return Step::failed_at(line_of(import_statements[0]));
    }
    bool current_release = release == Release::current;
    int chosen = user_chose_warnings();
    QuietImports quiet;
    const ImportStatement* failed = nullptr;
    if (chosen < 0 ||
        (chosen == 0 &&
         quiet_imports(current_release ? names.langchain_classic : names.langchain, quiet) < 0)) {
        failed = &import_statements[0];
    } else {
        for (const ImportStatement& statement : import_statements) {
            if (execute(statement, release) < 0) {
                failed = &statement;
                break;
            }
        }
    }
    quiet.remove();
    if (failed == nullptr && prepare_quiet_run(current_release, chosen == 0) < 0) {
        failed = &import_statements[std::size(import_statements) - 1];
    }
    if (failed == nullptr) {
        return Step::succeeded();
    }
    if (failed->from_langchain()) {
        add_install_note();
    }
    return Step::failed_at(line_of(*failed));
}

}  // namespace orvantide
