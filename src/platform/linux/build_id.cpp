// The binary's side of the build check; the header is generated at build
// time (cmake/build_id.cmake), so only this file and its twin in the
// families are compiled again when the identifier changes.
#include "platform/linux/families.h"
#include "qln_build_id.h"

namespace qln::platform::linux_backend {

const char* buildId() { return QLN_BUILD_ID; }

}  // namespace qln::platform::linux_backend
