#pragma once

#include <cstdint>
#include <string>

class CFTPSession;

// The command table and the handlers of the control connection. Every
// handler runs on a completion worker inside CFTPSession::ProcessCommands
// with the session's commandLock held; the verb is already upper case.
class CFTPCmds
{
public:
    using Handler = int (*)(CFTPSession& session, const std::string& verb, const std::string& param);

    struct tagCmdRow
    {
        char szName[10];
        char szHelp[102];
        Handler pfnHandler;
    };
    static constexpr int kCommandCount = 32;

    // Login gate, table look-up, handler; 1 when a handler ran, otherwise
    // the result of the reply sent.
    static int DispatchCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static const tagCmdRow* FindCommand(const std::string& verb);

    // Data connections and transfers (FTPTransferCmds.cpp).
    static int DoPORTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoPASVCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoLISTCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoSTORCmd(CFTPSession& session, const std::string& verb, const std::string& param);
    static int DoRETRCmd(CFTPSession& session, const std::string& verb, const std::string& param);
};
