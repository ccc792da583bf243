// The Library folder's certificate files in a temporary home: the copy of the bundle's set
// (missing files only), and the check of the controller-issued client certificate.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fstream>

#include "controller/CertificateFiles.h"
#include "platform/Files.h"
#include "tests/support/ControllerTestKit.h"
#include "tests/support/TempDir.h"

using namespace zelqa;
using namespace zelqa::test;
namespace fs = std::filesystem;

namespace {

// A self-signed certificate with this common name, valid until now + `validSeconds`.
std::string certificate(const std::string& cn, long validSeconds) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero, so 2 stands for X.509 v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The start lies two hours back so that an expired certificate still has its start before its
    // end: with validSeconds at -3600 it ran from two hours ago to one hour ago.
    X509_gmtime_adj(X509_getm_notBefore(x), -7200);
    X509_gmtime_adj(X509_getm_notAfter(x), validSeconds);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    // Signing comes after all fields are set, because the signature covers them; a later change
    // would invalidate it.
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free
    // releases it.
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(x);
    EVP_PKEY_free(key);
    return pem;
}

// The error code is dropped here, so a failed read shows up only through the text the caller
// compares.
std::string certificateText(const fs::path& p) {
    std::error_code ec;
    return readWholeFile(p, ec);
}

// Gives each test its own bundle folder, reached through ZELQA_RESOURCES, and its own home. The
// bundle holds a client pair and two CA files but no client2 files, so a client2 file in the
// library comes from the test itself or from the copy under test.
class CertificateFiles : public ::testing::Test {
protected:
    CertificateFiles()
        : bundle("zelqa-bundle"), home("zelqa-home"), resEnv("ZELQA_RESOURCES", bundle.path().c_str()) {
        write(bundle / "client.crt", bundleCrt);
        write(bundle / "client.key", "BUNDLE KEY");
        write(bundle / "controllerca.crt", "CONTROLLER CA");
        write(bundle / "gatewayca.crt", "GATEWAY CA");
        // Only the path is set; the folder does not exist yet, so a test that places files there
        // first has to create it.
        library = home.path() / "zelqa";
    }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    std::vector<fs::path> folders() const { return {library}; }

    // Members are initialised in declaration order: resEnv needs the path of bundle, so bundle
    // must stay above it.
    const std::string bundleCrt = certificate("zelqa-client", 86400);
    TempDir bundle, home;
    ScopedEnv resEnv;
    fs::path library;
};

TEST_F(CertificateFiles, FirstCopyWritesTheWholeSetPrivately) {
    ASSERT_EQ(copyLocalCrtToLibraryPath(folders()), 0);
    EXPECT_EQ(certificateText(library / "client.crt"), bundleCrt);
    // The client2 pair starts out as a second copy of the bundle's client pair.
    EXPECT_EQ(certificateText(library / "client2.crt"), bundleCrt);
    EXPECT_EQ(certificateText(library / "client2.key"), "BUNDLE KEY");
    EXPECT_EQ(certificateText(library / "gatewayca.crt"), "GATEWAY CA");
    struct stat st {};
    ASSERT_EQ(::stat(library.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: the folder is
    // open to its owner alone, and the files below can be read and written by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* f : {"client.key", "client2.key", "client.crt", "client2.crt", "controllerca.crt"}) {
        ASSERT_EQ(::stat((library / f).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
}

TEST_F(CertificateFiles, ActivationPairIsNeverOverwritten) {
    // These helpers return a value that tests true on an error, so ASSERT_FALSE means the step
    // succeeded.
    ASSERT_FALSE(createPrivateDirectories(library));
    const std::string issued = certificate("ctl/u1/E", 86400);
    ASSERT_FALSE(writeFileAtomically(library / "client2.crt", issued));
    ASSERT_FALSE(writeFileAtomically(library / "client2.key", "ISSUED KEY"));
    ASSERT_EQ(copyLocalCrtToLibraryPath(folders()), 0);
    EXPECT_EQ(certificateText(library / "client2.crt"), issued);
    EXPECT_EQ(certificateText(library / "client2.key"), "ISSUED KEY");
    EXPECT_EQ(certificateText(library / "client.crt"), bundleCrt);  // the missing ones are filled in
}

TEST_F(CertificateFiles, MissingBundleFileFails) {
    fs::remove(bundle / "controllerca.crt");
    LogCapture log;
    EXPECT_EQ(copyLocalCrtToLibraryPath(folders()), -1);
    EXPECT_TRUE(log.contains("获取ctlCA路径"));
    EXPECT_EQ(certificateText(library / "client.crt"), bundleCrt);  // written before the failure, kept
}

// One row of the validity table: what client2.crt holds beforehand, the return value, whether the
// bundle's pair takes its place, and a text the log must contain. A null log means that the log is
// not checked.
struct ValidityCase {
    const char* name;
    std::optional<std::string> client2;  // none: no file
    int expected;
    bool replacedByBundle;
    const char* log;
};

TEST_F(CertificateFiles, ClientCertificateValidity) {
    const std::string valid = certificate("a/b/c", 86400);
    const std::string expired3 = certificate("ctl/u1/E", -3600);
    const std::string expiredPlain = certificate("plain", -3600);
    // For an expired certificate the common name decides: "ctl/u1/E" splits at the slashes into
    // three pieces and the pair is replaced with result 0, while "plain" does not split, gives -1
    // and stays. Garbage also gives 0 but stays in place, since the copy fills in missing files
    // only.
    const std::vector<ValidityCase> cases = {
        {"valid", valid, 0, false, nullptr},
        {"missing: the bundle set is copied", std::nullopt, 0, true, "clientPath is invalid"},
        {"unreadable: the copy keeps the file", std::string("garbage"), 0, false, "clientPath is invalid"},
        {"expired, three pieces: replaced", expired3, 0, true, nullptr},
        {"expired, no pieces: kept", expiredPlain, -1, false, "subStirngs invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one fixture, so the library is emptied each time; otherwise the "missing"
        // row would find the certificate left by the row before.
        fs::remove_all(library);
        ASSERT_FALSE(createPrivateDirectories(library));
        if (c.client2) {
            ASSERT_FALSE(writeFileAtomically(library / "client2.crt", *c.client2));
            // The key gets a text of its own so that a replaced row can prove that the key changed
            // together with the certificate.
            ASSERT_FALSE(writeFileAtomically(library / "client2.key", "OLD KEY"));
        }
        LogCapture log;
        EXPECT_EQ(verifyClientCrtValidity(folders(), library / "client2.crt"), c.expected);
        if (c.replacedByBundle) {
            EXPECT_EQ(certificateText(library / "client2.crt"), bundleCrt);
            EXPECT_EQ(certificateText(library / "client2.key"), "BUNDLE KEY");
        } else if (c.client2) {
            EXPECT_EQ(certificateText(library / "client2.crt"), *c.client2);
        }
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.log;
        }
    }
}

TEST_F(CertificateFiles, ExpiredReplacementWithoutBundlePairStops) {
    // The name x/y/z has three pieces, so the expired certificate reaches the replacement step,
    // which then lacks the bundle's key. The result is -2, distinct from the -1 for a name that
    // does not split.
    fs::remove(bundle / "client.key");
    ASSERT_FALSE(createPrivateDirectories(library));
    ASSERT_FALSE(writeFileAtomically(library / "client2.crt", certificate("x/y/z", -3600)));
    LogCapture log;
    EXPECT_EQ(verifyClientCrtValidity(folders(), library / "client2.crt"), -2);
    EXPECT_TRUE(log.contains(" 获取client key路径"));
}

}  // namespace
