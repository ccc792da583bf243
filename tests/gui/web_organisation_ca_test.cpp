// Which web sign-in pages the organisation's own CAs vouch for: a page's chain that leads to one of
// them and names the page's host, and nothing else.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "signin/web/OrganisationCa.h"
#include "testbed/Pki.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestbedPeer.h"

using namespace zelqa;
namespace fs = std::filesystem;

namespace {

// Makes real certificates in a temporary directory and checks for which page chain, CA file and
// host signedByOrganisationCa answers true. makePki writes two CAs with a certificate from each,
// issued adds page certificates from the controller CA through the openssl program, and der turns
// the PEM files into the DER bytes a chain is made of. The PKI has to exist before issued runs,
// which reads that CA's certificate and key from the same directory. A table then pairs chains, CA
// files and hosts with the expected answer.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The DER form of the PEM certificate in `file`.
QByteArray der(const fs::path& file) {
    // A file that cannot be read gives an empty string here, which holds no certificate, so the
    // result is an empty array.
    const std::string pem = readText(file);
    // The BIO reads straight from the memory of `pem` without copying it, so `pem` must outlive
    // it; being declared first, it is destroyed last.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) return {};
    unsigned char* out = nullptr;
    // With `out` null, i2d_X509 allocates the buffer itself and returns its length, or a negative
    // value on failure, which becomes an empty array. The QByteArray copies the bytes, so the
    // buffer can be freed straight after.
    const int n = i2d_X509(cert.get(), &out);
    QByteArray bytes(reinterpret_cast<const char*>(out), n > 0 ? n : 0);
    OPENSSL_free(out);
    return bytes;
}

// A page certificate named `name` from the controller CA of `dir` (made by openssl) with the
// extension lines `extensions`, in DER; empty when openssl fails.
QByteArray issued(const fs::path& dir, const std::string& name, const std::string& extensions) {
    // `name` becomes both the common name and the stem of the files written. `extensions` is
    // appended to the [ext] section as it stands, so it must consist of whole "key=value" lines.
    const std::string config = "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=" + name +
                               "\n[ext]\nbasicConstraints=critical,CA:FALSE\n" + extensions;
    const fs::path out = dir / (name + ".crt");
    // -CA and -CAkey have the controller CA sign the new certificate, which -x509 alone would
    // leave self-signed. -nodes keeps the key unencrypted, so openssl does not stop to ask for a
    // passphrase, and the configuration arrives on standard input.
    const auto made = testsupport::runCommand({"openssl",
                                               "req",
                                               "-x509",
                                               "-config",
                                               "/dev/stdin",
                                               "-extensions",
                                               "ext",
                                               "-newkey",
                                               "ec",
                                               "-pkeyopt",
                                               "ec_paramgen_curve:P-256",
                                               "-nodes",
                                               "-keyout",
                                               (dir / (name + ".key")).string(),
                                               "-CA",
                                               (dir / "controllerca.crt").string(),
                                               "-CAkey",
                                               (dir / "controllerca.key").string(),
                                               "-days",
                                               "1",
                                               "-out",
                                               out.string()},
                                              config);
    return made.exitCode == 0 ? der(out) : QByteArray();
}

TEST(OrganisationCa, OnlyAChainToTheOrganisationsCaForThePagesHostIsVouchedFor) {
    // controller.crt and gateway.crt both name "idp.example.test", each signed by its own CA.
    test::TempDir dir("zelqa-web-ca");
    testbed::makePki(dir.path(), "idp.example.test");
    const fs::path both = dir / "both.crt";
    // The temporary stream closes at the end of this statement, so the bundle is complete on disk
    // before a row reads it.
    std::ofstream(both) << readText(dir / "gatewayca.crt") << readText(dir / "controllerca.crt");
    const QByteArray page = der(dir / "controller.crt");
    const QByteArray otherCas = der(dir / "gateway.crt");
    const QByteArray atAddress =
        issued(dir.path(), "address", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    // Has the same host name and CA as the accepted page, so its refusal has to come from the
    // clientAuth usage.
    const QByteArray clientOnly = issued(
        dir.path(), "client-named", "subjectAltName=DNS:idp.example.test\nextendedKeyUsage=clientAuth\n");
    // An empty certificate would be refused anyway and let the rows expecting false pass without
    // testing their rule.
    for (const QByteArray* c : {&page, &otherCas, &atAddress, &clientOnly}) ASSERT_FALSE(c->isEmpty());

    struct Case {
        const char* name;
        // The page's own certificate comes first, followed by whatever else the server sent.
        QList<QByteArray> chain;
        fs::path caFile;
        const char* host;
        bool vouched;
    };
    // Most refusals change one thing in an accepted row. The gateway certificate, for instance, is
    // accepted with the bundle of both CAs and refused with the controller CA alone, and
    // "x.idp.example.test" fails where "idp.example.test" passes.
    const Case cases[] = {
        {"the organisation's page", {page}, dir / "controllerca.crt", "idp.example.test", true},
        {"one CA of a bundle", {otherCas}, both, "idp.example.test", true},
        {"with what the server sent after it",
         {page, der(dir / "gateway.crt")},
         dir / "controllerca.crt",
         "idp.example.test",
         true},
        {"another host", {page}, dir / "controllerca.crt", "evil.example.test", false},
        {"a host under its name", {page}, dir / "controllerca.crt", "x.idp.example.test", false},
        {"an address for its host", {page}, dir / "controllerca.crt", "127.0.0.1", false},
        {"a page at an address", {atAddress}, dir / "controllerca.crt", "127.0.0.1", true},
        {"another address", {atAddress}, dir / "controllerca.crt", "127.0.0.2", false},
        {"a name for an address page", {atAddress}, dir / "controllerca.crt", "idp.example.test", false},
        {"a certificate for clients only", {clientOnly}, dir / "controllerca.crt", "idp.example.test", false},
        {"another CA's page", {otherCas}, dir / "controllerca.crt", "idp.example.test", false},
        {"the CA itself as the page",
         {der(dir / "controllerca.crt")},
         dir / "controllerca.crt",
         "idp.example.test",
         false},
        {"no CA file", {page}, dir / "missing.crt", "idp.example.test", false},
        {"a CA file of no certificates", {page}, dir / "controller.key", "idp.example.test", false},
        {"no CA file named", {page}, fs::path(), "idp.example.test", false},
        {"no host", {page}, dir / "controllerca.crt", "", false},
        {"no chain", {}, dir / "controllerca.crt", "idp.example.test", false},
        {"not a certificate", {QByteArray("not DER")}, dir / "controllerca.crt", "idp.example.test", false},
    };
    // A mismatch does not stop the loop, so one run reports each failing row by its name.
    for (const Case& c : cases)
        EXPECT_EQ(signedByOrganisationCa(c.chain, c.caFile, QString::fromUtf8(c.host)), c.vouched) << c.name;
}

}  // namespace
