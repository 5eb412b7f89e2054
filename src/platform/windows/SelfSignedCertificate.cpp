#include "platform/SelfSignedCertificate.h"

bool MakeSelfSignedCertificate(const std::string&, const std::string&, const std::string&, std::string&,
                               std::string& error)
{
    error = "TLS is not supported in the Windows build";
    return false;
}
