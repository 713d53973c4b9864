// End to end against the PostgreSQL test server of `make test`
// (MORVANE_TEST_PG_URI): areas named by a postgresql:// address, copied
// between files, SQLite and the server byte for byte, and the refusals a
// user meets, with the password never printed.  Skipped without the server.
#include "../lodestor/TestBackend.h"
#include "cli_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

namespace morvane::tool::test {
namespace {

using Json = nlohmann::json;

std::string Example(const std::string& name) { return (ExamplesDir() / "gcp" / name).string(); }

// The test server's URI with a schema of this test's own, and its password.
class CliPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_AVAILABLE(databases_);
        uri_ = databases_.Location();
        const std::size_t colon = uri_.find(':', uri_.find("//") + 2), at = uri_.rfind('@');
        if (colon < at && at != std::string::npos) password_ = uri_.substr(colon + 1, at - colon - 1);
    }

    std::string Area(const std::string& name, int key) const { return uri_ + "#" + name + ":" + std::to_string(key); }

    void ExpectNoPassword(const RunResult& r) const {
        if (password_.empty()) return;
        EXPECT_EQ(r.err.find(password_), std::string::npos) << "password printed: " << r.err;
        EXPECT_EQ(r.out.find(password_), std::string::npos) << "password printed: " << r.out;
    }

    lodestor_test::TestDatabases databases_{lodestor_test::Backend::Postgres};
    std::string uri_;
    std::string password_;
    ScratchDir dir_;
};

TEST_F(CliPostgres, CopyBetweenFileSqliteAndServerIsByteForByte) {
    ASSERT_EQ(RunTool(dir_, {"import", "a.gcp", "-g", "1", Example("hypso-erie-2022-08-27-bin3.points")}).status, 0);
    ASSERT_EQ(RunTool(dir_, {"import", "a.gcp", "-g", "2", Example("crc4docker-nevada-gcps.pts"), "-t", "poly2"}).status, 0);
    ASSERT_EQ(RunTool(dir_, {"point", "use", "a.gcp", "-g", "2", "-i", "7", "off"}).status, 0);

    const std::string server = Area("scans", 5);
    RunResult toServer = RunTool(dir_, {"copy", "a.gcp", server});
    ASSERT_EQ(toServer.status, 0) << toServer.err;
    ExpectNoPassword(toServer);
    RunResult serverInfo = RunTool(dir_, {"info", server, "--json"});
    ASSERT_EQ(serverInfo.status, 0) << serverInfo.err;
    RunResult fileInfo = RunTool(dir_, {"info", "a.gcp", "--json"});
    EXPECT_EQ(Json::parse(serverInfo.out)["groups"], Json::parse(fileInfo.out)["groups"]);
    ExpectNoPassword(serverInfo);

    // Server to SQLite, SQLite to file, server to file: the same bytes.
    RunResult toSqlite = RunTool(dir_, {"copy", server, "sqlite:s.db#scans:2"});
    ASSERT_EQ(toSqlite.status, 0) << toSqlite.err;
    ASSERT_EQ(RunTool(dir_, {"copy", "sqlite:s.db#scans:2", "b.gcp"}).status, 0);
    ASSERT_EQ(RunTool(dir_, {"copy", server, "c.gcp"}).status, 0);
    EXPECT_EQ(ReadFile(dir_ / "a.gcp"), ReadFile(dir_ / "b.gcp"));
    EXPECT_EQ(ReadFile(dir_ / "a.gcp"), ReadFile(dir_ / "c.gcp"));

    // And an edit made on the server shows in the next read.
    ASSERT_EQ(RunTool(dir_, {"group", "delete", server, "-g", "1"}).status, 0);
    RunResult after = RunTool(dir_, {"info", server, "--json"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(Json::parse(after.out)["groups"].size(), 1u);
}

TEST_F(CliPostgres, ReadingCommandsRefuseAMissingAreaOnOneLineWithoutThePassword) {
    RunResult created = RunTool(dir_, {"new", Area("bloomfield", 1)});
    ASSERT_EQ(created.status, 0) << created.err;
    ExpectNoPassword(created);
    WriteFile(dir_ / "three.csv", "pixel,line,x,y\n0,0,100,500\n10,0,120,500\n0,10,100,480\n");
    RunResult imported = RunTool(dir_, {"import", Area("avon", 1), "-g", "1", "three.csv"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ExpectNoPassword(imported);

    const std::string misspelt = Area("avn", 1);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"info", misspelt},
                                                 {"list", misspelt, "-g", "1"},
                                                 {"export", misspelt, "-g", "1", "out.csv"}}) {
        RunResult r = RunTool(dir_, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find("; areas: \"avon\", \"bloomfield\"\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.rfind("morvane: postgresql://morvane:***@", 0), 0u) << r.err;
        ExpectNoPassword(r);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.csv"));
    RunResult info = RunTool(dir_, {"info", Area("avon", 1)});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out.rfind("area postgresql://morvane:***@", 0), 0u) << info.out;
    EXPECT_NE(info.out.find("#avon:1: 1 group\n"), std::string::npos) << info.out;
    ExpectNoPassword(info);

    // A server nobody runs: one line, with libpq's reason.
    RunResult down = RunTool(dir_, {"info", "postgresql://morvane:Wr0ng@127.0.0.1:1/morvane_test#avon:1"});
    EXPECT_EQ(down.status, 1);
    EXPECT_EQ(std::count(down.err.begin(), down.err.end(), '\n'), 1) << down.err;
    EXPECT_NE(down.err.find("connecting to 'postgresql://morvane:***@127.0.0.1:1/morvane_test' failed"), std::string::npos)
        << down.err;
    EXPECT_EQ(down.err.find("Wr0ng"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace morvane::tool::test
