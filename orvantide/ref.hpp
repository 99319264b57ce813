// The owning reference handle: one Ref owns one strong reference (or none).
// Named constructors say what happens to the count (steal takes a new
// reference, borrow adds one), so a reader never has to guess whether a
// pointer was counted; the handle is move-only.
#pragma once

#include <Python.h>

namespace orvantide {

class Ref {
public:
    Ref() noexcept = default;

    // Takes over a new reference (or NULL, as the C API returns on error).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference of its own to a borrowed pointer.
    static Ref borrow(PyObject* object) noexcept { return Ref(Py_XNewRef(object)); }

    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    // The handle is updated before the old object is released, as Py_SETREF
    // does, so a destructor that runs Python code never sees a stale pointer.
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = object_;
        object_ = other.object_;
        other.object_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller.
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

}  // namespace orvantide
