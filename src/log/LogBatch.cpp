#include "log/LogBatch.h"

#include "log/FileLog.h"

namespace
{
thread_local xLogBatch* tOpenBatch = nullptr;
}  // namespace

xLogBatch::xLogBatch()
{
    if (tOpenBatch != nullptr) {
        bJoined = true;
        return;
    }
    tOpenBatch = this;
}

xLogBatch::~xLogBatch()
{
    if (bJoined) {
        return;
    }
    Flush();
    tOpenBatch = nullptr;
}

void xLogBatch::FlushThisThread()
{
    if (tOpenBatch != nullptr) {
        tOpenBatch->Flush();
    }
}

bool xLogBatch::Keep(xFileLog& log, const std::string& fileLine, const std::string& echoLine)
{
    xLogBatch* batch = tOpenBatch;
    if (batch == nullptr) {
        return false;
    }
    if (batch->pLog != &log) {
        batch->Flush();
        batch->pLog = &log;
    }
    batch->lines += fileLine;
    batch->echo += echoLine;
    ++batch->nLines;
    if (batch->lines.size() >= kFlushBytes) {
        batch->Flush();
    }
    return true;
}

void xLogBatch::Flush()
{
    if (nLines == 0 || pLog == nullptr) {
        return;
    }
    pLog->AppendLines(lines, echo, nLines);
    lines.clear();
    echo.clear();
    nLines = 0;
}
