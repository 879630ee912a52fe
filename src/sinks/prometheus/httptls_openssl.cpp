#include "sinks/prometheus/httptls.h"

#include <CivetServer.h>
#include <civetweb.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace sensortool {

namespace {

// The certificate and key the server's TLS context is given, and why they
// could not be used. civetweb calls back with its own user data (the
// CivetServer), so they are kept here; one server a process.
struct TlsFiles
{
    std::string certFile;
    std::string keyFile;
    std::string failure;
};
TlsFiles g_tls;

std::string openSslError()
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

// civetweb has made the context (its protocol versions and options); the
// certificate, with the chain after it in the same file as the exporter
// toolkit reads it, and the key come from their own files, which civetweb's
// single-file setting cannot take. 0: civetweb goes on setting it up.
int initTls(void *context, void *)
{
    auto *ssl = static_cast<SSL_CTX *>(context);
    if (SSL_CTX_use_certificate_chain_file(ssl, g_tls.certFile.c_str()) != 1) {
        g_tls.failure = "cannot use cert_file " + g_tls.certFile + ": " + openSslError();
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ssl, g_tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        g_tls.failure = "cannot use key_file " + g_tls.keyFile + ": " + openSslError();
        return -1;
    }
    if (SSL_CTX_check_private_key(ssl) != 1) {
        g_tls.failure
            = "key_file " + g_tls.keyFile + " is not the key of cert_file " + g_tls.certFile;
        return -1;
    }
    return 0;
}

} // namespace

bool httpTlsAvailable()
{
    return mg_check_feature(2) != 0; // civetweb's feature 2 is TLS
}

void addHttpTls(std::vector<std::string> &options, CivetCallbacks &callbacks,
    const std::string &certFile, const std::string &keyFile)
{
    g_tls = TlsFiles {certFile, keyFile, {}};
    callbacks.init_ssl = initTls;
    options[1] += 's'; // the port speaks HTTPS
    // TLS 1.2 and later, and in TLS 1.2 only suites with forward secrecy
    // and AEAD (ECDHE with AES-GCM or ChaCha20-Poly1305), as the exporter
    // toolkit's defaults; TLS 1.3's own suites are all so.
    options.insert(options.end(),
        {"ssl_protocol_version", "4", "ssl_cipher_list",
            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"});
}

std::string httpTlsFailure()
{
    return g_tls.failure;
}

} // namespace sensortool
