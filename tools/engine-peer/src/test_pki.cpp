/*
 * Builds keys and X.509 certificates with OpenSSL and hands them back as PEM text. make_cert()
 * does the work for both public functions: with an issuer it signs with the issuer's key, without
 * one the certificate signs itself. OpenSSL objects sit in smart pointers, so the early error
 * returns free them. Failures come back as text naming the step.
 */
#include "engine_peer/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace engine_peer {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::unexpected<std::string> ssl_failure(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::unexpected(std::string(what) + ": " + buf);
}

KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The context gives the extension code both certificates: the hash form of the key identifier is
// computed from the public key of cert, so that key must be set beforehand.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is still owned here and is freed on success and failure
  // alike.
  X509_EXTENSION_free(ext);
  return ok;
}

// Signs `key`'s certificate with `issuer_key`; a null issuer makes it self-signed.
std::expected<CertPtr, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer,
                                              EVP_PKEY* issuer_key, bool is_ca, const std::string& san) {
  // Static, so certificates of the same issuer name get different serial numbers within a run.
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  // Versions count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Valid from an hour ago, which tolerates a slightly slow clock, until 24 * 3600 = 86400 seconds
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own signer. Its subject name must therefore be filled in
  // before it is copied as the issuer name below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_extension(cert.get(), signer, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE") &&
            add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!san.empty()) ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, san);
  if (!ok) return ssl_failure("certificate extension");
  // Signing comes last because the signature covers everything set above. The call returns the
  // signature's size, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return ssl_failure("sign");
  return cert;
}

// What a memory BIO holds; empty when it holds nothing (BIO_get_mem_data answers a failed BIO with a
// length of 0 or less).
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = bio ? BIO_get_mem_data(bio, &data) : 0;
  return n > 0 && data ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

std::string subject_alt_names(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  for (auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  return san;
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) {
  KeyPtr ca_key = make_key(), server_key = make_key();
  if (!ca_key || !server_key) return ssl_failure("key generation");
  // The authority comes first, since the server certificate needs its subject name and its key.
  auto ca = make_cert(ca_key.get(), "Test CA", nullptr, nullptr, true, "");
  if (!ca) return std::unexpected(ca.error());
  auto server = make_cert(server_key.get(), "engine peer", ca->get(), ca_key.get(), false,
                          subject_alt_names(dns_names, ip_addresses));
  if (!server) return std::unexpected(server.error());
  // The authority's key is not returned and is freed here, so nothing more can be signed with it.
  return TestPki{to_pem(ca->get()), to_pem(server->get()), to_pem(server_key.get())};
}

std::expected<TestPki, std::string> make_self_signed(const std::vector<std::string>& dns_names,
                                                     const std::vector<std::string>& ip_addresses) {
  KeyPtr key = make_key();
  if (!key) return ssl_failure("key generation");
  auto cert = make_cert(key.get(), "engine peer", nullptr, nullptr, false, subject_alt_names(dns_names, ip_addresses));
  if (!cert) return std::unexpected(cert.error());
  std::string pem = to_pem(cert->get());
  // The certificate fills both the authority and the server field, as it is its own issuer.
  return TestPki{pem, pem, to_pem(key.get())};
}

}  // namespace engine_peer
