#pragma once

// TLS for the loopback test server: a throw-away CA and a certificate for a test host name, made with the openssl
// tool at test time, and an OpenSSL server stream over an accepted socket.

#include <cstdlib>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdexcept>
#include <string>
#include <vector>
#include <ward/testing/raw_http_server.h>
#include <ward/testing/temp_dir.h>

namespace ward::testing {

/// A CA, and a server certificate signed by it for `host` (or for every one of `hosts`, the first as its CN).
class TestCertificates {
public:
    explicit TestCertificates(std::string const& host) : TestCertificates(std::vector<std::string> { host }) { }
    explicit TestCertificates(std::vector<std::string> const& hosts)
    {
        auto const& host = hosts.at(0);
        std::string names;
        for (auto const& name : hosts)
            names += (names.empty() ? "DNS:" : ",DNS:") + name;
        auto d = m_dir.path.string();
        std::string script = "cd '" + d + "' && "
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj '/CN=Hostwarden Test CA' -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' && "
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr -subj '/CN=" + host + "' && "
            "printf 'subjectAltName=" + names + "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf";
        std::string quiet = "(" + script + ") >/dev/null 2>&1";
        if (std::system(quiet.c_str()) != 0)
            throw std::runtime_error("openssl could not make the test certificates");
    }

    std::string ca_file() const { return (m_dir.path / "ca.pem").string(); }
    std::string cert_file() const { return (m_dir.path / "server.pem").string(); }
    std::string key_file() const { return (m_dir.path / "server.key").string(); }

private:
    TempDir m_dir { "ward-test-tls" };
};

class TlsStream final : public Stream {
public:
    TlsStream(SSL_CTX* context, int fd)
        : m_ssl(SSL_new(context))
    {
        SSL_set_fd(m_ssl, fd);
        m_ok = SSL_accept(m_ssl) == 1;
    }
    ~TlsStream() override
    {
        if (m_ok)
            SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
    }
    bool ok() const { return m_ok; }
    long read(char* buffer, std::size_t size) override { return SSL_read(m_ssl, buffer, static_cast<int>(size)); }
    long write(char const* data, std::size_t size) override { return SSL_write(m_ssl, data, static_cast<int>(size)); }
    bool pending() const override { return SSL_pending(m_ssl) > 0; }

private:
    SSL* m_ssl;
    bool m_ok { false };
};

/// The server side's TLS context; `wrap()` turns accepted sockets into TLS streams.
class TlsContext {
public:
    explicit TlsContext(TestCertificates const& certificates)
        : m_context(SSL_CTX_new(TLS_server_method()))
    {
        if (SSL_CTX_use_certificate_chain_file(m_context, certificates.cert_file().c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(m_context, certificates.key_file().c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test certificate could not be loaded");
    }
    ~TlsContext() { SSL_CTX_free(m_context); }
    TlsContext(TlsContext const&) = delete;
    TlsContext& operator=(TlsContext const&) = delete;

    RawHttpServer::Wrap wrap()
    {
        return [context = m_context](int fd) -> std::unique_ptr<Stream> {
            auto stream = std::make_unique<TlsStream>(context, fd);
            if (!stream->ok())
                return nullptr;
            return stream;
        };
    }

private:
    SSL_CTX* m_context;
};

} // namespace ward::testing
