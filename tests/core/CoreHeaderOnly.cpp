// Includes only the public engine header, for the dependency check in CMakeLists.txt.
#include "core/Core.h"
