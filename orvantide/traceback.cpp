// Traceback entries made with the public API alone: an empty code object per
// (name, line), a frame over it, PyTraceBack_Here. Each (name, line) gets its
// code object and frame once; they are kept in a table ordered by (name,
// line) and searched by bisection, so a hot failure path costs one lookup and
// one traceback object. The frame can be shared by any number of tracebacks:
// it has executed nothing, has no locals and no caller, and is never run.
#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>

#include "ref.hpp"
#include "state.hpp"

namespace orvantide {

namespace {

constexpr const char* source_file = "orvantide/base";

struct CodeEntry {
    const char* name;
    int line;
    PyObject* frame;  // over the entry's code object; owned for the life of the process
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

// Keeps `frame` in the table at `index`. A table that cannot grow just skips
// the caching; the caller's entry is made all the same.
void remember(Py_ssize_t index, const char* name, int line, PyObject* frame) {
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
    code_table[index] = CodeEntry{name, line, Py_NewRef(frame)};
    ++code_count;
}

// A new frame over a new code object for (name, line), or NULL with an
// exception set. A fresh frame has executed nothing, so its line is the code
// object's first line: the line of the entry.
PyObject* make_frame(const char* name, int line) {
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, name, line)));
    if (!code) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), state.module_dict,
        nullptr));
}

}  // namespace

int add_traceback_entry(const char* name, int line) {
    Py_ssize_t index = lower_bound(name, line);
    if (index < code_count && compare(code_table[index], name, line) == 0) {
        return PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(code_table[index].frame));
    }
    // The pending exception is set aside while the code object and the frame
    // are made: both may run Python code, which must not see it.
    Ref pending = Ref::steal(PyErr_GetRaisedException());
    Ref frame = Ref::steal(make_frame(name, line));
    if (!frame) {
        return -1;
    }
    // Making the frame may have run code (a collection's finalizers) that
    // added entries of its own, even this one.
    index = lower_bound(name, line);
    if (index < code_count && compare(code_table[index], name, line) == 0) {
        frame = Ref::borrow(code_table[index].frame);
    } else {
        remember(index, name, line, frame.get());
    }
    PyErr_SetRaisedException(pending.release());
    return PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace orvantide
