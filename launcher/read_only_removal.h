// Clearing the read-only attribute of a file whose removal it blocks, inside
// the folder being removed and nowhere else. The removal that calls it is the
// clean-up's (cleanup.cpp).
#pragma once

// Clears FILE_ATTRIBUTE_READONLY of the file `path`, so that a refused
// deletion can be tried again. Only when `path` names, below `root`, a plain
// file that lies where its name says: no component after root is "." or "..",
// no link on the way (the file's final path is root's final path followed by
// the rest of the name), and the file is neither a link nor any other reparse
// point nor a folder. True when the attribute was set and is now cleared;
// false, having changed nothing, in every other case.
bool clear_read_only_inside(const wchar_t *root, const wchar_t *path);
