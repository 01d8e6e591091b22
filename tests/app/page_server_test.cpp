#include "app/page_server.hpp"
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

class PageServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-page-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern then holds the path of the created
        // folder.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        files = {{"index.html", "<!doctype html><title>x</title>"}, {"app.js", "console.log(1)"}, {"app.css", "a{}"}};
        for (const auto& [name, body] : files) {
            std::ofstream(dir + "/" + name, std::ios::binary) << body;
            // Hashes keep the order of files, which is the order verify reports mismatches in.
            hashes.emplace_back(name, crypto::sha256Hex(body));
        }
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string dir;
    std::vector<std::pair<std::string, std::string>> files;
    PageServer::Hashes hashes;
};

TEST_F(PageServerTest, ServesVerifiedFilesWithTypesAndNoStore) {
    PageServer server(dir, hashes);
    // nullopt means every listed file matched its hash.
    ASSERT_EQ(server.verify(), std::nullopt);

    auto page = server.serve(PageServer::pageURL);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(page->cacheControl, "no-store");
    EXPECT_EQ(page->body, files[0].second);

    // A query and a fragment on the URL are ignored when choosing the file.
    auto script = server.serve("larkspin://app/app.js?v=2#top");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(server.serve("larkspin://app/app.css")->contentType, "text/css; charset=utf-8");

    // Bytes are kept from launch: changing the file afterwards changes nothing that is served.
    std::ofstream(dir + "/app.js", std::ios::binary) << "alert('changed')";
    EXPECT_EQ(server.serve("larkspin://app/app.js")->body, "console.log(1)");
}

TEST_F(PageServerTest, EverythingElseFailsAsMissing) {
    PageServer server(dir, hashes);
    ASSERT_EQ(server.verify(), std::nullopt);
    // Unlisted names, subfolders, another host or scheme, an empty path, traversal and non-URLs
    // all return nothing.
    for (const char* url : {"larkspin://app/other.js", "larkspin://app/sub/app.js", "larkspin://evil/app.js",
                            "https://app/app.js", "larkspin://app/", "larkspin://app", "larkspin://app/../app.js",
                            "not a url"})
        EXPECT_FALSE(server.serve(url)) << url;
}

TEST_F(PageServerTest, VerifyNamesTheFirstChangedOrMissingFile) {
    // Appending a single space is enough to change the file's hash.
    std::ofstream(dir + "/app.css", std::ios::binary | std::ios::app) << " ";
    PageServer changed(dir, hashes);
    EXPECT_EQ(changed.verify(), "app.css");

    fs::remove(dir + "/index.html");
    PageServer missing(dir, hashes);
    // index.html is named rather than app.css, which is still changed, because the first listed
    // file that fails is reported.
    EXPECT_EQ(missing.verify(), "index.html");

    // With an empty folder, the first listed file is the one reported.
    PageServer noFolder("", hashes);
    EXPECT_EQ(noFolder.verify(), "index.html");
}

} // namespace
