// The module's listing, orvantide/base: a Python rendering of what the
// module does, line for line, compiled in (CMake makes listing_text.hpp from
// it). The traceback entries name its lines, and the module registers it
// with linecache so that tracebacks and debuggers show them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "listing_text.hpp"

namespace orvantide {

// The file name of every code object and traceback entry the module makes:
// the listing's path in the source tree, and beside the installed module.
inline constexpr const char* listing_file_name = "orvantide/base";

// Not constexpr: a line constant whose statement is missing from the listing
// reaches it and does not compile.
void statement_not_in_listing();

// What follows walks the text by index rather than through string_view's
// members, which GCC 12 does not evaluate at compile time under
// -fsanitize=undefined.
inline constexpr std::size_t listing_size = sizeof listing_text - 1;

// Whether the line that starts at `at`, its indentation left out, starts
// with `statement`.
consteval bool starts_with(std::size_t at, std::string_view statement) {
    while (at < listing_size && listing_text[at] == ' ') {
        ++at;
    }
    for (std::size_t i = 0; i < statement.size(); ++i, ++at) {
        if (at >= listing_size || listing_text[at] != statement[i]) {
            return false;
        }
    }
    return true;
}

// The number of the first line, from line `from` on, whose text, its
// indentation left out, starts with `statement`, or 0: one walk through
// the text.
consteval int find_line(std::string_view statement, int from) {
    int number = 0;
    for (std::size_t at = 0; at < listing_size; ++at) {
        if (at == 0 || listing_text[at - 1] == '\n') {
            ++number;
            if (number >= from && starts_with(at, statement)) {
                return number;
            }
        }
    }
    return 0;
}

// The same, for a statement that must be there.
consteval int line_of(std::string_view statement, int from = 1) {
    int number = find_line(statement, from);
    if (number == 0) {
        statement_not_in_listing();
    }
    return number;
}

// Whether line `number` (from 1), its indentation left out, starts with
// `statement`.
consteval bool line_starts_with(int number, std::string_view statement) {
    return find_line(statement, number) == number;
}

// Puts the listing into linecache's cache under the file name of the
// traceback entries, unless it holds that name already, and makes the
// entries' frame globals, whose loader gives the listing once the cache is
// cleared. An import must not fail for it, so a failure of the Exception
// family is cleared; returns -1 only with another exception
// (KeyboardInterrupt) set.
int register_listing();

}  // namespace orvantide
