// Pack-time check of the target directory's path spec, with the build-time
// texts that its text keys put in. The launcher expands the spec at run time
// and removes the folder it names when the run ends, so a spec must name a
// fresh folder below an absolute one.
#pragma once

#include <string>

#include "payload/format.h"

// The texts that the text keys expand to, one for each spec_text.
struct build_texts {
    std::u16string product, version, file_version, product_version;
    const std::u16string &of(spec_text text) const;
};

// Throws pack_error with the reason when the spec cannot make a usable
// absolute directory, or can make one that is no Windows name or lies
// outside the folder it begins with; warns when every run would use the one
// folder. Where the spec uses a text key, the folder names are checked with
// that key's text put in.
void check_target_spec(const std::u16string &spec, const build_texts &texts);
// The texts as the launcher carries them: one version text for the three
// version keys.
void check_target_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version);

// The cache spec's rules: those of a target spec, and no key that varies
// from run to run anywhere in it, since every start must find the one
// folder again. It names the folder that holds the cached folders, one per
// build (payload/entry_digests.h). Throws pack_error with the reason.
void check_cache_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version);

// Not a key from the launcher's own path ({PROGRAM}, {PROGRAM_BASE},
// {PROGRAM_DIR}): the launcher's parent expands those from argv[0] as its
// caller gave it, its child from its own full path, so the two would name
// different folders.
bool key_allowed_in_target_spec(spec_key key);

// The help's lines on the keys, after a blank line: those a target spec may
// use, wrapped to the usage text's width, then those it may not.
std::string target_spec_keys_help();
