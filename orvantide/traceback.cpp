// Traceback entries made with the public API alone: an empty code object per
// (name, line), a new frame over it for every entry, PyTraceBack_Here. The
// code objects are made once and kept in a table ordered by (name, line) and
// searched by bisection. Frames are not shared: a debugger may write a
// frame's locals or its trace function, and that must stay with the one
// traceback it was written through.
//
// Making either can run Python code: a code object is announced to the code
// watchers extensions register, its file name is decoded with the file
// system's codec (one written in Python, for some locales), and on 3.11 the
// allocation of a frame, which the collector tracks, can start a collection
// whose finalizers run. That code may itself fail in the module and add
// entries, so the pending exception is set aside meanwhile and the table is
// searched again before a new code object is kept.
#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>

#include "compat.hpp"
#include "listing.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

struct CodeEntry {
    const char* name;
    int line;
    PyObject* code;  // owned for the life of the process
};

CodeEntry* code_table = nullptr;
Py_ssize_t code_count = 0;
Py_ssize_t code_capacity = 0;

int compare(const CodeEntry& entry, const char* name, int line) {
    int order = std::strcmp(entry.name, name);
    if (order != 0) {
        return order;
    }
    return (entry.line > line) - (entry.line < line);
}

// The index of the entry for (name, line), or where it would be inserted.
Py_ssize_t lower_bound(const char* name, int line) {
    Py_ssize_t low = 0;
    Py_ssize_t high = code_count;
    while (low < high) {
        Py_ssize_t middle = low + (high - low) / 2;
        if (compare(code_table[middle], name, line) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Keeps `code` in the table, unless code made meanwhile for the same entry
// is there already. A table that cannot grow just skips the caching; the
// caller's entry is made all the same.
void remember(const char* name, int line, PyObject* code) {
    Py_ssize_t index = lower_bound(name, line);
    if (index < code_count && compare(code_table[index], name, line) == 0) {
        return;
    }
    if (code_count == code_capacity) {
        Py_ssize_t capacity = code_capacity == 0 ? 16 : code_capacity * 2;
        void* grown = PyMem_Realloc(code_table, sizeof(CodeEntry) * static_cast<size_t>(capacity));
        if (grown == nullptr) {
            return;
        }
        code_table = static_cast<CodeEntry*>(grown);
        code_capacity = capacity;
    }
    std::memmove(code_table + index + 1, code_table + index,
                 sizeof(CodeEntry) * static_cast<size_t>(code_count - index));
    code_table[index] = CodeEntry{name, line, Py_NewRef(code)};
    ++code_count;
}

// A new reference to the code object for (name, line), or NULL with an
// exception set.
PyObject* code_for(const char* name, int line) {
    Py_ssize_t index = lower_bound(name, line);
    if (index < code_count && compare(code_table[index], name, line) == 0) {
        return Py_NewRef(code_table[index].code);
    }
    PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty(listing_file_name, name, line));
    if (code != nullptr) {
        remember(name, line, code);
    }
    return code;
}

}  // namespace

int add_traceback_entry(const char* name, int line) {
    // Set aside while the code object and the frame are made (see above).
    Ref pending = Ref::steal(take_raised_exception());
    Ref code = Ref::steal(code_for(name, line));
    if (!code) {
        return -1;
    }
    // A fresh frame has executed nothing, so its line is the code object's
    // first line: the line of this entry.
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                    state.module_dict, nullptr)));
    if (!frame) {
        return -1;
    }
    restore_raised_exception(pending.release());
    return PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace orvantide
