#pragma once

#include <string>

// A throw-away certificate for trials and tests. Kept apart from the TLS
// streams so that zendro-host, which links nothing of the library, can
// build it too.

// Writes a throw-away self-signed certificate (P-256, valid for 30 days,
// subject `commonName`) and its key as PEM files (the key readable by the
// owner only); `fingerprint` receives the certificate's SHA-256 as colon
// separated hex. False with a reason in `error`.
bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& commonName, std::string& fingerprint, std::string& error);
