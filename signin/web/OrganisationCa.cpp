/*
 * Rebuilds the browser's certificates as OpenSSL objects and verifies the page's own one against a
 * store filled from the organisation's CA file alone. The rest of the chain only helps to build a
 * path and is not a source of trust.
 */
#include "signin/web/OrganisationCa.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zelqa {

namespace {

struct Free {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    // Frees the certificates along with the stack, so a pushed certificate belongs to the stack.
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

std::unique_ptr<X509, Free> fromDer(const QByteArray& der) {
    // d2i_X509 advances the pointer it is given, hence a local one; bytes it cannot parse give
    // null.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return std::unique_ptr<X509, Free>(d2i_X509(nullptr, &bytes, der.size()));
}

}  // namespace

bool signedByOrganisationCa(const QList<QByteArray>& chain, const std::filesystem::path& caFile,
                            const QString& host) {
    if (chain.isEmpty() || caFile.empty() || host.isEmpty()) return false;
    std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
    if (!store || X509_STORE_load_file(store.get(), caFile.c_str()) != 1) return false;
    auto leaf = fromDer(chain.front());
    if (!leaf) return false;
    std::unique_ptr<STACK_OF(X509), Free> intermediates(sk_X509_new_null());
    // Starts at 1 because entry 0 is the leaf. Unreadable entries are skipped, and release()
    // follows only a successful push, so each certificate has one owner.
    for (qsizetype i = 1; i < chain.size(); ++i)
        if (auto c = fromDer(chain[i]); c && sk_X509_push(intermediates.get(), c.get()) > 0) c.release();
    std::unique_ptr<X509_STORE_CTX, Free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
        return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const QByteArray name = host.toUtf8();
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.constData()) != 1 &&
        X509_VERIFY_PARAM_set1_host(param, name.constData(), static_cast<size_t>(name.size())) != 1)
        return false;
    return X509_verify_cert(ctx.get()) == 1;
}

}  // namespace zelqa
