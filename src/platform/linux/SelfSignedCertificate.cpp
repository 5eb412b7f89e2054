#include "platform/SelfSignedCertificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace
{
struct tagFileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, tagFileCloser>;

std::string ErrorText()
{
    char buffer[256];
    ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
    return buffer;
}
}  // namespace

bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& commonName, std::string& fingerprint, std::string& error)
{
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    if (!key || !certificate) {
        error = ErrorText();
        return false;
    }
    X509* x = certificate.get();
    unsigned char serial[16];
    RAND_bytes(serial, sizeof(serial));
    serial[0] &= 0x7F;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof(serial), nullptr), BN_free);
    X509_set_version(x, 2);
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x));
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key.get());
    if (X509_sign(x, key.get(), EVP_sha256()) == 0) {
        error = ErrorText();
        return false;
    }
    {
        const mode_t previous = umask(077);
        FilePtr keyOut(std::fopen(keyFile.c_str(), "wb"));
        umask(previous);
        if (!keyOut || PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
            error = "cannot write " + keyFile;
            return false;
        }
    }
    FilePtr certOut(std::fopen(certificateFile.c_str(), "wb"));
    if (!certOut || PEM_write_X509(certOut.get(), x) != 1) {
        error = "cannot write " + certificateFile;
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    X509_digest(x, EVP_sha256(), digest, &digestLength);
    fingerprint.clear();
    for (unsigned int i = 0; i < digestLength; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), i == 0 ? "%02X" : ":%02X", digest[i]);
        fingerprint += hex;
    }
    return true;
}

