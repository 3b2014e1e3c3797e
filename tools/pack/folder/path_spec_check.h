// Pack-time check of the target directory's path spec, with the product
// name and the version text put in where it uses them. The launcher expands the
// spec at run time and removes the folder it names when the run ends, so a
// spec must name a fresh folder below an absolute one.
#pragma once

#include <string>

#include "payload/format.h"

// Throws pack_error with the reason when the spec cannot make a usable
// absolute directory, or can make one that is no Windows name or lies
// outside the folder it begins with; warns when every run would use the one
// folder. Where the spec uses {PRODUCT} or a version key, the folder names
// are checked with product and version put in.
void check_target_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version);

// {PROGRAM}, {PROGRAM_BASE} and {PROGRAM_DIR} are not: the launcher's parent
// expands them from argv[0] as its caller gave it, its child from its own
// full path, so the two would name different folders.
bool key_allowed_in_target_spec(spec_key key);
