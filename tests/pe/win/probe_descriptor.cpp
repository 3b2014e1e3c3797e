// The probe's launcher descriptor, alone in this file: the probe reads it
// from pe_probe.cpp only, where the compiler cannot know its zero fields
// and fold them into the code, so the values the image writer puts into
// the file are the ones read.
#include "payload/descriptor.h"

extern "C" const launcher_descriptor launcher_descriptor_record = LAUNCHER_DESCRIPTOR_PREBUILT;
