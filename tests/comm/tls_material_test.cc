// TLS material: loading PEM files into a TlsConfig (what is kept, skipped and
// refused, with the error texts), generating self-signed certificates (names,
// serial, validity, key form) and writing keys readable by the owner only.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "tls_test_util.h"

namespace lorvik::comm {
namespace {

using namespace testing;

// The parsed certificate of a PEM text.
struct Cert {
  X509* x = nullptr;
  explicit Cert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (x == nullptr) throw std::runtime_error("not a certificate");
  }
  ~Cert() { X509_free(x); }

  // "IP:127.0.0.1", "IP:0:0:0:0:0:0:0:1" (raw form below), "DNS:node-1" in order.
  std::vector<std::string> alt_names() const {
    std::vector<std::string> out;
    auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; gens != nullptr && i < sk_GENERAL_NAME_num(gens); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, i);
      if (gn->type == GEN_DNS) {
        out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                                           static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName))));
      } else if (gn->type == GEN_IPADD) {
        out.push_back("IP:" + std::to_string(ASN1_STRING_length(gn->d.iPAddress)) + " bytes");
      }
    }
    GENERAL_NAMES_free(gens);
    return out;
  }
  std::string serial_hex() const {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
  }
};

std::string time_text(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

TEST(GenerateTest, NamesBecomeIpOrDnsEntriesInOrder) {
  auto pems = generate_self_signed_pems({"127.0.0.1", "::1", "node-1", "[::1]", "node-1"});
  ASSERT_TRUE(pems.ok()) << pems.error().to_string();
  Cert cert(pems->first);
  // A bracketed IPv6 literal is not an address in the accepted form; duplicates stay.
  EXPECT_EQ(cert.alt_names(),
            (std::vector<std::string>{"IP:4 bytes", "IP:16 bytes", "DNS:node-1", "DNS:[::1]", "DNS:node-1"}));
  EXPECT_EQ(X509_get_version(cert.x), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert.x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.x), X509_get_issuer_name(cert.x)), 0);
  EXPECT_EQ(time_text(X509_get0_notBefore(cert.x)), "1975-01-01 00:00:00");
  EXPECT_EQ(time_text(X509_get0_notAfter(cert.x)), "4096-01-01 00:00:00");
  EXPECT_EQ(X509_check_ip_asc(cert.x, "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.x, "::1", 0), 1);
  EXPECT_TRUE(pems->second.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8";
  EXPECT_TRUE(pems->first.starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST(GenerateTest, SerialIsPositiveDigestPrefixAndDiffersPerKey) {
  auto a = generate_self_signed_pems({"n"});
  auto b = generate_self_signed_pems({"n"});
  ASSERT_TRUE(a.ok() && b.ok());
  Cert ca(a->first), cb(b->first);
  EXPECT_NE(ca.serial_hex(), cb.serial_hex());
  EXPECT_NE(a->second, b->second);
  EXPECT_FALSE(ca.serial_hex().starts_with("-"));
  EXPECT_LE(ca.serial_hex().size(), 40u);
  // The serial is the top 20 bytes of SHA-256 over the public point, top bit cleared.
  unsigned char* point = nullptr;
  const size_t len = EVP_PKEY_get1_encoded_public_key(X509_get0_pubkey(ca.x), &point);
  unsigned char digest[32];
  SHA256(point, len, digest);
  OPENSSL_free(point);
  digest[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(digest, 20, nullptr);
  char* hex = BN_bn2hex(bn);
  EXPECT_EQ(ca.serial_hex(), hex);
  OPENSSL_free(hex);
  BN_free(bn);
}

TEST(GenerateTest, NoNamesGiveNoExtensionsAndNonAsciiFails) {
  auto bare = generate_self_signed_pems({});
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(X509_get_ext_count(Cert(bare->first).x), 0);

  auto bad = generate_self_signed_pems({"ok", "caf\xc3\xa9"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "io error: x509 generator: invalid ASCII string: \"caf\xc3\xa9\"");
}

TEST(GenerateTest, GeneratedMaterialBuildsBothSides) {
  TempDir dir;
  Identity id = make_identity(dir, "node", {"127.0.0.1"});
  auto transport = TlsTransport::create(load_config(id.cert, id.key, id.cert));
  ASSERT_TRUE(transport.ok()) << transport.error().to_string();
  EXPECT_TRUE((*transport)->can_listen());
}

class FromFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  Identity a = make_identity(dir, "a", {"a"});
  Identity b = make_identity(dir, "b", {"b"});

  std::string pem_section(const std::string& label, const std::string& base64) {
    return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
  }
};

TEST_F(FromFilesTest, NoPathsGiveAnEmptyConfig) {
  auto config = TlsConfig::from_files(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(config.ok());
  EXPECT_FALSE(config->cert.has_value());
  EXPECT_EQ(config->key, nullptr);
  ASSERT_NE(config->roots, nullptr);
  EXPECT_TRUE(config->roots->empty());
  EXPECT_FALSE(config->server_name.has_value());
  EXPECT_FALSE(config->require_client_auth);
}

TEST_F(FromFilesTest, ChainKeepsCertificatesInOrderAndSkipsOtherSections) {
  // Text around sections and non-certificate sections are skipped.
  const std::string chain = "leading text\n" + a.cert_pem + a.key_pem + b.cert_pem;
  auto config = load_config(dir.write("chain.pem", chain), "", dir.write("ca.pem", b.cert_pem + a.cert_pem));
  ASSERT_TRUE(config.cert.has_value());
  ASSERT_EQ(config.cert->size(), 2u);
  EXPECT_EQ(config.roots->size(), 2u);
  auto first = load_cert_pem(a.cert);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*config.cert)[0], (*first)[0]);

  auto none = load_config(dir.write("keys-only.pem", a.key_pem), "", "");
  ASSERT_TRUE(none.cert.has_value()) << "a certificate file without certificates is an empty chain";
  EXPECT_TRUE(none.cert->empty());
}

TEST_F(FromFilesTest, KeyIsTheFirstPrivateKeySectionWithItsEncoding) {
  struct Case {
    const char* name;
    std::string file;
    PrivateKeyDer::Encoding encoding;
  };
  // Re-encode a's key as SEC1 and b's as PKCS#8 to tell them apart by form and by bytes.
  BIO* in = BIO_new_mem_buf(a.key_pem.data(), static_cast<int>(a.key_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  const std::string sec1(data, static_cast<size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(pkey);
  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----"));

  const Case cases[] = {
      {"cert_then_ec_key", a.cert_pem + sec1, PrivateKeyDer::Encoding::Sec1},
      {"two_keys_first_wins", b.key_pem + sec1, PrivateKeyDer::Encoding::Pkcs8},
      {"public_key_skipped", pem_section("PUBLIC KEY", "AAAA") + sec1, PrivateKeyDer::Encoding::Sec1},
  };
  for (const Case& c : cases) {
    auto config = load_config("", dir.write(std::string(c.name) + ".pem", c.file), "");
    ASSERT_NE(config.key, nullptr) << c.name;
    EXPECT_EQ(config.key->encoding, c.encoding) << c.name;
  }
}

TEST_F(FromFilesTest, Failures) {
  const std::string missing = dir.file("missing \"ca\".pem");
  struct Case {
    const char* name;
    std::string cert, key, ca;
    std::string error;  // the display's beginning
  };
  const Case cases[] = {
      {"missing_ca_after_good_cert_and_key", a.cert, a.key, missing,
       "io error: open \"" + dir.file("missing \\\"ca\\\".pem") + "\": No such file or directory (os error 2)"},
      {"missing_cert", missing, "", "", "io error: open \""},
      {"missing_key", "", missing, "", "io error: open \""},
      {"key_file_with_certificates_only", "", a.cert, "", "io error: no private key in PEM"},
      {"bad_base64_cert", dir.write("bad.crt", pem_section("CERTIFICATE", "!!!!")), "", "",
       "io error: parse cert PEM: "},
      {"bad_base64_key", "", dir.write("bad.key", pem_section("PRIVATE KEY", "!!!!")), "",
       "io error: parse key PEM: "},
      {"ca_not_a_certificate", "", "", dir.write("junk-ca.pem", pem_section("CERTIFICATE", "AAAA")),
       "io error: add CA cert: "},
      {"directory_as_cert", dir.file(""), "", "", "io error: parse cert PEM: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto config = TlsConfig::from_files(opt(c.cert), opt(c.key), opt(c.ca));
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_EQ(config.error().code, CommError::Kind::Io);
    EXPECT_TRUE(config.error().to_string().starts_with(c.error)) << c.name << ": " << config.error().to_string();
  }
}

TEST_F(FromFilesTest, KeyBytesNeverReachAnErrorText) {
  // A key section cut short: the reader fails, and its text names no key bytes.
  const std::string body = a.key_pem.substr(28, 40);
  const std::string truncated = "-----BEGIN PRIVATE KEY-----\n" + body + "\n";
  auto config = TlsConfig::from_files(std::nullopt, dir.write("cut.key", truncated), std::nullopt);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().to_string().find(body.substr(0, 16)), std::string::npos) << config.error().to_string();
}

TEST(WritePrivateFileTest, OwnerOnlyEvenOverAnExistingFile) {
  TempDir dir;
  const std::string path = dir.write("key.pem", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(path, "secret").ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = load_cert_pem(path);
  ASSERT_TRUE(back.ok());

  const std::string fresh = dir.file("fresh.pem");
  ASSERT_TRUE(write_private_file(fresh, "k").ok());
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A link planted where the key goes is not followed.
  const std::string link = dir.file("link.pem");
  ASSERT_EQ(::symlink(dir.file("elsewhere.pem").c_str(), link.c_str()), 0);
  auto refused = write_private_file(link, "k");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().detail.value_or("").starts_with("write \"")) << refused.error().what();
  EXPECT_FALSE(std::filesystem::exists(dir.file("elsewhere.pem")));
}

}  // namespace
}  // namespace lorvik::comm
