// The credential-name rule (credential_names.hpp), over the words of a name.
#include "credential_names.hpp"

#include <initializer_list>
#include <string_view>

namespace orvantide {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '_' || c == '-' || c == '.' || c == ' '; }

// Whether a camelCase word starts at `at`: an upper-case letter after a
// lower-case one or a digit ("access|Token"), or the last of a run of
// upper-case letters before a lower-case one ("API|Key").
bool starts_camel_word(const char* text, size_t size, size_t at) {
    if (at == 0 || !is_upper(text[at])) {
        return false;
    }
    char before = text[at - 1];
    return is_lower(before) || is_digit(before) ||
           (is_upper(before) && at + 1 < size && is_lower(text[at + 1]));
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view each : words) {
        if (word == each) {
            return true;
        }
    }
    return false;
}

// Whether `word`, after `before` (both lower-cased; "" for none), makes the
// name a credential's.
bool marks_credential(std::string_view before, std::string_view word) {
    if (is_one_of(word, {"password", "passwords", "passwd", "passphrase", "secret", "secrets",
                         "token", "apikey", "apikeys", "auth", "authorization", "credential",
                         "credentials", "cookie", "cookies"})) {
        return true;
    }
    if (word == "tokens") {
        // How many tokens a model takes or used, not the tokens themselves.
        return !is_one_of(before, {"max", "min", "num", "n", "total", "prompt", "completion",
                                   "input", "output", "reasoning", "cached", "count"});
    }
    return (word == "key" || word == "keys") &&
           is_one_of(before, {"api", "private", "access", "subscription", "functions", "master",
                              "signing", "client", "session"});
}

}  // namespace

bool is_credential_text(const char* text, size_t size) {
    // Each word lower-cased into a buffer of its own, the one before kept in
    // the other; no word to match is longer.
    char words[2][16];
    int current = 0;
    std::string_view before;
    size_t at = 0;
    while (at < size) {
        if (is_separator(text[at])) {
            ++at;
            continue;
        }
        size_t start = at++;
        while (at < size && !is_separator(text[at]) && !starts_camel_word(text, size, at)) {
            ++at;
        }
        size_t length = at - start;
        char* word = words[current];
        if (length < sizeof words[0]) {
            for (size_t i = 0; i < length; ++i) {
                char c = text[start + i];
                word[i] = is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
            }
        } else {
            length = 0;  // too long to be one of them
        }
        std::string_view this_word(word, length);
        if (length > 0 && marks_credential(before, this_word)) {
            return true;
        }
        before = this_word;
        current = 1 - current;
    }
    return false;
}

bool is_credential_name(PyObject* name) {
    if (!PyUnicode_Check(name)) {
        return false;
    }
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return false;
    }
    return is_credential_text(utf8, static_cast<size_t>(size));
}

}  // namespace orvantide
