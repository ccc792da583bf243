/*
 * Generates EC keys and X.509 certificates with OpenSSL, stores them as PEM files and reads them
 * back to sign further client certificates. makePki builds every key and certificate in memory,
 * each CA before the certificates it signs, and only then writes them out, so a failure while
 * generating leaves earlier files as they were. issueClientPair relies on an earlier makePki for
 * the same directory, because it loads the controller CA's key and certificate from there. Keys
 * and certificates sit in owning pointers, so a throw midway releases them.
 */
#include "testbed/Pki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

namespace zelqa::testbed {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kValidDays = 30;

// makePki calls this once per certificate, so no two of its certificates share a key.
KeyPtr newKey() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    if (!k) throw PkiError("cannot generate a key");
    return KeyPtr(k, &EVP_PKEY_free);
}

// Builds one extension from OpenSSL's text syntax. The context carries both certificates because
// "hash" is computed from the subject's public key and "keyid:always" is taken from the issuer's
// key identifier; both must be in place before the call.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw PkiError(std::string("cannot build extension ") + value);
    // X509_add_ext stores a copy, so `ext` still belongs to this function and is freed below.
    // Position -1 appends.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

enum class Kind { Ca, Server, Client };

// Without an `issuer` the certificate is self-signed: it names itself as issuer and `key` signs
// it. `issuer` and `issuerKey` belong together, so pass both or neither. `dnsName` matters for
// Kind::Server alone.
CertPtr makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, Kind kind,
                 const std::string& dnsName = {}) {
    CertPtr cert(X509_new(), &X509_free);
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    std::array<unsigned char, 16> serial{};
    RAND_bytes(serial.data(), serial.size());
    // Clearing the top bit (0xFF becomes 0x7F) keeps the serial within 127 bits, so its DER form
    // needs no leading zero byte and fits in 16 bytes.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets a peer whose clock runs a little behind accept the
    // certificate. The end also counts from now: 60 * 60 * 24 * 30 = 2592000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * kValidDays);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Zelqa testbed"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    X509* iss = issuer ? issuer : cert.get();
    // This copies the name, so for a self-signed certificate the O and CN entries must have been
    // added already.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
    addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
    if (issuer) addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
    switch (kind) {
        case Kind::Ca:
            // pathlen:0 lets the CA sign end certificates but no further CA beneath it.
            addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
            addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
            break;
        case Kind::Server:
            addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
            addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
            addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
            addExt(cert.get(), iss, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
            break;
        case Kind::Client:
            addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
            addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
            addExt(cert.get(), iss, NID_ext_key_usage, "clientAuth");
            break;
    }
    // The signature covers everything set above, so it comes last; a field changed afterwards
    // would no longer match it.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0)
        throw PkiError("cannot sign the certificate " + cn);
    return cert;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before the caller frees
    // the BIO.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string certPem(X509* cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), cert);
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // With no cipher and no password the PEM is unencrypted, which is why loadKey can read it back
    // without asking for one.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PkiError("cannot read " + file.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

CertPtr loadCert(const std::filesystem::path& file) {
    const std::string pem = readFile(file);
    // The BIO reads from `pem` in place, so the string must outlive it; declared first, it is
    // destroyed last.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!c) throw PkiError("cannot load the certificate " + file.string());
    return CertPtr(c, &X509_free);
}

KeyPtr loadKey(const std::filesystem::path& file) {
    const std::string pem = readFile(file);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (!k) throw PkiError("cannot load the key " + file.string());
    return KeyPtr(k, &EVP_PKEY_free);
}

// Gives two lowercase digits per byte, high half first: 0xAF becomes "af", and 24 bytes become 48
// characters.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> b(bytes);
    RAND_bytes(b.data(), static_cast<int>(b.size()));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string randomKeyText() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 24) {
        unsigned char c = 0;
        RAND_bytes(&c, 1);
        // Bytes 248 to 255 are drawn again, so the loop can take more than 24 rounds. The highest
        // accepted byte gives 247 % 62 = 61, the index of the last character.
        if (c < 248) out += kAlphabet[c % kAlphabet.size()];  // 248 = 4 * 62, no bias
    }
    return out;
}

