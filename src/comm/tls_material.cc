// TLS material: PEM files into a TlsConfig, and self-signed certificates
// generated with OpenSSL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/system/error_code.hpp>

#include "comm/stream_internal.h"
#include "comm/tls_internal.h"
#include "core/util/debug_text.h"
#include "core/util/text.h"

namespace lorvik::comm {

// Takes the oldest queued error, which is the one nearest the cause, and empties the rest of the
// thread's queue so that a later failure cannot report a leftover. Call it straight after the
// failing OpenSSL call, and once only: a second call finds nothing and says "unknown error".
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  // Codes without a registered reason text give null here and are formatted as a numeric error
  // string instead.
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

namespace {

// The system's text for errno, as every OS error is shown.
std::string os_error_text(int err) {
  return stream_error_text(boost::system::error_code(err, boost::system::system_category()));
}

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BIGNUM, BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Memory that OpenSSL allocated goes back through its own allocator, not through free or delete.
void free_openssl(unsigned char* p) { OPENSSL_free(p); }
void free_openssl(char* p) { OPENSSL_free(p); }

// The whole file, or the "open" / read error text.
struct FileText {
  // Complete only when both errors are unset; after a read error it holds just what came before
  // it.
  std::string bytes;
  // A finished message with the path in it, which callers pass on unchanged.
  std::optional<std::string> open_error;
  // The bare system reason; callers put their own "parse ... PEM: " in front.
  std::optional<std::string> read_error;
};

FileText read_file(const std::string& path) {
  FileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.open_error = str_cat("open ", debug_str(path), ": ", os_error_text(errno));
    return out;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any bytes came, so it is simply tried again.
      if (errno == EINTR) continue;
      out.read_error = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// One PEM section: its label and decoded bytes.
struct PemSection {
  std::string label;
  Der der;
};

// Reads sections in file order and hands each to `take`, which returns false
// to stop. Text outside sections is skipped. nullopt at the end of the text,
// else the PEM reader's error text.
template <class Fn>
std::optional<std::string> for_each_pem_section(const std::string& text, Fn&& take) {
  // The BIO reads the string's memory in place, so `text` must stay alive and unchanged until the
  // loop ends.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return openssl_error_text();
  // The end-of-file test below looks at the error queue, so it must start empty.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // On success the three buffers belong to this loop, which frees them below once the section
    // has its own copies.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Peeked rather than taken, so that a real error is still queued for openssl_error_text to
      // report.
      const unsigned long code = ERR_peek_last_error();
      // Running out of sections is how every file ends.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::nullopt;
      }
      // Sections before the damaged one have already been handed to `take`; the caller decides
      // whether they still count.
      return openssl_error_text();
    }
    PemSection section{name, Der(data, data + len)};
    free_openssl(name);
    free_openssl(header);
    // The section may be a private key, so the decoded bytes are wiped before the memory is
    // released.
    OPENSSL_clear_free(data, static_cast<size_t>(len));
    if (!take(std::move(section))) return std::nullopt;
  }
}

// Maps a PEM label to the DER layout under it. The match is exact, so "ENCRYPTED PRIVATE KEY"
// gives nullopt and counts as no key.
std::optional<PrivateKeyDer::Encoding> key_encoding(std::string_view label) {
  if (label == "PRIVATE KEY") return PrivateKeyDer::Encoding::Pkcs8;
  if (label == "RSA PRIVATE KEY") return PrivateKeyDer::Encoding::Pkcs1;
  if (label == "EC PRIVATE KEY") return PrivateKeyDer::Encoding::Sec1;
  return std::nullopt;
}

