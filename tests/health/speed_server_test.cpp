#include "health/speed_server.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"

using namespace larkspin;

TEST(SpeedServer, CustomAddressesBecomeServers) {
    struct Case {
        const char* address;
        std::string host;
        std::optional<int> port;
        std::string basePath;
    };
    const std::vector<Case> cases = {
        {"https://speed.example.net/backend/empty.php", "speed.example.net", std::nullopt, "/backend/"},
        {"https://speed.example.net/garbage.php", "speed.example.net", std::nullopt, "/"},
        {"https://speed.example.net", "speed.example.net", std::nullopt, "/"},
        {"https://speed.example.net/", "speed.example.net", std::nullopt, "/"},
        {"https://speed.example.net/speedtest", "speed.example.net", std::nullopt, "/speedtest/"},
        {"https://speed.example.net/a/b-c_d~e.f/", "speed.example.net", std::nullopt, "/a/b-c_d~e.f/"},
        {"https://Speed.Example.NET:8443/Test/", "speed.example.net", 8443, "/Test/"},
        {"https://10.0.0.5:8080/", "10.0.0.5", 8080, "/"},
    };
    for (const auto& c : cases) {
        auto server = SpeedServer::custom("shome1", "Home", c.address);
        ASSERT_TRUE(server) << c.address;
        EXPECT_EQ(server->id, "shome1");
        EXPECT_EQ(server->name, "Home");
        EXPECT_EQ(server->kind, SpeedServer::Kind::Libre) << c.address;
        EXPECT_EQ(server->host, c.host) << c.address;
        EXPECT_EQ(server->port, c.port) << c.address;
        EXPECT_EQ(server->basePath, c.basePath) << c.address;
    }
}

TEST(SpeedServer, UnsafeOrMalformedAddressesAreRefused) {
    const std::vector<std::string> addresses = {
        "http://speed.example.net/",
        "ftp://speed.example.net/",
        "https:speed.example.net/",
        "https:/speed.example.net/",
        "speed.example.net",
        "https://speed.example.net/?size=1",
        "https://speed.example.net/?",
        "https://speed.example.net/#top",
        "https://user@speed.example.net/",
        "https://user:secret@speed.example.net/",
        "https://localhost/",
        "https://speed_example.net/",
        "https://[::1]/",
        "https://speed.example.net:99999/",
        "https://speed.example.net:80a/",
        "https://speed.example.net/a b/",
        "https://speed.example.net/a%20b/",
        "https://speed.example.net/a;b",
        "https://speed.example.net/caf\xC3\xA9/",
        "https://speed.example.net/\n",
        "https://" + std::string(188, 'a') + ".net/", // 201 characters
        "",
    };
    for (const auto& a : addresses) EXPECT_FALSE(SpeedServer::custom("shome1", "Home", a)) << a;
    // 200 characters is still allowed.
    EXPECT_TRUE(SpeedServer::custom("shome1", "Home", "https://" + std::string(187, 'a') + ".net/"));
}

TEST(SpeedServer, IdAndNameAreChecked) {
    const std::string ok = "https://speed.example.net/";
    struct Case {
        std::string id, name;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"s1234", "Home", true},
        {"s123456789012", "Home", true},
        {"1234x", "Home", false},
        {"x1234", "Home", false},
        {"s123", "Home", false},
        {"s1234567890123", "Home", false},
        {"sABCD", "Home", false},
        {"s12-4", "Home", false},
        {"s1234", "", false},
        {"s1234", std::string(40, 'n'), true},
        {"s1234", std::string(41, 'n'), false},
        {"s1234", "Home\nserver", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SpeedServer::custom(c.id, c.name, ok).has_value(), c.accepted) << c.id << " / " << c.name;
}

class SpeedServerFind : public fixtures::TempHome {};

TEST_F(SpeedServerFind, BuiltInsAndStoredServers) {
    EXPECT_EQ(SpeedServer::find(""), SpeedServer::cloudflare());
    EXPECT_EQ(SpeedServer::find("cloudflare"), SpeedServer::cloudflare());
    EXPECT_EQ(SpeedServer::find("apple"), SpeedServer::apple());
    EXPECT_FALSE(SpeedServer::find("shome1"));

    ASSERT_TRUE(Store::saveSettings(Json{
        {"speedServers",
         Json::array({
             Json{{"id", "shome1"}, {"name", "Home"}, {"url", "https://speed.example.net/backend/empty.php"}},
             Json{{"id", "soffice"}, {"name", "Office"}, {"url", "https://Office.Example.net:8443"}},
         })}}));
    auto office = SpeedServer::find("soffice");
    ASSERT_TRUE(office);
    EXPECT_EQ(*office,
              (SpeedServer{"soffice", "Office", SpeedServer::Kind::Libre, "office.example.net", 8443, "/"}));
    auto home_ = SpeedServer::find("shome1");
    ASSERT_TRUE(home_);
    EXPECT_EQ(home_->basePath, "/backend/");
    EXPECT_FALSE(SpeedServer::find("sother"));
}
