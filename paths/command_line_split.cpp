// The command-line splitter: one pass over the line that writes each element
// as it goes, with the system's rules for element 0, for backslashes before
// a quotation mark, and for runs of quotation marks.
#include "paths/command_line_split.h"

#include <windows.h>

namespace {

struct split_output {
    wchar_t *text;
    size_t text_capacity;
    size_t used;
    wchar_t **elements;
    size_t element_capacity;
    size_t count;
    bool overflow;
};

void put_unit(split_output *out, wchar_t unit)
{
    if (out->used >= out->text_capacity) {
        out->overflow = true;
        return;
    }
    out->text[out->used++] = unit;
}

void start_element(split_output *out)
{
    // One slot stays free for the null pointer after the last element.
    if (out->count + 1 >= out->element_capacity) {
        out->overflow = true;
        return;
    }
    out->elements[out->count++] = out->text + (out->used < out->text_capacity ? out->used : 0);
}

bool is_separator(wchar_t unit)
{
    return unit == L' ' || unit == L'\t';
}

} // namespace

int split_command_line(const wchar_t *line, wchar_t *text, size_t text_capacity, wchar_t **elements,
                       size_t element_capacity)
{
    split_output out = {text, text_capacity, 0, elements, element_capacity, 0, false};
    if (element_capacity == 0)
        return -1;
    start_element(&out);
    if (*line == 0) {
        // The system names the program itself when it is given nothing.
        DWORD length = GetModuleFileNameW(NULL, text, (DWORD)(text_capacity > MAXDWORD ? MAXDWORD : text_capacity));
        if (length == 0 || length >= text_capacity)
            return -1;
        elements[1] = NULL;
        return 1;
    }

    // Element 0, the program name: up to the closing quotation mark when it
    // starts with one, else up to the first blank or tab. No escaping.
    const wchar_t *s = line;
    if (*s == L'"') {
        for (s++; *s != 0 && *s != L'"'; s++)
            put_unit(&out, *s);
        if (*s == L'"')
            s++;
    } else {
        for (; *s != 0 && !is_separator(*s); s++)
            put_unit(&out, *s);
    }
    put_unit(&out, 0);
    while (is_separator(*s))
        s++;
    bool open = *s != 0;
    if (open)
        start_element(&out);

    // The other elements. `quotes` counts the marks of the group in hand
    // modulo 3: 1 inside a group, 0 outside; `backslashes` the run just
    // written, which a quotation mark halves.
    unsigned quotes = 0;
    size_t backslashes = 0;
    while (*s != 0) {
        if (is_separator(*s) && quotes == 0) {
            put_unit(&out, 0);
            backslashes = 0;
            while (is_separator(*s))
                s++;
            open = *s != 0;
            if (open)
                start_element(&out);
        } else if (*s == L'\\') {
            put_unit(&out, L'\\');
            backslashes++;
            s++;
        } else if (*s == L'"') {
            // Half of the run stays; an odd run's last backslash escapes the
            // mark, which is then written as it is.
            size_t drop = (backslashes + 1) / 2;
            out.used -= drop <= out.used ? drop : out.used;
            if (backslashes % 2 == 1)
                put_unit(&out, L'"');
            else
                quotes++;
            backslashes = 0;
            // Each further mark of the run counts too; the third of a
            // group's marks is a literal one and leaves the group open.
            for (s++; *s == L'"'; s++) {
                if (++quotes == 3) {
                    put_unit(&out, L'"');
                    quotes = 0;
                }
            }
            if (quotes == 2)
                quotes = 0;
        } else {
            put_unit(&out, *s);
            backslashes = 0;
            s++;
        }
    }
    if (open)
        put_unit(&out, 0);
    if (out.overflow)
        return -1;
    elements[out.count] = NULL;
    return (int)out.count;
}
