// Opening the controller link: blocking TCP connect, the authorisation record in clear, then TLS
// with a client certificate over the same descriptor, verified against exactly one CA and the
// deployment's server name. Any failure before the link is up closes the socket and tells the user.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>

#include "controller/CertificateFiles.h"
#include "controller/CtlLink.h"
#include "controller/SpaRecord.h"
#include "core/Cipher.h"
#include "core/Socket.h"
#include "core/SocketAsio.h"
#include "core/VemLogManager.h"
#include "platform/Deployment.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Timing.h"

namespace zelqa {

namespace fs = std::filesystem;

namespace {

// Serialises the TCP form of the authorisation record with the entity id and a freshly generated
// code, then encrypts it with the deployment's settings. Without those settings it logs and gives
// no value, which sendSPA treats as a failed encryption.
std::optional<Bytes> encryptedRecord(const MacInfo& mac) {
    try {
        const TimedCode code = KnockAlgTool::shared().generateCode(true);
        return encryptSpaData(Deployment::current().des,
                              serializeSpaPacket(SpaRecord::tcpForm(mac.entityid, code)));
    } catch (const Deployment::Error& e) {
        ZLOG(ERROR, std::string("no deployment settings: ") + e.what());
        return std::nullopt;
    }
}

// Trusts exactly the first certificate of `caFile`, nothing from the system's stores.
bool trustOnly(ssl::context& context, const fs::path& caFile) {
    std::FILE* f = std::fopen(caFile.c_str(), "rb");
    if (!f) return false;
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!ca) return false;
    X509_STORE* store = X509_STORE_new();
    // X509_STORE_add_cert takes a reference of its own, so ca is released here whether or not it
    // was added.
    const bool ok = store && X509_STORE_add_cert(store, ca) == 1;
    X509_free(ca);
    if (!ok) {
        X509_STORE_free(store);
        return false;
    }
    SSL_CTX_set_cert_store(context.native_handle(), store);  // takes ownership
    return true;
}

// Whole seconds for TCPClient::connect, rounded up and at least 1: 1500 ms gives 2, 1000 ms gives
// 1, and 0 ms gives 1 instead of 0.
int timeoutSeconds() {
    const auto ms = Timing::current().connectTimeout.count();
    return static_cast<int>(std::max<long long>(1, (ms + 999) / 1000));
}

}  // namespace

bool TunnelServerNIOSession::hasCtlChannel() const {
    std::lock_guard lock(linkMutex_);
    return ctlChannel_ != nullptr;
}

bool TunnelServerNIOSession::ctlChannelActive() const {
    std::lock_guard lock(linkMutex_);
    return ctlChannel_ && ctlChannel_->active;
}

// Starts one attempt on the calling thread, which it blocks for the connect: the client is stored,
// connected, and then sendSPA sends the record and goes on to TLS. The connect type is not used;
// the record is sent as ConnectType::Controller whatever it is.
void TunnelServerNIOSession::createSocket(const std::string& host, std::int32_t tcpPort, ConnectType) {
    auto client = std::make_shared<TCPClient>(host, tcpPort);
    {
        std::lock_guard lock(linkMutex_);
        // Stored before the connect and with the lock released again, so other threads can reach
        // this client while connect still blocks.
        client_ = client;
        // Read before the connect, which may take a while: the link over it belongs to the
        // attempt the knock's answer was for, not to one begun meanwhile.
        clientAttempt_ = attemptsBegun_.load();
    }
    try {
        client->connect(timeoutSeconds());
    } catch (const SocketException& e) {
        ZLOG(ERROR, std::string(toString(e.error())));
        // Back to connecting before the hint: a window that acts on the hint finds the
        // registration over.
        if (signIn_.curBehaviorType() == BehaviorType::BehaviorRegister)
            signIn_.setCurBehaviorType(BehaviorType::BehaviorConnect);
        postSystemHint("连接失败");
        return;
    }
    sendSPA(ConnectType::Controller, host, 0);
}

// Ends an attempt that has no link yet, closing the client before the notice goes out. It takes
// linkMutex_ itself, so callers release that first.
void TunnelServerNIOSession::failBeforeLink(const std::string& reason) {
    std::shared_ptr<TCPClient> client;
    {
        std::lock_guard lock(linkMutex_);
        client = client_;
    }
    if (client) client->close();
    postErrorNotice("连接服务器失败: " + reason);
}

