// The launcher descriptor as the build links it into the prebuilt launcher:
// the magic and the layout version, every other field zero until the packer
// fills them in the file. Alone in this file so that no code that reads the
// record is compiled beside its initial values (see build_values.cpp).
#include "payload/descriptor.h"

extern "C" const launcher_descriptor launcher_descriptor_record = LAUNCHER_DESCRIPTOR_PREBUILT;
