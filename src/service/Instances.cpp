// The library's single instances. They live in this one translation unit so
// that they are built in declaration order when the library is loaded and
// destroyed in reverse order when it is unloaded.
#include "foundation/Application.h"
#include "log/FileLog.h"

namespace
{
xFileLog theFileLog;
xApplication theApplication;
}

template <>
xFileLog& xSingleInstance<xFileLog>::Instance()
{
    return theFileLog;
}

xApplication& xApplication::Instance()
{
    return theApplication;
}
