// Fetch and Signed.payload against a real HTTPS server on 127.0.0.1 (tests/vuln/https_server.py) that
// misbehaves on demand, with a certificate authority made for this run and trusted only through the
// deployment's extra trust.
#include "base/crypto.hpp"
#include "vuln/feeds.hpp"
#include "vuln/fetch.hpp"
#include "vuln/signed.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace larkspin;
using vuln::Fetch;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which
// start() treats as failure when it loads the authority.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Copies the bytes one for one into a string, so response bodies can be compared with literal
// text.
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// The server runs for the whole suite; it exits by itself when the pipe to its stdin closes.
class HttpsServer {
  public:
    // Scratch folder handed to the script; serve() writes into its files subfolder, and stop()
    // deletes the whole folder.
    fs::path folder;
    // PEM text of the run's certificate authority, read from the path the server reports; SetUp
    // installs it as the deployment's extra trust.
    std::string ca;
    int httpsPort = 0;
    int httpPort = 0;

    // Makes the scratch folder, forks the script with one pipe in each direction, and waits for
    // its first output line, a JSON object naming the HTTPS port, the plain HTTP port and the
    // authority file. Every failed step returns false, and the suite then stops at its ASSERT.
    bool start() {
        char pattern[] = "/tmp/larkspin-fetch-XXXXXX";
        if (!::mkdtemp(pattern))
            return false;
        folder = pattern;
        int toServer[2];
        int fromServer[2];
        if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0)
            return false;
        // In the child, the script's stdin becomes the read end of toServer and its stdout the
        // write end of fromServer; _exit(127) runs only if exec fails.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toServer[0], 0);
            ::dup2(fromServer[1], 1);
            ::close(toServer[1]);
            ::close(fromServer[0]);
            std::string script = std::string(LARKSPIN_SOURCE_DIR) + "/tests/vuln/https_server.py";
            ::execlp("python3", "python3", script.c_str(), folder.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(toServer[0]);
        ::close(fromServer[1]);
        // The parent has already closed its copies of the child's pipe ends, so fgets sees end of
        // file, rather than blocking, if the child dies before it writes. Keeping only the write
        // end of stdin holds the server alive until stop().
        stdin_ = toServer[1];
        FILE* out = ::fdopen(fromServer[0], "r");
        char line[512] = {};
        // Only the first line is read, and it must fit in 511 characters; the stream is closed
        // once that line is in.
        bool got = std::fgets(line, sizeof line, out) != nullptr;
        std::fclose(out);
        if (!got)
            return false;
        // Parsing without exceptions turns malformed output into a discarded value, which
        // is_object() rejects.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object())
            return false;
        httpsPort = j["https"].get<int>();
        httpPort = j["http"].get<int>();
        ca = readAll(j["ca"].get<std::string>());
        return !ca.empty();
    }
    // Closing stdin lets the script exit by itself; SIGTERM and waitpid then make sure it is gone
    // and reaped. The pid check skips both when fork never produced a child.
    void stop() {
        if (stdin_ >= 0)
            ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        // Passing an error_code makes a failed removal report through ec instead of throwing
        // during teardown.
        std::error_code ec;
        if (!folder.empty())
            fs::remove_all(folder, ec); // the test's own scratch folder
    }
    // Both URL builders point at the loopback address; only the port and path differ.
    std::string https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort) + path;
    }
    std::string http(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(httpPort) + path;
    }
    // The file is then reachable under /file/<name>, as the signed-feed test fetches
    // /file/signed.json right after serving signed.json.
    void serve(const std::string& name, const std::string& body) const {
        std::ofstream(folder / "files" / name, std::ios::binary) << body;
    }

  private:
    // Stays -1 when fork fails, so stop() sends no signal.
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// Shared by every FetchTest case, including the case tables that build URLs from it inside test
// bodies.
HttpsServer* server = nullptr;

class FetchTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new HttpsServer;
        ASSERT_TRUE(server->start()) << "the test server did not start";
    }
    // Reinstalls the built-in deployment so the plain Signed and Feeds tests that follow do not
    // inherit this run's extra trust.
    static void TearDownTestSuite() {
        server->stop();
        delete server;
        server = nullptr;
        vuln::installDeployment(vuln::builtInDeployment());
    }
    // Each test starts from the built-in deployment plus the run's authority, so a test that
    // reinstalls the bare deployment, as the untrusted-certificate test does, cannot affect the
    // next one. Each test also gets a fresh download folder.
    void SetUp() override {
        vuln::Deployment d = vuln::builtInDeployment();
        d.extraTrustPem = server->ca;
        vuln::installDeployment(d);
        char pattern[] = "/tmp/larkspin-dl-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Directory order is unspecified, so callers compare the result only against an empty list or
    // a single name.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }
    fs::path dir;
};

