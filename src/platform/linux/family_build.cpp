// Linked into every family library (not into the binary): the build it was
// made in, which the binary compares with its own before using the family.
#include "qln_build_id.h"

extern "C" __attribute__((visibility("default"))) const char qln_family_build[] = QLN_BUILD_ID;