// Returns the first section with a known key label. Certificates or parameters ahead of it are
// passed over, and nothing after it is parsed, so damage further down goes unnoticed while damage
// before it fails the load.
CommResult<std::shared_ptr<const PrivateKeyDer>> load_key_pem(const std::string& path) {
  FileText file = read_file(path);
  if (file.open_error) return CommError::io(std::move(*file.open_error));
  if (file.read_error) return CommError::io(str_cat("parse key PEM: ", *file.read_error));
  std::shared_ptr<PrivateKeyDer> key;
  auto failed = for_each_pem_section(file.bytes, [&](PemSection section) {
    auto encoding = key_encoding(section.label);
    if (!encoding) return true;
    key = std::make_shared<PrivateKeyDer>(PrivateKeyDer{*encoding, std::move(section.der)});
    return false;
  });
  // The key's bytes never reach an error text: only the reader's reason does.
  if (!key && failed) return CommError::io(str_cat("parse key PEM: ", *failed));
  if (!key) return CommError::io("no private key in PEM");
  return std::shared_ptr<const PrivateKeyDer>(std::move(key));
}

// An IP literal's bytes (4 or 16), or nullopt for any other text.
std::optional<std::string> ip_bytes(const std::string& name) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, name.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

constexpr std::string_view kGenerator = "x509 generator: ";
constexpr std::string_view kCommonName = "lorvik self signed cert";

// Takes the reason from OpenSSL's error queue, so it must run before any other OpenSSL call
// disturbs that queue.
CommError generator_error(std::string_view what) {
  return CommError::io(str_cat(kGenerator, what, ": ", openssl_error_text()));
}

// The subject alternative names, in order; nullptr for an empty list.
CommResult<GeneralNamesPtr> alt_names(const std::vector<std::string>& names) {
  GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return generator_error("names");
  for (const std::string& name : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (gn == nullptr) return generator_error("names");
    ASN1_STRING* value = nullptr;
    int type = GEN_DNS;
    if (auto ip = ip_bytes(name)) {
      type = GEN_IPADD;
      value = ASN1_OCTET_STRING_new();
      if (value != nullptr) ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(ip->data()),
                                                  static_cast<int>(ip->size()));
    } else {
      // A DNS name is stored as an IA5String, which holds 7-bit characters only. "bücher.example"
      // is refused here; its "xn--" form passes.
      for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
          GENERAL_NAME_free(gn);
          return CommError::io(str_cat(kGenerator, "invalid ASCII string: ", debug_str(name)));
        }
      }
      value = ASN1_IA5STRING_new();
      if (value != nullptr) ASN1_STRING_set(value, name.data(), static_cast<int>(name.size()));
    }
    if (value == nullptr) {
      GENERAL_NAME_free(gn);
      return generator_error("names");
    }
    // Ownership moves in two steps: `value` now belongs to `gn`, and the push gives `gn` to the
    // stack, which frees both with the list. Before this point each error path has to free `gn`
    // itself.
    GENERAL_NAME_set0_value(gn, type, value);
    sk_GENERAL_NAME_push(gens.get(), gn);
  }
  return gens;
}