// /bytes sends a known length and /unsized sends none, so each side of the cap is checked both
// ways. A cap of 100 admits exactly 100 bytes and refuses 101. The 5000000-byte case against a cap
// of 1000 is refused as TooLarge, and an empty body is accepted.
TEST_F(FetchTest, BodyWithinTheCapArrivesAndOneByteOverIsRefusedWithOrWithoutALength) {
    struct Case {
        std::string path;
        std::int64_t cap;
        bool ok;
    } cases[] = {
        {"/bytes/100", 100, true},    {"/bytes/101", 100, false},        {"/unsized/100", 100, true},
        {"/unsized/101", 100, false}, {"/unsized/5000000", 1000, false}, {"/bytes/0", 100, true},
    };
    for (const auto& c : cases) {
        Fetch f(c.cap);
        auto body = f.data(server->https(c.path));
        EXPECT_EQ(body.has_value(), c.ok) << c.path << " cap " << c.cap;
        if (c.ok) {
            // The expected size is the last path segment, e.g. "/bytes/100" has its last '/' at
            // index 6, so the substring is "100" and n is 100.
            auto n = std::stoll(c.path.substr(c.path.rfind('/') + 1));
            EXPECT_EQ(body->size(), static_cast<size_t>(n)) << c.path;
            EXPECT_EQ(f.failure(), Fetch::Failure::None);
        } else {
            EXPECT_EQ(f.failure(), Fetch::Failure::TooLarge) << c.path;
        }
    }
}

// Other 2xx codes, redirects and errors all give Status, and status() still reports the code the
// server sent.
TEST_F(FetchTest, OnlyStatus200Succeeds) {
    for (int status : {201, 203, 204, 206, 301, 304, 403, 404, 500}) {
        Fetch f(1000);
        EXPECT_FALSE(f.data(server->https("/status/" + std::to_string(status)))) << status;
        EXPECT_EQ(f.failure(), Fetch::Failure::Status) << status;
        EXPECT_EQ(f.status(), status);
    }
}

// With redirects allowed, an HTTPS target is followed and a plain-HTTP target fails as Network.
// With redirects not allowed, the redirect answer itself is a Status failure, whatever its target.
TEST_F(FetchTest, RedirectsAreFollowedOnlyWhenAllowedAndOnlyToHttps) {
    std::string toHttps = server->https("/redirect?to=" + server->https("/bytes/3"));
    std::string toHttp = server->https("/redirect?to=" + server->http("/bytes/3"));
    struct Case {
        std::string url;
        bool allow;
        bool ok;
        Fetch::Failure failure;
    } cases[] = {
        {toHttps, true, true, Fetch::Failure::None},
        {toHttp, true, false, Fetch::Failure::Network},
        {toHttps, false, false, Fetch::Failure::Status},
        {toHttp, false, false, Fetch::Failure::Status},
    };
    for (const auto& c : cases) {
        Fetch f(100, c.allow);
        auto body = f.data(c.url);
        EXPECT_EQ(body.has_value(), c.ok) << c.url << " allow " << c.allow;
        EXPECT_EQ(f.failure(), c.failure) << c.url << " allow " << c.allow;
        if (body) {
            EXPECT_EQ(text(*body), "xxx");
        }
    }
}

TEST_F(FetchTest, PlainHttpAndAnUntrustedCertificateAreRefused) {
    // Plain HTTP is refused as Network, not Status.
    Fetch plain(100);
    EXPECT_FALSE(plain.data(server->http("/bytes/3")));
    EXPECT_EQ(plain.failure(), Fetch::Failure::Network);

    // Without the extra authority the server's certificate is trusted by nothing.
    vuln::installDeployment(vuln::builtInDeployment());
    Fetch untrusted(100);
    EXPECT_FALSE(untrusted.data(server->https("/bytes/3")));
    EXPECT_EQ(untrusted.failure(), Fetch::Failure::Network);
}

