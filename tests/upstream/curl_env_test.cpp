// The client's environment-facing behaviour: proxies taken from the
// environment, and TLS peers verified against the system CA store.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "support/fake_upstream.hpp"
#include "upstream/curl_client.hpp"
#include "upstream/plain_client.hpp"

namespace morlith::upstream {
namespace {

namespace asio = boost::asio;

// Sets (or unsets, for nullptr) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sends `req` on a client of its own (libcurl's, or the gateway's whole
// client when `whole`) and reads the body; returns the status (the response
// itself must not outlive the io_context).
std::expected<unsigned, Error> send_once(Request req, bool whole) {
  asio::io_context io;  // run by this thread alone: a lane
  asio::io_context* const lane[] = {&io};
  auto client = whole ? make_client(lane, {}) : make_curl_client(lane, {});
  EXPECT_TRUE(client);
  // A named lambda: the coroutine refers to its captures until io.run() ends.
  auto call = [&]() -> asio::awaitable<std::expected<unsigned, Error>> {
    auto r = co_await (*client)->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    auto body = co_await read_all(*r->body);
    (void)body;
    co_return r->status;
  };
  auto fut = asio::co_spawn(io, call(), asio::use_future);
  io.run();
  return fut.get();
}

// With a proxy in the environment, plain "http://" requests of the
// gateway's client go through libcurl, which sends them to the proxy.
TEST(CurlEnvironment, ProxyFromTheEnvironmentIsUsed) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole client" : "libcurl client");
    testing::FakeUpstream proxy;
    proxy.push(testing::FakeReply::json(200, "{}"));
    const std::string proxy_url = proxy.url();
    ScopedEnv a("http_proxy", proxy_url.c_str());
    ScopedEnv b("no_proxy", nullptr);
    ScopedEnv c("NO_PROXY", nullptr);
    ScopedEnv d("ALL_PROXY", nullptr);
    ScopedEnv e("all_proxy", nullptr);
    Request req;
    req.url = "http://upstream.invalid/v1/models";
    auto r = send_once(req, whole);
    ASSERT_TRUE(r) << r.error().message << ": " << r.error().detail;
    EXPECT_EQ(*r, 200u);
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://upstream.invalid/v1/models");  // absolute form: sent via the proxy
  }
}

// A TLS server on 127.0.0.1 with a fresh self-signed certificate that no
// CA store trusts; it accepts one connection and attempts the handshake.
class UntrustedTlsServer {
 public:
  UntrustedTlsServer() : ctx_(asio::ssl::context::tls_server), acceptor_(io_) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ctx_.native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);

    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ssl::stream<asio::ip::tcp::socket> stream(io_, ctx_);
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(asio::ssl::stream_base::server, ec);  // the client gives up
    });
  }
  ~UntrustedTlsServer() {
    // Should the client never have come, a connection of our own (closed at
    // once) ends the server thread's accept and handshake.
    boost::system::error_code ec;
    asio::io_context io;
    asio::ip::tcp::socket poke(io);
    poke.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    poke.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(CurlEnvironment, UntrustedCertificateIsRefused) {
  ScopedEnv a("https_proxy", nullptr);
  ScopedEnv b("HTTPS_PROXY", nullptr);
  ScopedEnv c("ALL_PROXY", nullptr);
  ScopedEnv d("all_proxy", nullptr);
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole client" : "libcurl client");
    UntrustedTlsServer tls;  // one connection each
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/v1/models";
    auto r = send_once(req, whole);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::kTls);
    EXPECT_EQ(r.error().message, "error sending request for url (" + req.url + ")");
  }
}

}  // namespace
}  // namespace morlith::upstream
