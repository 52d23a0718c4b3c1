// Reading and adding the extra certificate authorities (see trust_file.h).
#include "platform/http/trust_file.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool TrustFile_IsCandidate(const std::string& path) {
  struct stat named;
  return !path.empty() && stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
         static_cast<unsigned long long>(named.st_size) <= kTrustFileMaxBytes;
}

std::shared_ptr<const std::string> TrustFile_Read(const std::string& path) {
  // Only a name that is a plain file is opened at all: opening some devices
  // acts on them.
  if (!TrustFile_IsCandidate(path)) return nullptr;
  // Non-blocking, so that a pipe put in its place meanwhile returns at once;
  // the kind and size are then taken from what was opened, not from the name.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  auto text = std::make_shared<std::string>();
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<unsigned long long>(st.st_size) <= kTrustFileMaxBytes;
  if (ok) {
    // Read no more than the size it had: a file that grows meanwhile is cut
    // there, and one that shrinks ends early.
    text->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text->size()) {
      const ssize_t n = read(fd, text->data() + got, text->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text->resize(got);
  }
  close(fd);
  if (!ok) return nullptr;
  return text;
}

int TrustFile_AddTo(x509_store_st* store, const std::string& pem) {
  if (store == nullptr || pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error: it is trusted.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The reader ends by failing to find another certificate; that failure must
  // not stay queued for the connection's own TLS calls to find.
  ERR_clear_error();
  return added;
}
