// What the three rules share: a read-only view of a line, the stretches of
// it to hide, and each rule's search, which adds the stretches it finds.
// No search runs Python code: the line is an exact str, read in place.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "rules.def"

namespace orvantide::secrets {

// The character classes the rules read names and tokens by: ASCII only.
inline bool is_lower(Py_UCS4 c) {
    return c >= 'a' && c <= 'z';
}
inline bool is_upper(Py_UCS4 c) {
    return c >= 'A' && c <= 'Z';
}
inline bool is_digit(Py_UCS4 c) {
    return c >= '0' && c <= '9';
}
inline bool is_letter(Py_UCS4 c) {
    return is_lower(c) || is_upper(c);
}
inline bool is_alnum(Py_UCS4 c) {
    return is_letter(c) || is_digit(c);
}
inline bool is_quote(Py_UCS4 c) {
    return c == '\'' || c == '"';
}

// A str's characters, read in place.
struct TextView {
    int kind;
    const void* data;
    Py_ssize_t length;

    explicit TextView(PyObject* text)
        : kind(PyUnicode_KIND(text)),
          data(PyUnicode_DATA(text)),
          length(PyUnicode_GET_LENGTH(text)) {}
    Py_UCS4 operator[](Py_ssize_t at) const { return PyUnicode_READ(kind, data, at); }
    // The character at `at`, or 0 outside the text.
    Py_UCS4 get(Py_ssize_t at) const { return at >= 0 && at < length ? (*this)[at] : 0; }

    // The first place from `from` on whose character is ASCII and marked in
    // `wanted`, or `length`: one tight loop for each width of character.
    template <typename Table>
    Py_ssize_t next(Py_ssize_t from, const Table& wanted) const {
        switch (kind) {
            case PyUnicode_1BYTE_KIND:
                return next_of(static_cast<const Py_UCS1*>(data), from, wanted);
            case PyUnicode_2BYTE_KIND:
                return next_of(static_cast<const Py_UCS2*>(data), from, wanted);
            default:
                return next_of(static_cast<const Py_UCS4*>(data), from, wanted);
        }
    }

private:
    template <typename Char, typename Table>
    Py_ssize_t next_of(const Char* characters, Py_ssize_t from, const Table& wanted) const {
        for (Py_ssize_t at = from; at < length; ++at) {
            if (characters[at] < 128 && wanted[characters[at]]) {
                return at;
            }
        }
        return length;
    }
};

// A growable array of plain values in memory of the interpreter's own, so
// that running out of it raises MemoryError.
template <typename T>
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { PyMem_Free(items_); }

    // Returns 0, or -1 with MemoryError set.
    int push(const T& item) {
        if (count_ == capacity_ && reserve(capacity_ == 0 ? 16 : capacity_ * 2) < 0) {
            return -1;
        }
        items_[count_++] = item;
        return 0;
    }
    int reserve(size_t capacity) {
        void* grown = capacity <= PY_SSIZE_T_MAX / sizeof(T)
                          ? PyMem_Realloc(items_, capacity * sizeof(T))
                          : nullptr;
        if (grown == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        items_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return 0;
    }
    void resize(size_t count) { count_ = count; }  // within the capacity
    void swap(Buffer& other) {
        std::swap(items_, other.items_);
        std::swap(count_, other.count_);
        std::swap(capacity_, other.capacity_);
    }
    T& operator[](size_t at) { return items_[at]; }
    const T& operator[](size_t at) const { return items_[at]; }
    T* begin() { return items_; }
    T* end() { return items_ + count_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + count_; }
    size_t size() const { return count_; }

private:
    T* items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// A stretch [start, end) of a line to hide; `quoted` for one hidden as
// "'***'", the form a repr shows a string in.
struct Span {
    Py_ssize_t start;
    Py_ssize_t end;
    bool quoted;
};
// The stretches of a line to hide: a line may show thousands.
using Spans = Buffer<Span>;

// -- Rule two, names (named.cpp).

// How a credential's name guards its value (rules.def); `declared` for
// what an object declares secret, which is one whatever its shape.
enum class Guard { none, shaped, strict, declared };

// The guard of the ASCII name of `size` bytes at `name`: none when it names
// no credential.
Guard guard_of(const char* name, size_t size);
// The guard of `name`, when a str; none for anything else. Runs no code.
Guard guard_of(PyObject* name);

// Whether the value [start, end) of `text`, under a name of `guard`, could
// be a credential: the shape gate.
bool could_be_credential(const TextView& text, Py_ssize_t start, Py_ssize_t end, Guard guard);
// The same for a whole str.
bool could_be_credential(PyObject* value, Guard guard);

// Adds every value the line shows under a credential's name (or under a
// name of `declared`, a set of strs or NULL, whatever its shape) that the
// gate lets through. Returns 0, or -1.
int find_named_values(PyObject* line, PyObject* declared, Spans& spans);

// Whether `line` shows nothing that rule two or three could start on (no
// separator a name is followed by, no mark or first letter of a format at
// a word's start): a cheap first pass, which may say no for a line with
// nothing to mask (formats.cpp).
bool holds_nothing_to_mask(PyObject* line);

// -- Rule three, formats (formats.cpp): tokens that say what they are, the
// credentials of an authentication scheme, private-key blocks and the
// passwords of URLs. Returns 0, or -1.
int find_formats(PyObject* line, Spans& spans);

// -- Rule one, declared secrets (declared_forms.cpp; declared_walk.cpp finds them): every place
// where one of `secrets` (exact strs) stands in the line, in each form a string form shows it.
// Returns 0, or -1.
int find_exact(PyObject* line, PyObject* secrets, Spans& spans);

}  // namespace orvantide::secrets