Result GatewaySession::sendRecord(std::span<const std::uint8_t> record) {
    auto client = gwClient();
    if (!client) return Result::failure(SocketError::connectionClosed);
    return client->send(record);
}

// Sends one authorisation record and starts the step behind it. The controller types use client_
// and go on to connectCtlServer; the gateway type needs sport, which picks the session unless the
// caller passes one, and goes on to connectGateway.
void TunnelServerNIOSession::sendSPA(ConnectType connectType, const std::string& host,
                                     std::optional<std::uint16_t> sport,
                                     std::shared_ptr<GatewaySession> session) {
    const auto cipher = encryptedRecord(signIn_.macInfo());
    if (!cipher) {
        ZLOG(DEBUG, "spaData加密失败");
        if (connectType == ConnectType::Controller || connectType == ConnectType::ReConnCtl)
            failBeforeLink("spaData加密失败");
        return;
    }
    if (connectType == ConnectType::Controller || connectType == ConnectType::ReConnCtl) {
        std::shared_ptr<TCPClient> client;
        {
            std::lock_guard lock(linkMutex_);
            client = client_;
        }
        if (!client) {
            ZLOG(ERROR, "spa发送异常");
            return;
        }
        const Result sent = client->send(std::span<const std::uint8_t>(*cipher));
        if (!sent.isSuccess()) {
            const std::string why(toString(sent.error().value_or(SocketError::unknownError)));
            ZLOG(ERROR, why);
            failBeforeLink(why);
            return;
        }
        ZLOG(DEBUG, "spa发送成功");
        // TLS follows the record at once on the same connection; no reply to the record is
        // awaited.
        connectCtlServer();
        return;
    }
    if (connectType != ConnectType::Gateway || !sport) return;

    // Counts a leave only while the tunnel is down and at least one enter was counted, so with an
    // enter count of 0 a failed gateway changes nothing in the leave count.
    auto groupExit = [this] {
        if (!tunnelConnected() && groupEnterCount() >= 1) incrementGroupLeaveCount();
    };
    auto gw = session ? std::move(session) : gwSession(*sport);
    if (!gw) {
        groupExit();
        updateGwCenterEntry(host, "连接异常", 2);
        ZLOG(DEBUG, "未找到退出");
        return;
    }
    if (!gw->gwClient()) {
        ZLOG(DEBUG, "");
        return;
    }
    const Result sent = gw->sendRecord(std::span<const std::uint8_t>(*cipher));
    if (!sent.isSuccess()) {
        ZLOG(ERROR, std::string(toString(sent.error().value_or(SocketError::unknownError))));
        groupExit();
        updateGwCenterEntry(host, "spa包发送失败", 2);
        return;
    }
    gw->connectGateway(libraryCertificates(), signIn_.accesskey().value_or(""), *sport);
}

// Chooses where the client pair and CA come from: the Library folder when libraryCertificates() is
// set, otherwise the application bundle directly.
void TunnelServerNIOSession::connectCtlServer() {
    if (libraryCertificates()) {
        connectCtlCopyPath();
    } else {
        ZLOG(DEBUG, "读取本地证书");
        connectCtlLoacl();
    }
}

void TunnelServerNIOSession::connectCtlLoacl() {
    {
        // The inner block gives up linkMutex_ before the failBeforeLink calls below, which lock it
        // again.
        std::lock_guard lock(linkMutex_);
        if (!client_ || !client_->fd()) {
            ZLOG(ERROR, "nil client");
            return;
        }
    }
    const fs::path bundle = Paths::resources();
    std::error_code ec;
    if (!fs::exists(bundle / "client.crt", ec)) {
        ZLOG(WARN, "获取client路径");
        return failBeforeLink("获取client路径");
    }
    if (!fs::exists(bundle / "client.key", ec)) {
        ZLOG(WARN, "获取client key路径");
        return failBeforeLink("获取client key路径");
    }
    if (!fs::exists(bundle / "controllerca.crt", ec)) {
        ZLOG(WARN, "获取ctlCA路径");
        return failBeforeLink("获取ctlCA路径");
    }
    startTls(bundle / "client.crt", bundle / "client.key", bundle / "controllerca.crt");
}