TEST_F(FetchTest, AStalledBodyEndsAtTheDeadlineAndATruncatedOneFails) {
    auto start = std::chrono::steady_clock::now();
    // The last argument is 1.0, and the stalled body must end as Deadline within 1.0 + 5.0 seconds
    // of the start; the extra five seconds cover connection setup.
    Fetch stalled(1000, false, "Larkspin security list", 1.0);
    EXPECT_FALSE(stalled.data(server->https("/stall")));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stalled.failure(), Fetch::Failure::Deadline);
    EXPECT_LT(took, 1.0 + 5.0);

    Fetch truncated(1000);
    // /truncated has to come back as Incomplete, a different failure from Deadline.
    EXPECT_FALSE(truncated.data(server->https("/truncated")));
    EXPECT_EQ(truncated.failure(), Fetch::Failure::Incomplete);
}

TEST_F(FetchTest, SendsTheFixedUserAgentAndNothingRememberedOrStored) {
    // A .netrc for this host in the home folder must not turn into credentials.
    const char* oldHome = std::getenv("HOME");
    // HOME is restored afterwards; if it was unset, it ends up set to an empty string rather than
    // unset.
    std::string savedHome = oldHome ? oldHome : "";
    // The .netrc sits in the temporary HOME with mode 0600 and names this host, so any netrc
    // lookup would find it.
    std::ofstream(dir / ".netrc") << "machine 127.0.0.1 login ana password secret\n";
    ::chmod((dir / ".netrc").c_str(), 0600);
    ::setenv("HOME", dir.c_str(), 1);

    // A fresh Fetch per request, so a cookie or cache could only leak through state shared between
    // instances.
    ASSERT_TRUE(Fetch(100).data(server->https("/cookie")));
    auto echoed = Fetch(10000).data(server->https("/echo"));
    auto second = Fetch(100).data(server->https("/counter"));
    auto third = Fetch(100).data(server->https("/counter"));
    ::setenv("HOME", savedHome.c_str(), 1);

    ASSERT_TRUE(echoed);
    // /echo returns the request headers as a JSON object with lowercase names, which is why
    // user-agent and cookie are looked up in lowercase.
    auto headers = nlohmann::json::parse(text(*echoed));
    EXPECT_EQ(headers.value("user-agent", ""), "Larkspin security list");
    EXPECT_FALSE(headers.contains("cookie"));
    EXPECT_FALSE(headers.contains("authorization"));
    // Each request reaches the server, though it marked the answer cacheable for an hour.
    ASSERT_TRUE(second && third);
    // The counter rises on every request that reaches the server, so third equals second plus one
    // only if nothing was answered from a cache.
    EXPECT_EQ(std::stoi(text(*third)), std::stoi(text(*second)) + 1);
}

// A second data() on the same Fetch returns nothing, even for a URL that succeeded the first time.
TEST_F(FetchTest, EachFetchServesOneRequest) {
    Fetch f(100);
    ASSERT_TRUE(f.data(server->https("/bytes/1")));
    EXPECT_FALSE(f.data(server->https("/bytes/1")));
}

