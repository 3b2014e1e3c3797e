// Pack-time checks of the build-time texts: the target directory's path
// spec, the product name and the version text. The launcher expands the
// spec at run time and removes the folder it names when the run ends, so a
// spec must name a fresh folder below an absolute one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Throws pack_error with the reason when the spec cannot make a usable
// absolute directory; warns when two runs at once would share it.
// product is checked too when the spec uses {PRODUCT}, version likewise.
void check_target_spec(const std::u16string &spec, const std::u16string &product, const std::u16string &version);

void check_product_name(const std::u16string &product);
// The version text and its four numbers for the version resource: up to
// four dot-separated numbers at its start (missing ones are 0).
std::vector<uint16_t> check_version_text(const std::u16string &version);
