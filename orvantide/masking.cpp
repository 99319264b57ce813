// The masking rule for every text the module prints or records (see
// masking.hpp): the secrets it is given, in each form a string form shows
// them, and the passwords of URLs.
#include "masking.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "credential_names.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "secret_finder.hpp"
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

// `text` as JSON writes it inside its quotes: `"` and `\` escaped, control
// characters as \n, \t, ... or \u00XX, and with `ascii` every character
// outside printable ASCII as \uXXXX (a surrogate pair beyond the BMP), as
// json.dumps does by default. New reference, or NULL.
PyObject* json_escaped(PyObject* text, bool ascii) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // At most 12 characters for each: a surrogate pair's two \uXXXX.
    if (length > PY_SSIZE_T_MAX / (12 * static_cast<Py_ssize_t>(sizeof(Py_UCS4)))) {
        return PyErr_NoMemory();
    }
    auto* out = static_cast<Py_UCS4*>(
        PyMem_Malloc(static_cast<size_t>(length) * 12 * sizeof(Py_UCS4) + sizeof(Py_UCS4)));
    if (out == nullptr) {
        return PyErr_NoMemory();
    }
    static constexpr char hex[] = "0123456789abcdef";
    Py_ssize_t size = 0;
    auto unicode_escape = [&](Py_UCS4 unit) {
        out[size++] = '\\';
        out[size++] = 'u';
        for (int shift = 12; shift >= 0; shift -= 4) {
            out[size++] = static_cast<Py_UCS4>(hex[(unit >> shift) & 0xF]);
        }
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const char* named = c == '"'    ? "\\\""
                            : c == '\\' ? "\\\\"
                            : c == '\n' ? "\\n"
                            : c == '\r' ? "\\r"
                            : c == '\t' ? "\\t"
                            : c == '\b' ? "\\b"
                            : c == '\f' ? "\\f"
                                        : nullptr;
        if (named != nullptr) {
            out[size++] = static_cast<Py_UCS4>(named[0]);
            out[size++] = static_cast<Py_UCS4>(named[1]);
        } else if (c < 0x20 || (ascii && c > 0x7E && c <= 0xFFFF)) {
            unicode_escape(c);
        } else if (ascii && c > 0xFFFF) {
            Py_UCS4 v = c - 0x10000;
            unicode_escape(0xD800 | (v >> 10));
            unicode_escape(0xDC00 | (v & 0x3FF));
        } else {
            out[size++] = c;
        }
    }
    PyObject* escaped = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, size);
    PyMem_Free(out);
    return escaped;
}

// The forms of a string where a repr shows it escaped without its quotes,
// from `quoted`, its repr: as that repr escapes it, and, where the repr is
// quoted with ", as the repr of a longer string holding it quotes with '
// and escapes each '. Adds each to `forms` (a list). Returns 0, or -1.
int add_unquoted(PyObject* quoted, PyObject* forms) {
    Ref escaped = Ref::steal(PyUnicode_Substring(quoted, 1, PyUnicode_GET_LENGTH(quoted) - 1));
    if (!escaped || PyList_Append(forms, escaped.get()) < 0) {
        return -1;
    }
    if (PyUnicode_READ_CHAR(quoted, 0) != '"') {
        return 0;
    }
    Ref quote_escaped =
        Ref::steal(PyUnicode_Replace(escaped.get(), names.quote, names.escaped_quote, -1));
    return quote_escaped ? PyList_Append(forms, quote_escaped.get()) : -1;
}

// add_unquoted of the repr of `text`.
int add_escaped(PyObject* text, PyObject* forms) {
    Ref quoted = Ref::steal(PyObject_Repr(text));
    return quoted ? add_unquoted(quoted.get(), forms) : -1;
}

