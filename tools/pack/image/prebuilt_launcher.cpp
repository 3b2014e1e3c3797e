// The embedded prebuilt launcher image as bytes for the image writer.
#include "tools/pack/image/prebuilt_launcher.h"

extern "C" const unsigned char mervax_prebuilt_launcher[];
extern "C" const unsigned char mervax_prebuilt_launcher_end[];

const std::vector<uint8_t> &prebuilt_launcher()
{
    static const std::vector<uint8_t> image(mervax_prebuilt_launcher, mervax_prebuilt_launcher_end);
    return image;
}
