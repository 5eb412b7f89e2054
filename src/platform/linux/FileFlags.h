#pragma once

#include "platform/File.h"

// The open(2) flags of an eFileMode, without O_CLOEXEC. Shared by the Linux
// files of src/platform only.
int OpenFlagsOf(eFileMode mode);