void TunnelServerNIOSession::connectCtlCopyPath() {
    {
        std::lock_guard lock(linkMutex_);
        if (!client_ || !client_->fd()) {
            ZLOG(ERROR, "nil client");
            return;
        }
    }
    const auto folders = libraryFolders();
    const fs::path& library = folders.front();
    std::error_code ec;
    // client.crt serves as the sign that the folder was filled: when no content comes back, the
    // bundle's files are copied first. The TLS link itself uses client2.crt.
    const std::string clientCrt = readWholeFile(library / "client.crt", ec);
    if (ec && ec != std::errc::no_such_file_or_directory) ZLOG(ERROR, "error:" + ec.message());
    if (clientCrt.empty()) copyLocalCrtToLibraryPath(folders);
    // Must come after the copy, which may just have created client2.crt. Only -2 ends the attempt;
    // after -1 the pair in the folder is still tried, and startTls reports a file it cannot load.
    if (verifyClientCrtValidity(folders, library / "client2.crt") == -2)
        return failBeforeLink("获取client路径");
    startTls(library / "client2.crt", library / "client2.key", library / "controllerca.crt");
}

// Prepares the TLS side completely before the descriptor is handed over, so a failure up to there
// is ended by closing the TCPClient. The handshake then runs on the event loop, and its callback
// either calls linkUp or ends the attempt.
void TunnelServerNIOSession::startTls(const fs::path& certFile, const fs::path& keyFile,
                                      const fs::path& caFile) {
    std::string serverName;
    try {
        serverName = Deployment::current().serverName;
    } catch (const Deployment::Error& e) {
        ZLOG(ERROR, std::string("no deployment settings: ") + e.what());
        return failBeforeLink("TLS server name");
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    context->use_certificate_chain_file(certFile.string(), ec);
    if (ec) {
        ZLOG(WARN, "获取clica证书");
        return failBeforeLink("获取clica证书");
    }
    context->use_private_key_file(keyFile.string(), ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(context->native_handle()) != 1) {
        ZLOG(WARN, "获取client key密钥");
        return failBeforeLink("获取client key密钥");
    }
    if (!trustOnly(*context, caFile)) {
        ZLOG(WARN, "获取ctlCA证书");
        return failBeforeLink("获取ctlCA证书");
    }
    // For a client verify_peer is the flag that counts: a server certificate that fails the check
    // ends the handshake. OpenSSL ignores the second flag on this side.
    context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);

    auto link = std::make_shared<CtlLink>(loop_->io, context);
    SSL* handle = link->stream.native_handle();
    // Two separate settings with one name: SNI tells the server which host is wanted, and
    // SSL_set1_host makes verification compare that name with the certificate. Without the second,
    // a certificate the CA issued for another host would pass.
    if (SSL_ctrl(handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, serverName.data()) != 1 ||
        SSL_set1_host(handle, serverName.c_str()) != 1) {
        ZLOG(ERROR, "TLS context could not be set up");
        return failBeforeLink("TLS context");
    }
    // A wildcard may stand for a whole label only: "*" can match "www", but "w*" cannot.
    SSL_set_hostflags(handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);

    std::shared_ptr<TCPClient> client;
    {
        std::lock_guard lock(linkMutex_);
        client = client_;
        // The number createSocket stored with this client, read under the same lock so the two
        // belong together.
        link->attempt = clientAttempt_;
    }
    if (!client || !handOver(*client, link->stream.next_layer(), ec)) {
        ZLOG(ERROR, "nil client");
        return failBeforeLink(ec ? ec.message() : std::string("nil client"));
    }
    link->stream.next_layer().set_option(asio::socket_base::reuse_address(true), ec);
    setAuthProcess(CertificationProess::AuthSPA);

    {
        std::lock_guard lock(linkMutex_);
        // Set before the handshake is posted, so the callback can tell by comparing it whether the
        // link is still wanted.
        pendingLink_ = link;
    }
    auto self = shared_from_this();
    postToEventLoop([self, link] {
        // A controller that took the connection and never answers the handshake (a hung process,
        // a balancer whose back end is gone) ends the attempt as a silent request does.
        link->handshakeDeadline.expires_after(Timing::current().connectTimeout);
        // The timer is part of the link, so its callback holds the link weakly; a strong pointer
        // could keep an abandoned link alive until the deadline.
        link->handshakeDeadline.async_wait(
            [weak = std::weak_ptr<CtlLink>(link)](boost::system::error_code tec) {
                auto waiting = weak.lock();
                // tec is set when the handshake cancelled the timer; handshakeOver catches an
                // expiry that was already queued when the handshake ended.
                if (tec || !waiting || waiting->handshakeOver) return;
                waiting->handshakeTimedOut = true;
                boost::system::error_code ignored;
                waiting->closeSocket(ignored);  // the handshake ends aborted and says why
            });
        link->stream.async_handshake(ssl::stream_base::client, [self, link](boost::system::error_code hec) {
            link->handshakeOver = true;
            link->handshakeDeadline.cancel();
            bool cancelled = false;
            {
                std::lock_guard lock(self->linkMutex_);
                cancelled = self->pendingLink_ != link;
                if (!cancelled) self->pendingLink_.reset();
            }
            if (cancelled || !self->isCurrentAttempt(*link)) {
                // Close-all ran while the handshake was in flight, or the user began another
                // attempt: this link is no longer anyone's.
                boost::system::error_code ignored;
                link->closeSocket(ignored);
                return;
            }
            // Tested before hec: closing the socket also makes the handshake fail, and that error
            // would hide the timeout as the cause.
            if (link->handshakeTimedOut) {
                ZLOG(WARN, "the controller took the connection and left the TLS handshake unanswered for " +
                               std::to_string(Timing::current().connectTimeout.count()) +
                               " ms; the attempt ends");
                self->endSilentWait(SilentWait::tlsHandshake);
                return;
            }
            if (hec) {
                ZLOG(ERROR, hec.message());
                boost::system::error_code ignored;
                link->closeSocket(ignored);
                self->postErrorNotice("连接服务器失败: " + hec.message());
                self->closeCtlSession();
                return;
            }
            ZLOG(DEBUG, "开启会话成功");
            self->linkUp(link);
        });
    });
}

