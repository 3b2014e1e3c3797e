// The packer's warnings: one line each on standard error, as they are met.
#include "tools/pack/host/pack_error.h"

#include <cstdio>

void pack_warning(const std::string &message)
{
    fprintf(stderr, "mervax-pack: warning: %s\n", message.c_str());
}