void writePair(const std::filesystem::path& dir, const std::string& stem, X509* cert, EVP_PKEY* key) {
    writeFileAtomically(dir / (stem + ".crt"), certPem(cert), 0644);
    writeFileAtomically(dir / (stem + ".key"), keyPem(key), 0600);
}

}  // namespace

// A reader of `file` finds the old text or the new one, not a part of it, because the rename swaps
// the name in one step. The temporary file lies in the same directory since a rename cannot cross
// file systems.
void writeFileAtomically(const std::filesystem::path& file, const std::string& text, unsigned mode) {
    const std::filesystem::path tmp = file.string() + ".tmp";
    // open reduces the mode by the umask and ignores it when the temporary file already exists, so
    // fchmod sets the exact mode before any text is written.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw PkiError("cannot write " + tmp.string() + ": " + std::strerror(errno));
    ::fchmod(fd, static_cast<mode_t>(mode));
    std::size_t done = 0;
    // write may take less than it was offered, so `done` advances by what was accepted and the
    // rest is offered again. An interrupted call is simply repeated.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw PkiError("cannot write " + tmp.string() + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    // The text is forced to disk before the rename, so a crash cannot leave the final name on
    // content that was still unwritten.
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw PkiError("cannot flush " + tmp.string());
    std::error_code ec;
    std::filesystem::rename(tmp, file, ec);
    if (ec) throw PkiError("cannot rename to " + file.string() + ": " + ec.message());
}

void makePki(const std::filesystem::path& dir, const std::string& serverName) {
    // The name goes into the extension text "DNS:" + name, where a comma starts another entry:
    // "a.test,DNS:b.test" would yield two names instead of one.
    if (serverName.empty() || serverName.find_first_of(", \t\r\n") != std::string::npos)
        throw PkiError("the server name must be one DNS name");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw PkiError("cannot create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);

    auto ctlCaKey = newKey();
    auto ctlCa = makeCert(ctlCaKey.get(), "Zelqa testbed controller CA", nullptr, nullptr, Kind::Ca);
    auto gwCaKey = newKey();
    auto gwCa = makeCert(gwCaKey.get(), "Zelqa testbed gateway CA", nullptr, nullptr, Kind::Ca);
    auto ctlKey = newKey();
    auto ctl = makeCert(ctlKey.get(), serverName, ctlCa.get(), ctlCaKey.get(), Kind::Server, serverName);
    auto gwKey = newKey();
    auto gwc = makeCert(gwKey.get(), serverName, gwCa.get(), gwCaKey.get(), Kind::Server, serverName);
    auto cliKey = newKey();
    auto cli = makeCert(cliKey.get(), "zelqa-testbed-client", ctlCa.get(), ctlCaKey.get(), Kind::Client);

    writePair(dir, "controllerca", ctlCa.get(), ctlCaKey.get());
    writePair(dir, "gatewayca", gwCa.get(), gwCaKey.get());
    writePair(dir, "controller", ctl.get(), ctlKey.get());
    writePair(dir, "gateway", gwc.get(), gwKey.get());
    writePair(dir, "client", cli.get(), cliKey.get());

    // The first two values are random bytes in hex, 48 and 16 digits long; the two key texts are
    // 24 letters and digits each.
    nlohmann::json d = {{"tripleDesKey", randomHex(24)},
                        {"tripleDesIv", randomHex(8)},
                        {"recordKey", randomKeyText()},
                        {"knockKey", randomKeyText()},
                        {"serverName", serverName}};
    writeFileAtomically(dir / "deployment.json", d.dump(2) + "\n", 0600);
}

// Writes nothing to `dir`: the new pair exists only in the returned texts. Throws PkiError when
// the CA files cannot be read or parsed.
IssuedPair issueClientPair(const std::filesystem::path& dir, const std::string& commonName) {
    auto caKey = loadKey(dir / "controllerca.key");
    auto ca = loadCert(dir / "controllerca.crt");
    auto key = newKey();
    auto cert = makeCert(key.get(), commonName, ca.get(), caKey.get(), Kind::Client);
    return IssuedPair{certPem(cert.get()), keyPem(key.get())};
}

}  // namespace zelqa::testbed
