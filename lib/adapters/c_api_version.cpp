// Version of the library, as opposed to the header a caller compiled against.
#include "kelva.h"

extern "C" unsigned kelva_version(void) { return KELVA_VERSION_NUMBER; }
