#pragma once

#include <sys/stat.h>

#include "platform/FileSystem.h"

// An xPathInfo from what stat(2) found. Shared by the Linux files of
// src/platform only.
void FillPathInfo(const struct stat& status, xPathInfo& info);
