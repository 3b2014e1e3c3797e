// The order of a payload's entries, defined here and nowhere else: the
// application library first, then every other file in ascending order of
// its path relative to the application folder, compared byte by byte as
// UTF-8 with '/' between components ("B.txt" before "a.txt", "data.txt"
// before "data/x"). It depends on the names alone, never on the order in
// which a file system lists them, so every machine packs a folder into the
// same bytes; a folder's files stay together, which helps the compressor.
#pragma once

#include <string>
#include <vector>

#include "tools/pack/folder/app_folder.h"

// Puts entries into payload order, the entry whose relative path is
// library first. False (and entries sorted, nothing moved to the front)
// when no entry has that path.
bool put_in_payload_order(std::vector<pack_entry> &entries, const std::string &library);
