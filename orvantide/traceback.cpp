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

struct FrameEntry {
    const char* name;
    int line;
    PyObject* frame;  // over the entry's code object; owned for the life of the process
};

FrameEntry* frame_table = nullptr;
Py_ssize_t frame_count = 0;
Py_ssize_t frame_capacity = 0;

int compare(const FrameEntry& entry, const char* name, int line) {
    int order = std::strcmp(entry.name, name);
    if (order != 0) {
        return order;
    }
    return (entry.line > line) - (entry.line < line);
}

// The index of the entry for (name, line), or where it would be inserted.
Py_ssize_t lower_bound(const char* name, int line) {
    Py_ssize_t low = 0;
    Py_ssize_t high = frame_count;
    while (low < high) {
        Py_ssize_t middle = low + (high - low) / 2;
        if (compare(frame_table[middle], name, line) < 0) {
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
    if (frame_count == frame_capacity) {
        Py_ssize_t capacity = frame_capacity == 0 ? 16 : frame_capacity * 2;
        void* grown = PyMem_Realloc(frame_table, sizeof(FrameEntry) * static_cast<size_t>(capacity));
        if (grown == nullptr) {
            return;
        }
        frame_table = static_cast<FrameEntry*>(grown);
        frame_capacity = capacity;
    }
    std::memmove(frame_table + index + 1, frame_table + index,
                 sizeof(FrameEntry) * static_cast<size_t>(frame_count - index));
    frame_table[index] = FrameEntry{name, line, Py_NewRef(frame)};
    ++frame_count;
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
    if (index < frame_count && compare(frame_table[index], name, line) == 0) {
        return PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame_table[index].frame));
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
    if (index < frame_count && compare(frame_table[index], name, line) == 0) {
        frame = Ref::borrow(frame_table[index].frame);
    } else {
        remember(index, name, line, frame.get());
    }
    PyErr_SetRaisedException(pending.release());
    return PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace orvantide