// The file must be exactly 300000 bytes with mode 0600, and no temporary file may remain next to
// it. Progress fractions must never decrease, must start above zero and must end exactly at 1.0.
TEST_F(FetchTest, ADownloadLandsWhenCompleteWithItsProgress) {
    Fetch f(1'000'000);
    std::vector<double> fractions;
    f.onProgress = [&](double x) { fractions.push_back(x); };
    fs::path target = dir / "App.dmg";
    ASSERT_TRUE(f.download(server->https("/bytes/300000"), target.string()));
    EXPECT_EQ(fs::file_size(target), 300000u);
    EXPECT_EQ(entries(), std::vector<std::string>{"App.dmg"});
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_FALSE(fractions.empty());
    for (size_t i = 1; i < fractions.size(); ++i)
        EXPECT_LE(fractions[i - 1], fractions[i]);
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

// Every failure kind, with a cap of 2000 and a deadline of 1.0, must leave the download folder
// empty. 2001 is one byte over the cap, both with and without a length.
TEST_F(FetchTest, AFailedDownloadLeavesNothingBehind) {
    struct Case {
        std::string url;
        Fetch::Failure failure;
    } cases[] = {
        {server->https("/bytes/2001"), Fetch::Failure::TooLarge},
        {server->https("/unsized/2001"), Fetch::Failure::TooLarge},
        {server->https("/unsized/50000000"), Fetch::Failure::TooLarge},
        {server->https("/truncated"), Fetch::Failure::Incomplete},
        {server->https("/stall"), Fetch::Failure::Deadline},
        {server->https("/status/404"), Fetch::Failure::Status},
        {server->https("/redirect?to=" + server->http("/bytes/3")), Fetch::Failure::Network},
    };
    for (const auto& c : cases) {
        // Redirects are allowed here, so the redirect to plain HTTP fails as Network rather than
        // Status.
        Fetch f(2000, true, "Larkspin security list", 1.0);
        EXPECT_FALSE(f.download(c.url, (dir / "App.dmg").string())) << c.url;
        EXPECT_EQ(f.failure(), c.failure) << c.url;
        EXPECT_TRUE(entries().empty()) << c.url;
    }
}

// An existing target gives File, and the user's bytes and the folder listing stay exactly as they
// were.
TEST_F(FetchTest, ADownloadNeverReplacesWhatIsAlreadyThere) {
    std::ofstream(dir / "App.dmg") << "the user's own";
    Fetch f(1000);
    EXPECT_FALSE(f.download(server->https("/bytes/10"), (dir / "App.dmg").string()));
    EXPECT_EQ(f.failure(), Fetch::Failure::File);
    EXPECT_EQ(readAll(dir / "App.dmg"), "the user's own");
    EXPECT_EQ(entries(), std::vector<std::string>{"App.dmg"});
}

// An Ed25519 key pair made for the test.
struct KeyPair {
    // A fresh Ed25519 key for each KeyPair, freed by the unique_ptr.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free};
    // An Ed25519 public key is 32 raw bytes; it is Base64-encoded in the form the key lists use.
    std::string publicBase64() const {
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(key.get(), raw, &n);
        return crypto::base64(std::string_view(reinterpret_cast<char*>(raw), n));
    }
    // Ed25519 signs the whole message in one call, so the digest stays null at init; the signature
    // is 64 bytes.
    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size());
        return std::string(reinterpret_cast<char*>(sig), n);
    }
};

// format is taken as JSON so that cases can pass a number, a string or a float; payload and
// signature are Base64-encoded.
std::string envelope(const nlohmann::json& format, const std::string& payload, const std::string& signature) {
    return nlohmann::json{{"format", format}, {"payload", crypto::base64(payload)},
                          {"signature", crypto::base64(signature)}}
        .dump();
}

TEST(Signed, OnlyAnEnvelopeSignedByAPinnedKeyOpens) {
    KeyPair current, spare, stranger;
    const std::string doc = R"({"apps":[]})";
    // 31 bytes, one short of an Ed25519 key. The "skipped" case shows that a short key and a
    // non-Base64 entry are passed over and the valid spare key still opens the envelope.
    std::string shortKey = crypto::base64(std::string(31, 'k'));
    std::vector<std::string> keys = {current.publicBase64(), spare.publicBase64()};
    std::string flipped = current.sign(doc);
    // Flipping the low bit of signature byte 10 keeps the length valid but breaks verification.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    std::string good = envelope(1, doc, current.sign(doc));

    struct Case {
        std::string name;
        std::string data;
        std::vector<std::string> keys;
        bool opens;
    } cases[] = {
        {"current key", good, keys, true},
        {"spare key", envelope(1, doc, spare.sign(doc)), keys, true},
        {"31-byte key skipped", envelope(1, doc, spare.sign(doc)), {shortKey, "not base64!", keys[1]}, true},
        {"a third key", envelope(1, doc, stranger.sign(doc)), keys, false},
        {"bad signature", envelope(1, doc, flipped), keys, false},
        {"format 2", envelope(2, doc, current.sign(doc)), keys, false},
        {"format text", envelope("1", doc, current.sign(doc)), keys, false},
        {"format 1.5", envelope(1.5, doc, current.sign(doc)), keys, false},
        {"no keys", good, {}, false},
        {"payload missing",
         nlohmann::json{{"format", 1}, {"signature", crypto::base64(current.sign(doc))}}.dump(), keys, false},
        {"payload not Base64",
         nlohmann::json{{"format", 1}, {"payload", "{!}"}, {"signature", crypto::base64(current.sign(doc))}}.dump(),
         keys, false},
        {"signature a number", nlohmann::json{{"format", 1}, {"payload", crypto::base64(doc)}, {"signature", 7}}.dump(),
         keys, false},
        {"not JSON", "format=1", keys, false},
        {"an array", "[1]", keys, false},
    };
    for (const auto& c : cases) {
        // The last argument is a size limit on the envelope; 100000 is far above any case here.
        auto opened = vuln::Signed::payload(c.data, c.keys, 100000);
        EXPECT_EQ(opened.has_value(), c.opens) << c.name;
        if (opened) {
            EXPECT_EQ(text(*opened), doc) << c.name;
        }
    }
    // An envelope exactly at the limit opens and one byte under it does not, so the limit is
    // inclusive.
    EXPECT_TRUE(vuln::Signed::payload(good, keys, good.size()));
    EXPECT_FALSE(vuln::Signed::payload(good, keys, good.size() - 1));
}

