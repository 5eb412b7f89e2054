#pragma once

#include <cstdint>

class xIOCPSessionBase;

// How the socket server tells the application what happens on a session.
// One object serves every session and is called from every completion worker
// at once; derived notifiers must be safe for that. For one connection the
// calls come in this order: OnSessionStart once (before the first receive is
// posted), OnSessionData per received block (never two at once for one
// session), OnSessionSent per completed send (on any worker, also beside
// OnSessionData; for a send the socket took at once, on the sending thread
// with the session's lock held), OnSessionTimer when a timer the session
// started has run out (on any worker, beside the others), OnSessionClose
// once, right before the session goes back to the pool.
class xIOCPNotifierBase
{
public:
    xIOCPNotifierBase() = default;
    xIOCPNotifierBase(const xIOCPNotifierBase&) = delete;
    xIOCPNotifierBase& operator=(const xIOCPNotifierBase&) = delete;
    virtual ~xIOCPNotifierBase() = default;

    virtual void OnSessionStart(xIOCPSessionBase* session) { (void)session; }
    // `length` is at least 1. Non-zero keeps the session and posts the next
    // receive; zero closes it.
    virtual int32_t OnSessionData(xIOCPSessionBase* session, const char* data, uint32_t length)
    {
        (void)session;
        (void)data;
        (void)length;
        return 1;
    }
    virtual void OnSessionSent(xIOCPSessionBase* session, uint32_t bytes)
    {
        (void)session;
        (void)bytes;
    }
    // The session's timer (StartTimer) ran out while its connection was open.
    virtual void OnSessionTimer(xIOCPSessionBase* session) { (void)session; }
    virtual void OnSessionClose(xIOCPSessionBase* session) { (void)session; }
};
