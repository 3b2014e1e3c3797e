// The launcher's own command-line splitter, with the rules of the system's
// CommandLineToArgvW, so that the parent takes its command line apart as the
// child's C runtime and the system's splitter will, without loading the
// shell library for it.
#pragma once

#include <stddef.h>

// The most elements a command line of CHILD_COMMAND_LINE_UNITS (32768) units
// splits into: every other unit a separator, plus element 0 and a spare.
#define SPLIT_ELEMENTS_MAX (32768 / 2 + 2)
// The elements' text with one NUL each: never more than the line's units and
// one NUL per element, or a module path of up to 32768 units for an empty line.
#define SPLIT_TEXT_UNITS (32768 + SPLIT_ELEMENTS_MAX)

// Splits `line` as CommandLineToArgvW does: element 0 is the program name,
// quoted or not but never escaped; the others are separated by blanks and
// tabs, with quotation marks grouping and 2n (2n + 1) backslashes before a
// quotation mark giving n backslashes and a group mark (a literal mark), and
// inside a group, each third quotation mark of a run is a literal one. An
// empty line gives one element, this program's module path. The elements'
// text goes into `text` (capacity in units), their starts into `elements`
// (capacity in pointers, a null one after the last counted). Returns the
// element count, or -1 when either buffer is too small (or the module path
// cannot be had); writes nothing beyond the capacities.
int split_command_line(const wchar_t *line, wchar_t *text, size_t text_capacity, wchar_t **elements,
                       size_t element_capacity);
