#pragma once

// Root of the foundation classes. Holds no state.
class xObject
{
public:
    xObject() = default;
    xObject(const xObject&) = default;
    xObject& operator=(const xObject&) = default;
    virtual ~xObject() = default;
};
