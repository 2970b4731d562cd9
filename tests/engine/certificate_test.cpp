#include "engine/certificate.h"

#include "platform/platform.h"
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

mode_t permissions(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class CertificateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("QUORLIN_TEST_ROOT")) /
           ("cert-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = dir_.string() + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string folder_;
};

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // No pass phrase callback: an encrypted key would fail to load here.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  return key;
}

std::vector<std::pair<std::string, std::string>> name_entries(X509_NAME* name) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const char* field = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    entries.emplace_back(field, std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                            static_cast<size_t>(ASN1_STRING_length(value))));
  }
  return entries;
}

TEST_F(CertificateTest, FirstStartWritesKeyCertificateAndTheirConcatenation) {
  const time_t before = std::time(nullptr);
  ASSERT_TRUE(quorlin::create_certificate_in(folder_));
  const time_t after = std::time(nullptr);

  const std::string key_pem = read_file(dir_ / "key.pem");
  const std::string cert_pem = read_file(dir_ / "cert.pem");
  EXPECT_EQ(read_file(dir_ / "quorlin.pem"), cert_pem + key_pem);
  EXPECT_NE(key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);  // PKCS#8, unencrypted
  EXPECT_EQ(permissions(dir_ / "key.pem"), 0600u);
  EXPECT_EQ(permissions(dir_ / "quorlin.pem"), 0600u);
  // Nothing else is left behind, such as a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  X509* cert = read_cert(cert_pem);
  EVP_PKEY* key = read_key(key_pem);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(X509_get_version(cert), 0);  // version 1
  EXPECT_EQ(X509_get_ext_count(cert), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  const std::vector<std::pair<std::string, std::string>> subject = {
      {"C", "QZ"}, {"O", "DRAVINHOLT"}, {"CN", "ZELK"}};
  EXPECT_EQ(name_entries(X509_get_subject_name(cert)), subject);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  EXPECT_EQ(days * 86400L + seconds, 31536000L);
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), const_cast<time_t*>(&after)), 0);
  time_t just_before = before - 1;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert), &just_before), 0);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(CertificateTest, UsableIdentityIsKeptAndItsKeyFilesAreMadePrivate) {
  ASSERT_TRUE(quorlin::create_certificate_in(folder_));
  const std::string identity = read_file(dir_ / "quorlin.pem");
  fs::permissions(dir_ / "quorlin.pem", fs::perms(0644));
  fs::permissions(dir_ / "key.pem", fs::perms(0644));

  ASSERT_TRUE(quorlin::create_certificate_in(folder_));
  EXPECT_EQ(read_file(dir_ / "quorlin.pem"), identity);
  EXPECT_EQ(permissions(dir_ / "quorlin.pem"), 0600u);
  EXPECT_EQ(permissions(dir_ / "key.pem"), 0600u);
}

TEST_F(CertificateTest, UnusableIdentityIsMadeAgain) {
  // A certificate with a key that is not its own, taken from a second identity.
  const fs::path other = dir_ / "other";
  fs::create_directories(other);
  ASSERT_TRUE(quorlin::create_certificate_in(other.string() + "/"));
  ASSERT_TRUE(quorlin::create_certificate_in(folder_));
  const std::string own_key = read_file(dir_ / "key.pem");

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "not a certificate\n"},
      {"certificate alone", read_file(other / "cert.pem")},
      {"certificate with another key", read_file(other / "cert.pem") + own_key},
      {"key alone", own_key},
  };
  for (const auto& [label, contents] : cases) {
    write_file(dir_ / "quorlin.pem", contents);
    const std::string old_key = read_file(dir_ / "key.pem");
    ASSERT_TRUE(quorlin::create_certificate_in(folder_)) << label;
    const std::string key_pem = read_file(dir_ / "key.pem");
    EXPECT_NE(key_pem, old_key) << label;
    EXPECT_EQ(read_file(dir_ / "quorlin.pem"), read_file(dir_ / "cert.pem") + key_pem) << label;
    EXPECT_EQ(permissions(dir_ / "quorlin.pem"), 0600u) << label;
  }
}

TEST_F(CertificateTest, KeyAndCertificateWithoutIdentityFileAreReplaced) {
  write_file(dir_ / "key.pem", "old key\n");
  write_file(dir_ / "cert.pem", "old certificate\n");
  ASSERT_TRUE(quorlin::create_certificate_in(folder_));
  EXPECT_NE(read_file(dir_ / "key.pem"), "old key\n");
  EXPECT_NE(read_file(dir_ / "cert.pem"), "old certificate\n");
  EXPECT_EQ(read_file(dir_ / "quorlin.pem"), read_file(dir_ / "cert.pem") + read_file(dir_ / "key.pem"));
}

TEST(Certificate, StartUpStepWritesTheIdentityIntoTheDataFolder) {
  const fs::path folder = quorlin::platform::data_folder();
  fs::remove(folder / "quorlin.pem");
  quorlin::create_certificate();
  EXPECT_EQ(read_file(folder / "quorlin.pem"), read_file(folder / "cert.pem") + read_file(folder / "key.pem"));
  EXPECT_EQ(permissions(folder / "quorlin.pem"), 0600u);
}

}  // namespace
