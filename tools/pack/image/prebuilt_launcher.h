// The prebuilt launcher image that the build embedded in this packer
// (prebuilt_launcher.S): the image that every launcher is completed from.
#pragma once

#include <cstdint>
#include <vector>

const std::vector<uint8_t> &prebuilt_launcher();