// Serial: the first 20 bytes of SHA-256 over the public point, top bit
// cleared so the integer is positive.
bool set_serial(X509* x, EVP_PKEY* pkey) {
  unsigned char* point = nullptr;
  const size_t len = EVP_PKEY_get1_encoded_public_key(pkey, &point);
  if (len == 0) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(point, len, digest);
  free_openssl(point);
  // A first byte of 0xf3 becomes 0x73. With the top bit set, DER would need a leading zero byte,
  // making 21 bytes where X.509 allows 20.
  digest[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(digest, 20, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The BIO keeps ownership of its memory, so the text is copied out before the BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Parses the certificate only to check it, then stores the DER bytes as given. On an error the
// store is unchanged.
CommStatus RootStore::add(Der cert) {
  const unsigned char* p = cert.data();
  X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
  // d2i_X509 moves `p` past what it consumed, so a certificate followed by extra bytes parses but
  // stops short of the end and is refused.
  if (!parsed || p != cert.data() + cert.size()) {
    return CommError::io(str_cat("add CA cert: ", parsed ? std::string("trailing data") : openssl_error_text()));
  }
  certs_.push_back(std::move(cert));
  return CommStatus();
}

// Keeps the certificates in file order and skips other labels, so a key in the same file does no
// harm. A file without certificates gives an empty list, not an error, but one damaged section
// fails the whole load.
CommResult<std::vector<Der>> load_cert_pem(const std::string& path) {
  FileText file = read_file(path);
  if (file.open_error) return CommError::io(std::move(*file.open_error));
  if (file.read_error) return CommError::io(str_cat("parse cert PEM: ", *file.read_error));
  std::vector<Der> certs;
  auto failed = for_each_pem_section(file.bytes, [&](PemSection section) {
    if (section.label == "CERTIFICATE") certs.push_back(std::move(section.der));
    return true;
  });
  if (failed) return CommError::io(str_cat("parse cert PEM: ", *failed));
  return certs;
}

// A path that is not given leaves its part of the config at the default. The first failure ends
// the load, and no partial config is returned.
CommResult<TlsConfig> TlsConfig::from_files(const std::optional<std::string>& cert_path,
                                            const std::optional<std::string>& key_path,
                                            const std::optional<std::string>& ca_path) {
  TlsConfig config;
  if (cert_path) {
    auto chain = load_cert_pem(*cert_path);
    if (!chain.ok()) return std::move(chain).error();
    config.cert = std::move(chain).value();
  }
  if (key_path) {
    auto key = load_key_pem(*key_path);
    if (!key.ok()) return std::move(key).error();
    config.key = std::move(key).value();
  }
  // Set even without a CA path, so `roots` then points to an empty store rather than being null.
  auto roots = std::make_shared<RootStore>();
  if (ca_path) {
    auto cas = load_cert_pem(*ca_path);
    if (!cas.ok()) return std::move(cas).error();
    for (Der& ca : *cas) {
      auto added = roots->add(std::move(ca));
      if (!added.ok()) return std::move(added).error();
    }
  }
  config.roots = std::move(roots);
  return config;
}

CommResult<std::pair<std::string, std::string>> generate_pems_with_validity(std::vector<std::string> names,
                                                                            const std::string& not_before,
                                                                            const std::string& not_after) {
  // Names are checked before any key is made.
  auto gens = alt_names(names);
  if (!gens.ok()) return std::move(gens).error();
  // A new key for every call, so no two results share one.
  PkeyPtr pkey(EVP_EC_gen("P-256"));
  if (!pkey) return generator_error("key generation");
  X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1 || !set_serial(x.get(), pkey.get())) {
    return generator_error("certificate");
  }
  // This pointer belongs to the certificate and must not be freed. The same name is then copied in
  // as the issuer, which is what makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kCommonName.data()),
                                 static_cast<int>(kCommonName.size()), -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), not_before.c_str()) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), not_after.c_str()) != 1 ||
      X509_set_pubkey(x.get(), pkey.get()) != 1) {
    return generator_error("certificate");
  }
  // The extension is left out when there are no names. It is encoded from the list, which stays
  // owned by `gens`.
  if (!names.empty() && X509_add1_ext_i2d(x.get(), NID_subject_alt_name, gens->get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return generator_error("subject alternative names");
  }
  // The signature covers every field set above, so nothing in the certificate may change after
  // this.
  if (X509_sign(x.get(), pkey.get(), EVP_sha256()) == 0) return generator_error("signing");
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // The key is written without a cipher, as PKCS#8 under the label "PRIVATE KEY", which
  // key_encoding recognises.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return generator_error("PEM encoding");
  }
  return std::pair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Fixed dates from 1975 to 4096, written as YYYYMMDDHHMMSSZ, so that neither expiry nor a badly
// set clock gets in the way.
CommResult<std::pair<std::string, std::string>> generate_self_signed_pems(std::vector<std::string> names) {
  return generate_pems_with_validity(std::move(names), "19750101000000Z", "40960101000000Z");
}

CommStatus write_private_file(const std::string& path, std::string_view text) {
  auto fail = [&](int err) { return CommError::io(str_cat("write ", debug_str(path), ": ", os_error_text(err))); };
  // O_NOFOLLOW: a planted link must not redirect the key elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  // An existing file keeps its mode through open; narrow it before writing.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  size_t done = 0;
  // A write may take only part: if 4 of 10 bytes go, the next pass asks for 6 from offset 4.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno; it is reported as an I/O error instead of
      // looping forever.
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return fail(errno);
  return CommStatus();
}

}  // namespace lorvik::comm
