// Linking a launcher for one application from the kit: the payload block
// goes into the generated app_config assembly (.incbin), the texts into it
// and into the version resource, and the MinGW tools link it with the kit's
// libraries. Nothing here reads the block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct launcher_texts {
    std::u16string product;
    std::u16string version;
    std::vector<uint16_t> version_numbers; // four
    std::u16string target_spec;
    std::optional<std::string> icon; // path of a .ico
};

// The kit folder: --kit, else MERVAX_KIT, else kit/ beside the packer, else
// ../share/mervax-onefile/kit from the packer's folder. Throws pack_error
// naming the places looked at when none holds a complete kit.
std::string find_kit(const std::optional<std::string> &kit_option);

// Links work_dir/launcher.exe around block_file (block_size bytes) and
// checks that it imports only Windows system libraries. Returns its path.
std::string link_launcher(const std::string &kit, const std::string &work_dir, const std::string &block_file,
                          uint64_t block_size, const launcher_texts &texts);

// Throws pack_error when the file is not a usable .ico.
void check_icon_file(const std::string &path);
