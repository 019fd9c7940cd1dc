// Connects the format registry to the I/O parameters and the I/O component. It lives with the
// format units because their archive is linked whole: this initialiser runs in every program that
// can load or save files.
#include "io/pxformatreg.h"

namespace {
[[maybe_unused]] const bool registryLinked = PXInstallRegistryLink();
}  // namespace
