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

// Where line `number` of the listing (from 1) starts; the size past the
// last line.
consteval std::size_t line_start(int number) {
    std::size_t start = 0;
    for (int current = 1; current < number && start < listing_size; ++start) {
        current += listing_text[start] == '\n';
    }
    return start;
}

inline constexpr int listing_line_count = [] {
    int count = 0;
    for (std::size_t i = 0; i < listing_size; ++i) {
        count += listing_text[i] == '\n';
    }
    return count;
}();

// Whether line `number`, its indentation left out, starts with `statement`.
consteval bool line_starts_with(int number, std::string_view statement) {
    std::size_t at = line_start(number);
    while (at < listing_size && listing_text[at] == ' ') {
        ++at;
    }
    for (std::size_t i = 0; i < statement.size(); ++i, ++at) {
        if (at >= listing_size || listing_text[at] == '\n' || listing_text[at] != statement[i]) {
            return false;
        }
    }
    return true;
}

// The number of the first line, from line `from` on, whose text, its
// indentation left out, starts with `statement`.
consteval int line_of(std::string_view statement, int from = 1) {
    for (int number = from; number <= listing_line_count; ++number) {
        if (line_starts_with(number, statement)) {
            return number;
        }
    }
    statement_not_in_listing();
    return 0;
}

// Puts the listing into linecache's cache under the file name of the
// traceback entries, unless it holds that name already. An import must not
// fail for it, so a failure of the Exception family is cleared; returns -1
// only with another exception (KeyboardInterrupt) set.
int register_listing();

}  // namespace orvantide
