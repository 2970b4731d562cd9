#pragma once
// Certificates made by the test: an authority of its own and the certificates it
// signs, for servers that must present a chain the code under test verifies.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline KeyPtr new_key() { return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free); }

// A certificate for subject_key issued by issuer (itself when null), valid now, with
// the given subject alternative name ("" for none) and CA flag.
inline X509Ptr new_cert(EVP_PKEY* subject_key, const char* common_name, const std::string& alt_name, bool ca,
                        X509* issuer, EVP_PKEY* issuer_key) {
  X509Ptr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, std::string>> extensions = {{NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"}};
  if (ca) extensions.push_back({NID_key_usage, "critical,keyCertSign,cRLSign"});
  if (!alt_name.empty()) extensions.push_back({NID_subject_alt_name, alt_name});
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256());
  return cert;
}

inline void write_pem(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_X509(f, cert);
  fclose(f);
}

inline void write_pem(const std::string& path, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
}

// The files of a server whose certificate a test authority signed.
struct SignedServer {
  std::string authority;  // the authority's certificate: what SSL_CERT_FILE names
  std::string cert;
  std::string key;
};

// Writes into folder (ending with "/") a new authority ("authority.pem") and, for
// each host name, a certificate it signs for that name ("<host>.pem", "<host>.key").
inline std::vector<SignedServer> make_signed_servers(const std::string& folder,
                                                     const std::vector<std::string>& host_names) {
  KeyPtr authority_key = new_key();
  X509Ptr authority = new_cert(authority_key.get(), "test authority", "", true, nullptr, nullptr);
  write_pem(folder + "authority.pem", authority.get());
  std::vector<SignedServer> servers;
  for (const std::string& host : host_names) {
    KeyPtr key = new_key();
    X509Ptr cert = new_cert(key.get(), host.c_str(), "DNS:" + host, false, authority.get(), authority_key.get());
    servers.push_back({folder + "authority.pem", folder + host + ".pem", folder + host + ".key"});
    write_pem(servers.back().cert, cert.get());
    write_pem(servers.back().key, key.get());
  }
  return servers;
}

}  // namespace test_support