// The forms of `text` (whose repr is `quoted`) as it stands inside a line:
// `text` itself, escaped as a repr escapes it, and again as the repr of a
// repr or a JSON text (json.dumps's, with and without its ASCII escapes)
// escape that: a secret in a dict's repr inside an exception's arguments,
// or in an error text that quotes a JSON body. Into `forms`, a new list.
// Returns 0, or -1.
int escaped_forms(PyObject* text, PyObject* quoted, PyObject* forms) {
    if (PyList_Append(forms, text) < 0 || add_unquoted(quoted, forms) < 0) {
        return -1;
    }
    Py_ssize_t once = PyList_GET_SIZE(forms);
    for (bool ascii : {true, false}) {
        Ref json = Ref::steal(json_escaped(text, ascii));
        if (!json || PyList_Append(forms, json.get()) < 0) {
            return -1;
        }
    }
    // Each escaped once, escaped again.
    Py_ssize_t all = PyList_GET_SIZE(forms);
    for (Py_ssize_t i = 1; i < all; ++i) {
        Ref form = Ref::borrow(PyList_GET_ITEM(forms, i));
        if (add_escaped(form.get(), forms) < 0) {
            return -1;
        }
        if (i < once) {
            Ref json = Ref::steal(json_escaped(form.get(), true));
            if (!json || PyList_Append(forms, json.get()) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

// Adds the forms of one secret to `finder`. A secret of eight characters or
// more is found bare and in each escaped form, whether quotes surround it
// or not: a repr's ' quotes stay in the line around its mask, as "'***'"
// (a repr quoted with " is found whole, and masked so too). A shorter one
// only where it stands quoted: its repr, a JSON text's "...", and those
// escaped once more, as a repr inside a repr or a JSON text shows them.
int add_secret_forms(SecretFinder& finder, PyObject* secret) {
    Ref forms = Ref::steal(PyList_New(0));
    if (!forms) {
        return -1;
    }
    bool long_enough = PyUnicode_GET_LENGTH(secret) >= min_unquoted_length;
    Ref quoted = Ref::steal(PyObject_Repr(secret));
    if (!quoted) {
        return -1;
    }
    if (long_enough) {
        if (escaped_forms(secret, quoted.get(), forms.get()) < 0) {
            return -1;
        }
        if (PyUnicode_READ_CHAR(quoted.get(), 0) == '"' && finder.add(quoted.get(), true) < 0) {
            return -1;
        }
    } else {
        Ref json = Ref::steal(json_escaped(secret, true));
        Ref json_quoted =
            json ? Ref::steal(PyUnicode_FromFormat("\"%U\"", json.get())) : Ref();
        if (!json_quoted || PyList_Append(forms.get(), quoted.get()) < 0 ||
            PyList_Append(forms.get(), json_quoted.get()) < 0 ||
            add_escaped(quoted.get(), forms.get()) < 0 ||
            add_escaped(json_quoted.get(), forms.get()) < 0) {
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(forms.get()); ++i) {
        if (finder.add(PyList_GET_ITEM(forms.get(), i), !long_enough) < 0) {
            return -1;
        }
    }
    return 0;
}

// Adds to `spans` the places of every secret in `secrets` (exact strs) in
// `text`, found in one pass. Returns 0, or -1.
int find_secrets(PyObject* text, PyObject* secrets, Spans& spans) {
    SecretFinder finder;
    Ref iterator = Ref::steal(PyObject_GetIter(secrets));
    if (!iterator) {
        return -1;
    }
    while (Ref secret = Ref::steal(PyIter_Next(iterator.get()))) {
        if (PyUnicode_GET_LENGTH(secret.get()) > 0 &&
            add_secret_forms(finder, secret.get()) < 0) {
            return -1;
        }
    }
    if (PyErr_Occurred() || finder.finish() < 0) {
        return -1;
    }
    if (finder.empty()) {
        return 0;
    }
    return finder.find(text, [&spans](Py_ssize_t start, Py_ssize_t end, bool quoted) {
        return spans.add(start, end, quoted);
    });
}

// Characters of a field's name as a repr shows it before "=".
bool in_field_name(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
}

// The longest name a field or key may have to be looked at.
constexpr Py_ssize_t longest_field_name = 64;

// Whether the name at [start, end) of the text marks what follows it as a
// credential: by the credential-name rule, or as one of `declared` (a set
// of the names declared secret, or NULL). 1, 0, or -1.
int marks_secret(int kind, const void* data, Py_ssize_t start, Py_ssize_t end,
                 PyObject* declared) {
    char name[longest_field_name];
    Py_ssize_t size = end - start;
    if (size <= 0 || size > longest_field_name) {
        return 0;
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, start + i);
        if (c > 0x7F) {
            return 0;
        }
        name[i] = static_cast<char>(c);
    }
    if (is_credential_text(name, static_cast<size_t>(size))) {
        return 1;
    }
    if (declared == nullptr) {
        return 0;
    }
    Ref text = Ref::steal(PyUnicode_DecodeASCII(name, size, nullptr));
    return text ? PySet_Contains(declared, text.get()) : -1;
}

// The start of the name of the field or key whose value begins at `value`
// (its quote, or the b before it), into [*start, *end): "name=" as a
// model's or a dataclass's repr shows a field, or "'name': " and
// "\"name\": " as a dict's repr or a JSON text shows a key. False for
// anything else.
bool field_before(int kind, const void* data, Py_ssize_t value, Py_ssize_t* start,
                  Py_ssize_t* end) {
    Py_ssize_t at = value;
    if (at > 0 && PyUnicode_READ(kind, data, at - 1) == '=') {
        Py_ssize_t first = at - 1;
        while (first > 0 && at - first <= longest_field_name &&
               in_field_name(PyUnicode_READ(kind, data, first - 1))) {
            --first;
        }
        *start = first;
        *end = at - 1;
        return first < at - 1;
    }
    if (at > 0 && PyUnicode_READ(kind, data, at - 1) == ' ') {
        --at;
    }
    if (at < 2 || PyUnicode_READ(kind, data, at - 1) != ':') {
        return false;
    }
    Py_UCS4 quote = PyUnicode_READ(kind, data, at - 2);
    if (quote != '\'' && quote != '"') {
        return false;
    }
    Py_ssize_t closing = at - 2;
    Py_ssize_t first = closing;
    while (first > 0 && closing - first <= longest_field_name &&
           PyUnicode_READ(kind, data, first - 1) != quote) {
        --first;
    }
    if (first == 0 || PyUnicode_READ(kind, data, first - 1) != quote) {
        return false;
    }
    *start = first;
    *end = closing;
    return true;
}

// Adds to `spans` every string a line shows as the value of a field or key
// whose name marks a credential, quotes and all, whatever value was read
// for it elsewhere: what is hidden is what the line shows there. An empty
// string shows nothing and stays. A string that does not end is hidden to
// the end of the line. Returns 0, or -1.
int find_shown_fields(PyObject* text, PyObject* declared, Spans& spans) {
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t at = 0; at < length; ++at) {
        Py_UCS4 quote = PyUnicode_READ(kind, data, at);
        if (quote != '\'' && quote != '"') {
            continue;
        }
        bool bytes = at > 0 && PyUnicode_READ(kind, data, at - 1) == 'b';
        Py_ssize_t value = bytes ? at - 1 : at;
        Py_ssize_t name_start, name_end;
        if (!field_before(kind, data, value, &name_start, &name_end)) {
            continue;
        }
        int marked = marks_secret(kind, data, name_start, name_end, declared);
        if (marked <= 0) {
            if (marked < 0) {
                return -1;
            }
            continue;
        }
        Py_ssize_t end = at + 1;
        while (end < length && PyUnicode_READ(kind, data, end) != quote) {
            end += PyUnicode_READ(kind, data, end) == '\\' ? 2 : 1;
        }
        end = end < length ? end + 1 : length;
        if (end - at > 2 && spans.add(value, end, true) < 0) {
            return -1;
        }
        at = end - 1;
    }
    return 0;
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

PyObject* mask_text(PyObject* text, PyObject* secrets, PyObject* declared) {
    // The places of every secret and of every credential's shown value are
    // found in the text as it was given and hidden together, so that those
    // that overlap are hidden whole, and the order they were found in plays
    // no part. The secrets are exact strs, so none of this runs any code.
    Spans spans;
    if ((secrets != nullptr && find_secrets(text, secrets, spans) < 0) ||
        find_shown_fields(text, declared, spans) < 0) {
        return nullptr;
    }
    Ref masked = Ref::borrow(text);
    if (spans.size() > 0) {
        spans.merge();
        masked = Ref::steal(hide_spans(text, spans));
        if (!masked) {
            return nullptr;
        }
    }
    if (hide_url_passwords(masked) < 0) {
        return nullptr;
    }
    return masked.release();
}

}  // namespace orvantide
