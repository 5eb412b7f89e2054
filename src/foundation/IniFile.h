#pragma once

#include <cstdint>
#include <string>

#include "foundation/Object.h"

// Reads integer settings from an INI file. Section and key names match
// without regard to case. Lives for one reading; one thread.
class xIniFile : public xObject
{
public:
    explicit xIniFile(std::wstring iniPath);
    // 1 when the file, section or key is missing; the value's leading digits
    // otherwise (0 when it starts with no digit).
    int32_t ReadInt(const std::wstring& section, const std::wstring& key) const;

private:
    std::wstring path;
};