// Shows the whole chain: an envelope fetched over HTTPS opens with its signing key, and a valid
// envelope signed by a different key does not.
TEST_F(FetchTest, AFeedServedOverHttpsOpensOnlyWithItsOwnKeys) {
    KeyPair feedKey, otherKey;
    const std::string doc = R"({"version":"2.0"})";
    server->serve("signed.json", envelope(1, doc, feedKey.sign(doc)));
    server->serve("other.json", envelope(1, doc, otherKey.sign(doc)));
    std::vector<std::string> keys = {feedKey.publicBase64()};

    auto body = Fetch(100000).data(server->https("/file/signed.json"));
    ASSERT_TRUE(body);
    auto opened = vuln::Signed::payload(text(*body), keys, 100000);
    ASSERT_TRUE(opened);
    EXPECT_EQ(text(*opened), doc);

    auto other = Fetch(100000).data(server->https("/file/other.json"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(vuln::Signed::payload(text(*other), keys, 100000));
}

TEST(Feeds, AFeedsFileReplacesTheFeedsItNamesAndRefusesWhatItCannotUse) {
    vuln::Deployment built;
    built.securityList = {"https://list.example/v1/security-list.json", {"A", "B"}};
    built.release = {"https://rel.example/v1/update.json", {"C", "D"}};
    // 32 bytes encode to a key of valid length; its content is never used for verification here.
    std::string key = crypto::base64(std::string(32, 'k'));

    // Naming only securityList replaces that feed's URL and key list with the single given key,
    // and leaves release exactly as built.
    auto one = vuln::withFeedsFile(built, R"({"securityList": {"url": "https://127.0.0.1:1/l", "key": ")" + key +
                                              R"("}})");
    ASSERT_TRUE(one) << one.message();
    EXPECT_EQ(one.value().securityList.url, "https://127.0.0.1:1/l");
    EXPECT_EQ(one.value().securityList.keys, std::vector<std::string>{key});
    EXPECT_EQ(one.value().release.url, built.release.url);
    EXPECT_EQ(one.value().release.keys, built.release.keys);

    std::string shortKey = crypto::base64(std::string(31, 'k'));
    // A top-level array, an unknown feed name, a plain-HTTP URL, a 31-byte key and a missing key
    // are each refused.
    for (const std::string& bad : {
             std::string("[]"),
             std::string(R"({"other": {"url": "https://a/b", "key": ")" + key + "\"}}"),
             std::string(R"({"release": {"url": "http://a/b", "key": ")" + key + "\"}}"),
             std::string(R"({"release": {"url": "https://a/b", "key": ")" + shortKey + "\"}}"),
             std::string(R"({"release": {"url": "https://a/b"}})"),
         })
        EXPECT_FALSE(vuln::withFeedsFile(built, bad)) << bad;
}

TEST(Feeds, TheBuildNamesNoKeyThatIsNotAKey) {
    vuln::Deployment d = vuln::builtInDeployment();
    // Feeds with an empty URL skip the scheme check, but their keys are still checked.
    for (const auto* feed : {&d.securityList, &d.release}) {
        if (!feed->url.empty()) {
            EXPECT_EQ(feed->url.rfind("https://", 0), 0u) << feed->url;
        }
        for (const auto& k : feed->keys) {
            auto raw = crypto::unbase64(k);
            // Every built-in key must decode from Base64 to exactly 32 bytes.
            EXPECT_TRUE(raw && raw->size() == 32) << k;
        }
    }
}

} // namespace
