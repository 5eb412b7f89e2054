#pragma once

#include "zendro.h"

// The host's callback pairs as registered through the exports. A data
// channel copies them when it is made, so later registrations do not reach
// channels that already exist.
struct tagHostCallbacks
{
    ZENDRO_OnMsg onMsg = nullptr;
    void* onMsgUserData = nullptr;
    ZENDRO_OnFileUploadStart onUploadStart = nullptr;
    void* onUploadStartUserData = nullptr;
    ZENDRO_OnFileUploadData onUploadData = nullptr;
    void* onUploadDataUserData = nullptr;
    // Takes the place of onUploadData when both are registered.
    ZENDRO_OnFileUploadData64 onUploadData64 = nullptr;
    void* onUploadData64UserData = nullptr;
    ZENDRO_OnGetFtpStoragedFileName onStorageName = nullptr;
    void* onStorageNameUserData = nullptr;
    ZENDRO_OnFileUploadFinished onUploadFinished = nullptr;
    void* onUploadFinishedUserData = nullptr;
    ZENDRO_OnUploadReport onUploadReport = nullptr;
    void* onUploadReportUserData = nullptr;
};
