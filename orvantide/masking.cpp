// The masking rule for every text the module prints or records (see
// masking.hpp): the secrets it is given, in each form a string form shows
// them, and the passwords of URLs.
#include "masking.hpp"

#include <algorithm>
#include <utility>

#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

namespace orvantide {

namespace {

// Secrets shorter than this are masked only where they stand quoted, as a
// string form shows a string field: hidden in running text, a short value
// such as "e" would turn every "e" of the line into "***".
constexpr Py_ssize_t min_unquoted_length = 8;

// The stretches of a text to hide, each [start, end), kept in a buffer of
// their own: a line may show thousands of secrets.
class Spans {
public:
    Spans() = default;
    Spans(const Spans&) = delete;
    Spans& operator=(const Spans&) = delete;
    ~Spans() { PyMem_Free(spans_); }

    int add(Py_ssize_t start, Py_ssize_t end, bool quoted) {
        if (count_ == capacity_) {
            size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
            void* grown = capacity <= PY_SSIZE_T_MAX / sizeof(Span)
                              ? PyMem_Realloc(spans_, capacity * sizeof(Span))
                              : nullptr;
            if (grown == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            spans_ = static_cast<Span*>(grown);
            capacity_ = capacity;
        }
        spans_[count_++] = {start, end, quoted};
        return 0;
    }

    // Sorts the stretches and merges those that overlap, so that each part
    // of the text is hidden once, by one mask, whichever secrets it holds;
    // a stretch that holds a quoted form is masked quoted.
    void merge() {
        std::sort(spans_, spans_ + count_,
                  [](const Span& a, const Span& b) { return a.start < b.start; });
        size_t merged = 0;
        for (size_t i = 0; i < count_; ++i) {
            if (merged > 0 && spans_[i].start < spans_[merged - 1].end) {
                spans_[merged - 1].end = std::max(spans_[merged - 1].end, spans_[i].end);
                spans_[merged - 1].quoted = spans_[merged - 1].quoted || spans_[i].quoted;
            } else {
                spans_[merged++] = spans_[i];
            }
        }
        count_ = merged;
    }

    struct Span {
        Py_ssize_t start;
        Py_ssize_t end;
        bool quoted;  // masked as "'***'", the form a repr shows a secret in
    };
    const Span* begin() const { return spans_; }
    const Span* end() const { return spans_ + count_; }
    size_t size() const { return count_; }

private:
    Span* spans_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// Adds each place `form` stands in `text`, overlapping ones included.
// Returns 0, or -1 with an exception set.
int find_every(PyObject* text, PyObject* form, bool quoted, Spans& spans) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t size = PyUnicode_GET_LENGTH(form);
    if (size == 0) {
        return 0;
    }
    for (Py_ssize_t at = 0; at + size <= length;) {
        Py_ssize_t found = PyUnicode_Find(text, form, at, length, 1);
        if (found == -2) {
            return -1;
        }
        if (found < 0) {
            break;
        }
        if (spans.add(found, found + size, quoted) < 0) {
            return -1;
        }
        at = found + 1;
    }
    return 0;
}

// Finds one secret in each form a string form shows it: quoted with its
// escapes, as the repr of a field shows it; and, when it is long enough not
// to occur by chance, bare, and escaped as it stands inside the repr of a
// longer string: Python's repr quotes with ' and escapes a ' unless the
// string holds a ' and no ", so a secret holding ' is written both ways.
int find_secret(PyObject* text, PyObject* secret, Spans& spans) {
    Ref quoted = Ref::steal(PyObject_Repr(secret));
    if (!quoted) {
        return -1;
    }
    if (find_every(text, quoted.get(), true, spans) < 0) {
        return -1;
    }
    if (PyUnicode_GET_LENGTH(secret) < min_unquoted_length) {
        return 0;
    }
    Ref escaped = Ref::steal(
        PyUnicode_Substring(quoted.get(), 1, PyUnicode_GET_LENGTH(quoted.get()) - 1));
    if (!escaped || find_every(text, secret, false, spans) < 0) {
        return -1;
    }
    if (PyUnicode_Compare(escaped.get(), secret) != 0 &&
        find_every(text, escaped.get(), false, spans) < 0) {
        return -1;
    }
    if (PyUnicode_READ_CHAR(quoted.get(), 0) != '"') {
        return 0;
    }
    Ref quote_escaped =
        Ref::steal(PyUnicode_Replace(escaped.get(), names.quote, names.escaped_quote, -1));
    return quote_escaped ? find_every(text, quote_escaped.get(), false, spans) : -1;
}

// `text` with each of the (merged) `spans` replaced by its mask.
PyObject* hide_spans(PyObject* text, const Spans& spans) {
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) {
        return nullptr;
    }
    Py_ssize_t copied = 0;
    for (const Spans::Span& span : spans) {
        Ref before = Ref::steal(PyUnicode_Substring(text, copied, span.start));
        if (!before || PyList_Append(pieces.get(), before.get()) < 0 ||
            PyList_Append(pieces.get(),
                          span.quoted ? names.quoted_masked_secret : names.masked_secret) < 0) {
            return nullptr;
        }
        copied = span.end;
    }
    Ref rest = Ref::steal(PyUnicode_Substring(text, copied, PyUnicode_GET_LENGTH(text)));
    if (!rest || PyList_Append(pieces.get(), rest.get()) < 0) {
        return nullptr;
    }
    auto count = static_cast<size_t>(PyList_GET_SIZE(pieces.get()));
    return join_texts(&PyList_GET_ITEM(pieces.get(), 0), count);
}

// Characters that end the "user:password" of a URL's authority.
bool ends_userinfo(Py_UCS4 c) {
    return c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '\'' || c == '"' ||
           c == '<' || c == '>' || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == ',' || Py_UNICODE_ISSPACE(c);
}

// The length of the "//" or "%2F%2F" that starts an authority at `at`, or 0.
Py_ssize_t authority_start(int kind, const void* data, Py_ssize_t length, Py_ssize_t at) {
    if (at + 1 < length && PyUnicode_READ(kind, data, at) == '/' &&
        PyUnicode_READ(kind, data, at + 1) == '/') {
        return 2;
    }
    auto escaped_slash = [&](Py_ssize_t i) {
        if (i + 2 >= length || PyUnicode_READ(kind, data, i) != '%' ||
            PyUnicode_READ(kind, data, i + 1) != '2') {
            return false;
        }
        Py_UCS4 letter = PyUnicode_READ(kind, data, i + 2);
        return letter == 'F' || letter == 'f';
    };
    return escaped_slash(at) && escaped_slash(at + 3) ? 6 : 0;
}

// `text` with the password of every "//user:password@" replaced by "***".
// One pass: each authority is read up to the first character that ends it.
int hide_url_passwords(Ref& text) {
    Ref source = Ref::borrow(text.get());
    int kind = PyUnicode_KIND(source.get());
    const void* data = PyUnicode_DATA(source.get());
    Py_ssize_t length = PyUnicode_GET_LENGTH(source.get());
    Ref pieces;  // the text between the passwords, and a mask for each
    Py_ssize_t copied = 0;
    for (Py_ssize_t at = 0; at < length;) {
        Py_ssize_t opener = authority_start(kind, data, length, at);
        if (opener == 0) {
            ++at;
            continue;
        }
        Py_ssize_t start = at + opener;
        Py_ssize_t colon = -1;
        Py_ssize_t end = start;
        while (end < length && !ends_userinfo(PyUnicode_READ(kind, data, end))) {
            if (colon < 0 && PyUnicode_READ(kind, data, end) == ':') {
                colon = end;
            }
            ++end;
        }
        if (end < length && PyUnicode_READ(kind, data, end) == '@' && colon >= 0 &&
            colon + 1 < end) {
            if (!pieces) {
                pieces = Ref::steal(PyList_New(0));
            }
            Ref before = Ref::steal(PyUnicode_Substring(source.get(), copied, colon + 1));
            if (!pieces || !before || PyList_Append(pieces.get(), before.get()) < 0 ||
                PyList_Append(pieces.get(), names.masked_secret) < 0) {
                return -1;
            }
            copied = end;
        }
        at = end > at ? end : at + 1;
    }
    if (!pieces) {
        return 0;
    }
    Ref rest = Ref::steal(PyUnicode_Substring(source.get(), copied, length));
    if (!rest || PyList_Append(pieces.get(), rest.get()) < 0) {
        return -1;
    }
    auto count = static_cast<size_t>(PyList_GET_SIZE(pieces.get()));
    Ref joined = Ref::steal(join_texts(&PyList_GET_ITEM(pieces.get(), 0), count));
    if (!joined) {
        return -1;
    }
    text = std::move(joined);
    return 0;
}

}  // namespace

PyObject* mask_text(PyObject* text, PyObject* secrets) {
    Ref masked = Ref::borrow(text);
    if (secrets != nullptr) {
        // Each secret once. The places of all of them are found in the text
        // as it was given and hidden together, so that secrets that overlap
        // are hidden whole, and the order they were found in plays no part.
        // The secrets are exact strs, so none of this runs any code.
        Ref unique = Ref::steal(PySet_New(secrets));
        Ref listed = unique ? Ref::steal(PySequence_List(unique.get())) : Ref();
        if (!listed) {
            return nullptr;
        }
        Spans spans;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
            PyObject* secret = PyList_GET_ITEM(listed.get(), i);
            if (PyUnicode_GET_LENGTH(secret) > 0 && find_secret(text, secret, spans) < 0) {
                return nullptr;
            }
        }
        if (spans.size() > 0) {
            spans.merge();
            masked = Ref::steal(hide_spans(text, spans));
            if (!masked) {
                return nullptr;
            }
        }
    }
    if (hide_url_passwords(masked) < 0) {
        return nullptr;
    }
    return masked.release();
}

}  // namespace orvantide
