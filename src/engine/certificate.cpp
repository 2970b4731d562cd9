#include "engine/certificate.h"

#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

namespace quorlin {

namespace {

constexpr long validity_seconds = 31536000;  // 365 days
constexpr mode_t private_mode = 0600;

template <typename T, void (*Free)(T*)>
struct openssl_deleter {
  void operator()(T* p) const { Free(p); }
};
using bio_ptr = std::unique_ptr<BIO, openssl_deleter<BIO, BIO_free_all>>;
using x509_ptr = std::unique_ptr<X509, openssl_deleter<X509, X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, openssl_deleter<EVP_PKEY, EVP_PKEY_free>>;

void log_failure(const std::string& what) {
  std::cout << "certificate: " << what << std::endl;
}

// True when the file holds a certificate and the private key that belongs to it.
bool identity_is_usable(const std::string& path) {
  bio_ptr cert_bio(BIO_new_file(path.c_str(), "r"));
  bio_ptr key_bio(BIO_new_file(path.c_str(), "r"));
  if (!cert_bio || !key_bio) return false;
  x509_ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  // An empty pass phrase: an encrypted key counts as unusable instead of prompting.
  pkey_ptr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, const_cast<char*>("")));
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Writes the whole file under a temporary name and renames it into place, so a
// crash leaves either the old file or the new one, never a part of it.
bool write_file_atomically(const std::string& folder, const std::string& name, const std::string& data,
                           mode_t mode) {
  const std::string path = folder + name;
  const std::string temporary = path + ".tmp";
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    log_failure("could not create " + temporary + ": " + std::strerror(errno));
    return false;
  }
  bool ok = mode != private_mode || fchmod(fd, private_mode) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    saved = errno;
    ok = false;
  }
  if (!ok) {
    log_failure("could not write " + path + ": " + std::strerror(saved));
    unlink(temporary.c_str());
    return false;
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

bool add_name_entry(X509_NAME* name, const char* field, const char* value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value),
                                    -1, -1, 0) == 1;
}

// A new RSA key and the self-signed certificate over it, both in PEM form.
bool make_identity(std::string& key_pem, std::string& cert_pem) {
  // 2048 bits: the TLS library refuses shorter keys at its usual security level.
  pkey_ptr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  x509_ptr cert(X509_new());
  if (!key || !cert) return false;
  // No version is set: the certificate stays version 1, without extensions.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  time_t now = std::time(nullptr);
  bool ok = ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, validity_seconds, &now) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1 && add_name_entry(subject, "C", "QZ") &&
            add_name_entry(subject, "O", "DRAVINHOLT") && add_name_entry(subject, "CN", "ZELK") &&
            X509_set_issuer_name(cert.get(), subject) == 1 &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return false;
  bio_ptr key_bio(BIO_new(BIO_s_mem()));
  bio_ptr cert_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || !cert_bio) return false;
  // PKCS#8, unencrypted.
  if (PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1)
    return false;
  key_pem = bio_text(key_bio.get());
  cert_pem = bio_text(cert_bio.get());
  return !key_pem.empty() && !cert_pem.empty();
}

}  // namespace

bool create_certificate_in(const std::string& folder) {
  const std::string identity = folder + "quorlin.pem";
  if (identity_is_usable(identity)) {
    // Files from earlier runs may have been made with looser permissions.
    for (const char* name : {"quorlin.pem", "key.pem"}) {
      const std::string path = folder + name;
      if (chmod(path.c_str(), private_mode) != 0 && errno != ENOENT)
        log_failure("could not restrict " + path + ": " + std::strerror(errno));
    }
    return true;
  }
  std::string key_pem, cert_pem;
  if (!make_identity(key_pem, cert_pem)) {
    log_failure("could not make a key and certificate");
    return false;
  }
  // "quorlin.pem" comes last: its presence is what tells later starts that all is made.
  return write_file_atomically(folder, "key.pem", key_pem, private_mode) &&
         write_file_atomically(folder, "cert.pem", cert_pem, 0666) &&
         write_file_atomically(folder, "quorlin.pem", cert_pem + key_pem, private_mode);
}

void create_certificate() { create_certificate_in(platform::data_folder()); }

}  // namespace quorlin