// A link keeps the number of the attempt it was opened for: one from attempt 3 is refused as soon
// as attemptsBegun_ reads 4.
bool TunnelServerNIOSession::isCurrentAttempt(const CtlLink& link) const {
    return link.attempt == attemptsBegun_.load();
}

// Runs on the event loop, from the handshake's callback. The flag goes up before the link is
// published, so ctlChannelActive does not see a new link as inactive.
void TunnelServerNIOSession::linkUp(std::shared_ptr<CtlLink> link) {
    link->active = true;
    {
        std::lock_guard lock(linkMutex_);
        ctlChannel_ = link;
    }
    // A link that died mid-frame must not leave its half frame to this one.
    reader_.reset();
    readLoop(link);
    onCtlConnected();
}

// Keeps one read outstanding and starts the next only from its callback. The callback holds
// session and link, so readBuf lives until the read ends.
void TunnelServerNIOSession::readLoop(std::shared_ptr<CtlLink> link) {
    auto self = shared_from_this();
    link->stream.async_read_some(asio::buffer(link->readBuf),
                                 [self, link](boost::system::error_code ec, std::size_t n) {
                                     bool current = false;
                                     {
                                         std::lock_guard lock(self->linkMutex_);
                                         current = self->ctlChannel_ == link;
                                     }
                                     // An answer read on the link of an attempt the user left
                                     // behind would write its account into the new one.
                                     current = current && self->isCurrentAttempt(*link);
                                     if (ec) {
                                         // The peer closed the link (or it failed): the field stays set until
                                         // close-all, and the next write on it notices.
                                         if (link->active) {
                                             boost::system::error_code ignored;
                                             link->closeSocket(ignored);
                                             if (current) self->decodeLast(true);
                                         }
                                         return;
                                     }
                                     // Bytes of a replaced or outdated link are dropped, and
                                     // without a new read its loop ends here.
                                     if (!current) return;
                                     self->decode(std::span(link->readBuf.data(), n));
                                     // Checked again because a handler run by decode may have
                                     // closed the link.
                                     if (link->active) self->readLoop(link);
                                 });
}

}  // namespace zelqa
