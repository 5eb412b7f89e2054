#pragma once

// Marks a class of which exactly one instance exists: a static object of the
// library, built at load and destroyed at unload (all of them are defined in
// one translation unit, so they are built in declaration order and destroyed
// in reverse). Instance() reaches it from anywhere.
template <class T>
class xSingleInstance
{
public:
    static T& Instance();

protected:
    xSingleInstance() = default;
    ~xSingleInstance() = default;
};
