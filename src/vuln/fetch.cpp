#include "vuln/fetch.hpp"

#include "vuln/feeds.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::vuln {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the deployment's extra certificate authorities to a connection's store, next to the system's.
CURLcode addExtraTrust(CURL*, void* sslContext, void* pem) {
    const std::string& text = *static_cast<const std::string*>(pem);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  &BIO_free);
    if (!bio)
        return CURLE_SSL_CERTPROBLEM;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1)
            ++added;
        X509_free(cert);
    }
    return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

struct Transfer {
    CURL* curl = nullptr;
    std::int64_t maxBytes = 0;
    std::vector<std::uint8_t>* buffer = nullptr; // data requests
    int fd = -1;                                 // downloads
    std::int64_t received = 0;
    const Fetch::Progress* progress = nullptr;
    bool tooLarge = false;
    bool badStatus = false;
    bool writeFailed = false;
};

// Whether the answer now being received may be read at all: status 200 and an announced length (when
// there is one) within the cap.
bool answerAcceptable(Transfer& t) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        t.badStatus = true;
        return false;
    }
    curl_off_t expected = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected > t.maxBytes) {
        t.tooLarge = true;
        return false;
    }
    return true;
}

// Body bytes. The cap is checked before anything is kept, so an endless body never grows past it; a data
// request's buffer is emptied when it is passed.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!answerAcceptable(t))
        return 0;
    if (t.received + static_cast<std::int64_t>(n) > t.maxBytes) {
        t.tooLarge = true;
        if (t.buffer) {
            t.buffer->clear();
            t.buffer->shrink_to_fit();
        }
        return 0;
    }
    if (t.buffer) {
        t.buffer->insert(t.buffer->end(), data, data + n);
    } else {
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(t.fd, data + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                t.writeFailed = true;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    }
    t.received += static_cast<std::int64_t>(n);
    return n;
}

int onTransferProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (total > t.maxBytes || now > t.maxBytes) {
        t.tooLarge = true;
        return 1;
    }
    if (t.progress && *t.progress && total > 0 && now > 0)
        (*t.progress)(static_cast<double>(now) / static_cast<double>(total));
    return 0;
}

// Closes the descriptor and removes the partial file unless the download was moved into place.
struct TempFile {
    int fd = -1;
    std::string path;
    bool moved = false;
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd >= 0)
            ::close(fd);
        if (!path.empty() && !moved)
            ::unlink(path.c_str()); // our own unfinished temporary file, never anything of the user's
    }
};

// A private file (created exclusively, readable by the owner only) beside path, so that the finished
// download is renamed within one file system.
bool createTemp(const std::string& path, TempFile& temp) {
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "/." + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkostemp opens with O_CREAT | O_EXCL and mode 0600.
    int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    temp.fd = fd;
    temp.path = buf.data();
    return true;
}

// Moves the finished file into place without replacing anything already at path.
bool moveIntoPlace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without the no-replace rename: a hard link fails the same way when path exists.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

Fetch::Fetch(std::int64_t maxBytes, bool allowRedirects, std::string userAgent, double deadline)
    : maxBytes_(maxBytes), allowRedirects_(allowRedirects), userAgent_(std::move(userAgent)),
      deadline_(deadline) {}

bool Fetch::perform(const std::string& url, std::vector<std::uint8_t>* buffer, int fd) {
    // One request per object, as a session serves one task and is then invalidated.
    if (used_) {
        failure_ = Failure::Network;
        return false;
    }
    used_ = true;
    initCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        failure_ = Failure::Network;
        return false;
    }
    Transfer t;
    t.curl = curl.get();
    t.maxBytes = maxBytes_;
    t.buffer = buffer;
    t.fd = fd;
    t.progress = &onProgress;
    std::string extraTrust = deployment().extraTrustPem;
    auto deadlineMs = static_cast<long>(deadline_ * 1000.0);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, for the request and for any redirect; TLS 1.2 at least, with the peer and its name checked.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, allowRedirects_ ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!extraTrust.empty()) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &addExtraTrust);
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extraTrust);
    }
    // Nothing remembered between requests: no cookie engine (none is switched on), no .netrc or other
    // stored credentials, no TLS sessions or connections kept for later.
    curl_easy_setopt(c, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent_.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Cache-Control: no-cache"), &curl_slist_free_all);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The whole request, connection included, ends at the deadline.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, deadlineMs > 0 ? deadlineMs : 1L);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes_));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onTransferProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode code = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status_);

    if (code == CURLE_OK && status_ != 200)
        failure_ = Failure::Status; // an empty body never reached the body check, or a redirect not followed
    else if (t.badStatus)
        failure_ = Failure::Status;
    else if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
        failure_ = Failure::TooLarge;
    else if (t.writeFailed)
        failure_ = Failure::File;
    else if (code == CURLE_OPERATION_TIMEDOUT)
        failure_ = Failure::Deadline;
    else if (code == CURLE_PARTIAL_FILE)
        failure_ = Failure::Incomplete;
    else if (code != CURLE_OK)
        failure_ = Failure::Network;
    else
        failure_ = Failure::None;
    return failure_ == Failure::None;
}

std::optional<std::vector<std::uint8_t>> Fetch::data(const std::string& url) {
    std::vector<std::uint8_t> body;
    if (!perform(url, &body, -1))
        return std::nullopt;
    return body;
}

bool Fetch::download(const std::string& url, const std::string& path) {
    TempFile temp;
    if (!createTemp(path, temp)) {
        used_ = true;
        failure_ = Failure::File;
        return false;
    }
    if (!perform(url, nullptr, temp.fd))
        return false;
    bool synced = ::fsync(temp.fd) == 0;
    bool closed = ::close(temp.fd) == 0;
    temp.fd = -1;
    if (!synced || !closed) {
        failure_ = Failure::File;
        return false;
    }
    if (!moveIntoPlace(temp.path, path)) {
        failure_ = Failure::File;
        return false;
    }
    temp.moved = true;
    return true;
}

} // namespace larkspin::vuln
