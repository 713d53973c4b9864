// What only the PostgreSQL backend has: its location URI, its schema and
// version row, refusals by the server (login, timeout), and a server that
// goes away and comes back.  Runs against the test server of `make test`
// (MORVANE_TEST_PG_URI); without it every case but the URI's skips.
#include "PgAdmin.h"
#include "Lodestor.h"
#include "PostgresRecordStore.h"
#include "RasteBaseArea.h"
#include "TestBackend.h"

#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <string>
#include <vector>

using lodestor::PostgresLocation;
using lodestor::PostgresRecordStore;
using lodestor_test::MakeRecord;
using lodestor_test::PgAdmin;
using lodestor_test::PostgresTestUri;
using lodestor_test::WithParameter;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the location URI (no server needed) -----------------------------------

struct UriCase {
    const char* uri;
    const char* conninfo;  // nullptr: refused
    const char* display;   // or, when refused, a part of the reason
    const char* schema;
    int timeoutMs;         // -1: not given
};

void PrintTo(const UriCase& c, std::ostream* out) { *out << c.uri; }

class LocationUri : public ::testing::TestWithParam<UriCase> {};

TEST_P(LocationUri, OurParametersAreTakenOutAndPasswordsMasked) {
    const UriCase& c = GetParam();
    PostgresLocation location;
    const lodestor::Status status = lodestor::ParsePostgresLocation(c.uri, &location);
    if (c.conninfo == nullptr) {
        EXPECT_FALSE(status.ok());
        EXPECT_TRUE(Contains(status.message(), c.display)) << status.message();
        EXPECT_FALSE(Contains(status.message(), "s3cret")) << status.message();
        return;
    }
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(c.conninfo, location.conninfo);
    EXPECT_EQ(c.display, location.display);
    EXPECT_EQ(c.schema, location.schema);
    EXPECT_EQ(c.timeoutMs, location.statementTimeoutMs.value_or(-1));
}

const UriCase kUriCases[] = {
    {"postgresql://u@h:5432/db", "postgresql://u@h:5432/db", "postgresql://u@h:5432/db", "lodestor", -1},
    {"postgres://u:s3cret@h/db", "postgres://u:s3cret@h/db", "postgres://u:***@h/db", "lodestor", -1},
    {"postgresql://u:s3cret@h/db?lodestor_schema=maps_2&sslmode=disable&lodestor_statement_timeout=250",
     "postgresql://u:s3cret@h/db?sslmode=disable", "postgresql://u:***@h/db?lodestor_schema=maps_2&sslmode=disable&lodestor_statement_timeout=250",
     "maps_2", 250},
    {"postgresql://h/db?user=u&password=s3cret&connect_timeout=3", "postgresql://h/db?user=u&password=s3cret&connect_timeout=3",
     "postgresql://h/db?user=u&password=***&connect_timeout=3", "lodestor", -1},
    {"postgresql://a%40b:p%3Aw@h/db", "postgresql://a%40b:p%3Aw@h/db", "postgresql://a%40b:***@h/db", "lodestor", -1},
    {"postgresql:///db?host=/tmp/sock&lodestor_statement_timeout=0", "postgresql:///db?host=/tmp/sock",
     "postgresql:///db?host=/tmp/sock&lodestor_statement_timeout=0", "lodestor", 0},
    {"postgresql://u:s3cret@h/db?lodestor_schema=1abc", nullptr, "lodestor_schema must be", "", 0},
    {"postgresql://u:s3cret@h/db?lodestor_schema=a;drop", nullptr, "postgresql://u:***@h/db", "", 0},
    {"postgresql://u:s3cret@h/db?lodestor_schema=", nullptr, "lodestor_schema must be", "", 0},
    {"postgresql://u:s3cret@h/db?lodestor_statement_timeout=-1", nullptr, "milliseconds", "", 0},
    {"postgresql://u:s3cret@h/db?lodestor_timeout=5", nullptr, "unknown parameter 'lodestor_timeout'", "", 0},
    {"mysql://u@h/db", nullptr, "'mysql://u@h/db' is not a postgresql://", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, LocationUri, ::testing::ValuesIn(kUriCases));

// Passwords written in ways the text alone misses: none may be shown, by
// the library's messages nor by the exported call the tool and the Python
// module show addresses with.
struct HiddenCase {
    const char* uri;
    const char* secret;
    const char* shown;
};

class HiddenPassword : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenPassword, NoWayOfWritingItShowsThePassword) {
    const HiddenCase& c = GetParam();
    const std::string masked = lodestor::MaskPassword(c.uri);
    EXPECT_EQ(masked, c.shown);
    EXPECT_EQ(masked.find(c.secret), std::string::npos) << masked;
    char out[256];
    const std::uint32_t length = ShowGcpLocation(c.uri, out, sizeof out);
    EXPECT_EQ(std::string(out), masked);
    EXPECT_EQ(length, masked.size());
    lodestor::PostgresLocation location;
    const lodestor::Status status = lodestor::ParsePostgresLocation(c.uri, &location);
    EXPECT_EQ(location.display.find(c.secret), std::string::npos) << location.display;
    EXPECT_EQ(status.message().find(c.secret), std::string::npos) << status.message();
}

INSTANTIATE_TEST_SUITE_P(
    Written, HiddenPassword,
    ::testing::Values(
        HiddenCase{"postgresql://u:s3?cret@h/db", "s3?cret", "postgresql://u:***@h/db"},
        HiddenCase{"postgresql://u:s3?c&ret@h:5433/db", "c&ret", "postgresql://u:***@h:5433/db"},
        HiddenCase{"postgresql://h/db?passwor%64=s3cret", "s3cret", "postgresql://:***@h/db"},
        HiddenCase{"postgresql://h/db?user=u&%70assword=s3cret&sslmode=disable", "s3cret",
                   "postgresql://u:***@h/db?sslmode=disable"},
        HiddenCase{"postgresql://u:p@ss@h/db?lodestor_schema=maps", "p@ss", "postgresql://u:***@h/db?lodestor_schema=maps"},
        HiddenCase{"postgres://u:s3cret@h/db?password=other", "s3cret", "postgres://u:***@h/db?password=***"}));

TEST(LocationUri, ShownLocationIsCutToTheBufferAndSaysItsLength) {
    const char* uri = "postgresql://u:s3?cret@h/db";
    char small[8];
    EXPECT_EQ(ShowGcpLocation(uri, small, sizeof small), std::strlen("postgresql://u:***@h/db"));
    EXPECT_STREQ(small, "postgre");
    EXPECT_EQ(ShowGcpLocation(uri, nullptr, 0), std::strlen("postgresql://u:***@h/db"));
    char file[32];
    EXPECT_EQ(ShowGcpLocation("/data/maps.db", file, sizeof file), 13u);
    EXPECT_STREQ(file, "/data/maps.db");
}

TEST(LocationUri, OnlyTheTwoSchemesChooseThisBackend) {
    EXPECT_TRUE(lodestor::IsPostgresLocation("postgresql://h/db"));
    EXPECT_TRUE(lodestor::IsPostgresLocation("postgres://h/db"));
    EXPECT_FALSE(lodestor::IsPostgresLocation("postgresql:db"));
    EXPECT_FALSE(lodestor::IsPostgresLocation("./postgresql://h/db"));
    EXPECT_FALSE(lodestor::IsPostgresLocation("maps.db"));
}

// ---- against the test server -------------------------------------------------

class Postgres : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_AVAILABLE(databases_);
        ASSERT_TRUE(admin_.ok());
        db_ = databases_.Location();
        schema_ = databases_.Schema();
    }

    std::string Count(const std::string& from) { return admin_.Query("SELECT count(*) FROM " + schema_ + "." + from); }

    lodestor_test::TestDatabases databases_{lodestor_test::Backend::Postgres};
    PgAdmin admin_;
    std::string db_;
    std::string schema_;
};

TEST_F(Postgres, FirstOpenCreatesTheVersionedSchemaWithBinaryRecordsInChunks) {
    CRasteBaseArea area;
    ASSERT_TRUE(area.Open(db_.c_str(), "a")) << area.LastError();
    EXPECT_EQ("lodestor|2", admin_.Query("SELECT application || '|' || schema_version FROM " + schema_ + ".lodestor_meta"));
    EXPECT_EQ("1", Count("lodestor_area WHERE name = 'a'"));
    // Every byte value, zero bytes included, arrives as it was sent.
    std::vector<unsigned char> all(256 * 40);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(1, WriteGcpRecord(&area, 5, all.data(), all.size())) << area.LastError();
    EXPECT_EQ(std::to_string(all.size()), admin_.Query("SELECT size FROM " + schema_ + ".lodestor_record"));
    EXPECT_EQ("\\x00070e15", admin_.Query("SELECT substring(data from 1 for 4) FROM " + schema_ +
                                        ".lodestor_record_chunk WHERE chunk = 0"));
    std::vector<unsigned char> back(all.size());
    ASSERT_EQ(1, ReadGcpRecord(&area, 5, back.data(), back.size())) << area.LastError();
    EXPECT_EQ(all, back);
}

// Sizes around the chunk boundaries: each record comes back whole, in
// as many chunk rows as it needs, and a rewrite leaves no chunk behind.
TEST_F(Postgres, RecordsOfEverySizeAroundTheChunkBoundariesComeBackWhole) {
    constexpr std::uint32_t kChunk = PostgresRecordStore::kChunkBytes;
    CRasteBaseArea area;
    ASSERT_TRUE(area.Open(db_.c_str(), "a")) << area.LastError();
    const std::uint32_t sizes[] = {0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5, 2 * kChunk};
    for (std::uint32_t size : sizes) {
        std::vector<unsigned char> record(size);
        for (std::uint32_t i = 0; i < size; ++i) record[i] = static_cast<unsigned char>((i * 31 + size) % 251);
        ASSERT_EQ(1, WriteGcpRecord(&area, 9, record.data(), record.size())) << size << ": " << area.LastError();
        std::uint32_t stored = 1;
        ASSERT_EQ(1, GetGcpRecordSize(&area, 9, &stored));
        ASSERT_EQ(size, stored);
        std::vector<unsigned char> back(size);
        ASSERT_EQ(1, ReadGcpRecord(&area, 9, back.data(), size)) << size << ": " << area.LastError();
        EXPECT_TRUE(back == record) << size;
        EXPECT_EQ(std::to_string((size + kChunk - 1) / kChunk), Count("lodestor_record_chunk")) << size;
    }
    ASSERT_TRUE(area.DeleteRecord(9));
    EXPECT_EQ("0", Count("lodestor_record_chunk"));
}

// A record whose chunk rows were changed behind the library's back is
// refused with what is wrong, and the buffer is never handed out as read.
TEST_F(Postgres, ARecordWithDamagedChunksIsRefused) {
    constexpr std::uint32_t kChunk = PostgresRecordStore::kChunkBytes;
    const std::string chunks = schema_ + ".lodestor_record_chunk";
    const struct {
        std::string sql;
        const char* reason;
    } damages[] = {
        {"DELETE FROM " + chunks + " WHERE chunk = 1", "chunks are missing"},
        {"UPDATE " + chunks + " SET data = substring(data from 2) WHERE chunk = 0", "chunk 0 holds 262143 bytes"},
        {"UPDATE " + chunks + " SET chunk = 7 WHERE chunk = 2", "chunk 7 beyond its size"},
    };
    for (const auto& damage : damages) {
        CRasteBaseArea area;
        ASSERT_TRUE(area.Open(db_.c_str(), "a")) << area.LastError();
        const auto record = MakeRecord(3, 2 * kChunk + 10);
        ASSERT_EQ(1, WriteGcpRecord(&area, 4, record.data(), record.size())) << area.LastError();
        ASSERT_EQ("", admin_.Execute(damage.sql));
        std::vector<unsigned char> back(record.size());
        EXPECT_EQ(0, ReadGcpRecord(&area, 4, back.data(), back.size())) << damage.sql;
        EXPECT_TRUE(Contains(area.LastError(), "damaged")) << area.LastError();
        EXPECT_TRUE(Contains(area.LastError(), damage.reason)) << area.LastError();
        // Read in pieces, the damage stops the stream before a wrong byte
        // is handed out, and the connection stays usable.
        std::uint32_t size = 0, count = 0, total = 0;
        std::uint64_t version = 0;
        ASSERT_EQ(1, OpenGcpRecordReader(&area, 4, &size, &version)) << area.LastError();
        short ok = 1;
        while (ok == 1 && total < size) {
            ok = ReadGcpRecordPiece(&area, back.data() + total, size - total, &count);
            if (ok == 1 && count == 0) break;
            total += ok == 1 ? count : 0;
        }
        CloseGcpRecordReader(&area);
        EXPECT_EQ(0, ok) << damage.sql << ": the damaged record was read whole";
        EXPECT_TRUE(Contains(area.LastError(), "damaged")) << area.LastError();
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + total, record.begin())) << damage.sql;
        std::uint32_t stateSize = 0;
        EXPECT_EQ(1, GetGcpRecordState(&area, 4, &stateSize, &version)) << area.LastError();
    }
}

// A schema of version 1 kept each record as one bytea column; the first
// open converts it to chunks in one transaction, keeping every record,
// its version and the version sequence.
TEST_F(Postgres, AVersionOneSchemaIsUpgradedAtOpenWithEveryRecordAndVersionKept) {
    constexpr std::uint32_t kChunk = PostgresRecordStore::kChunkBytes;
    const std::string s = schema_;
    ASSERT_EQ("", admin_.Execute(
        "CREATE SCHEMA " + s + ";"
        "CREATE TABLE " + s + ".lodestor_meta (application text NOT NULL, schema_version integer NOT NULL);"
        "INSERT INTO " + s + ".lodestor_meta VALUES ('lodestor', 1);"
        "CREATE SEQUENCE " + s + ".lodestor_version AS bigint;"
        "CREATE TABLE " + s + ".lodestor_area (area_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
        " name text COLLATE \"C\" NOT NULL UNIQUE);"
        "CREATE TABLE " + s + ".lodestor_record (area_id bigint NOT NULL REFERENCES " + s + ".lodestor_area(area_id),"
        " record_key bigint NOT NULL, version bigint NOT NULL, data bytea NOT NULL, PRIMARY KEY (area_id, record_key));"
        "ALTER TABLE " + s + ".lodestor_record ALTER COLUMN data SET STORAGE EXTERNAL;"
        "INSERT INTO " + s + ".lodestor_area(name) VALUES ('old');"
        "INSERT INTO " + s + ".lodestor_record VALUES (1, 1, nextval('" + s + ".lodestor_version'), ''::bytea);"
        "INSERT INTO " + s + ".lodestor_record SELECT 1, 2, nextval('" + s + ".lodestor_version'),"
        " decode(repeat('0a0b0c', " + std::to_string(kChunk) + "), 'hex');"));
    {
        CRasteBaseArea area;
        ASSERT_TRUE(area.Open(db_.c_str(), "old", CRasteBaseArea::OpenExisting)) << area.LastError();
        EXPECT_EQ("2", admin_.Query("SELECT schema_version FROM " + s + ".lodestor_meta"));
        std::uint32_t size = 1;
        std::uint64_t version = 0;
        ASSERT_EQ(1, GetGcpRecordState(&area, 1, &size, &version)) << area.LastError();
        EXPECT_EQ(0u, size);
        EXPECT_EQ(1u, version);
        ASSERT_EQ(1, GetGcpRecordState(&area, 2, &size, &version)) << area.LastError();
        ASSERT_EQ(3 * kChunk, size);
        EXPECT_EQ(2u, version);
        std::vector<unsigned char> back(size);
        ASSERT_EQ(1, ReadGcpRecordVersion(&area, 2, back.data(), size, &version)) << area.LastError();
        for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(10 + i % 3, back[i]) << i;
        EXPECT_EQ("3", Count("lodestor_record_chunk"));
        // New versions continue the old sequence.
        std::uint64_t written = 0;
        bool conflict = false;
        ASSERT_EQ(1, WriteGcpRecordIf(&area, 2, back.data(), 5, 2, &written, &conflict)) << area.LastError();
        EXPECT_EQ(3u, written);
    }
    CRasteBaseArea again;  // a second open finds nothing left to do
    ASSERT_TRUE(again.Open(db_.c_str(), "old", CRasteBaseArea::OpenExisting)) << again.LastError();
    EXPECT_EQ("1", Count("lodestor_record_chunk"));
}

TEST_F(Postgres, RefusesANewerOrDamagedSchemaVersionAndAnotherApplication) {
    {
        CRasteBaseArea area;
        ASSERT_TRUE(area.Open(db_.c_str(), "a")) << area.LastError();
    }
    struct Change {
        std::string sql;
        const char* reason;
    };
    const std::string meta = schema_ + ".lodestor_meta";
    const Change changes[] = {
        {"UPDATE " + meta + " SET schema_version = 3", "schema version 3, newer than version 2"},
        {"UPDATE " + meta + " SET schema_version = 0", "no valid schema version"},
        {"UPDATE " + meta + " SET schema_version = 2, application = 'photos'", "another application"},
        {"INSERT INTO " + meta + " VALUES ('lodestor', 2)", "2 version rows"},
    };
    for (const Change& change : changes) {
        ASSERT_EQ("", admin_.Execute(change.sql));
        for (auto mode : {CRasteBaseArea::OpenExisting, CRasteBaseArea::CreateIfMissing}) {
            CRasteBaseArea area;
            EXPECT_FALSE(area.Open(db_.c_str(), "a", mode)) << change.sql;
            EXPECT_TRUE(Contains(area.LastError(), change.reason)) << area.LastError();
        }
    }
    ASSERT_EQ("", admin_.Execute("DELETE FROM " + meta + "; INSERT INTO " + meta + " VALUES ('lodestor', 2)"));
    CRasteBaseArea area;
    EXPECT_TRUE(area.Open(db_.c_str(), "a", CRasteBaseArea::OpenExisting)) << area.LastError();
}

TEST_F(Postgres, OpenExistingCreatesNothingAndNamesTheAreasThereAre) {
    CRasteBaseArea area;
    EXPECT_FALSE(area.Open(db_.c_str(), "avon", CRasteBaseArea::OpenExisting));
    EXPECT_EQ("'" + lodestor::MaskPassword(db_) + "' holds no raster database: schema \"" + schema_ +
                  "\" has no Lodestor tables",
              std::string(area.LastError()));
    EXPECT_EQ("0", admin_.Query("SELECT count(*) FROM pg_namespace WHERE nspname = '" + schema_ + "'"))
        << "a refused open created the schema";

    for (const char* name : {"bloomfield", "avon"}) ASSERT_TRUE(area.Open(db_.c_str(), name)) << area.LastError();
    const auto record = MakeRecord(7, 300);
    ASSERT_EQ(1, WriteGcpRecord(&area, 1, record.data(), record.size()));
    const std::string versionBefore = admin_.Query("SELECT last_value FROM " + schema_ + ".lodestor_version");
    EXPECT_FALSE(area.Open(db_.c_str(), "avn", CRasteBaseArea::OpenExisting));
    EXPECT_EQ("no raster area \"avn\" in '" + lodestor::MaskPassword(db_) + "'; areas: \"avon\", \"bloomfield\"",
              std::string(area.LastError()));
    ASSERT_TRUE(area.Open(db_.c_str(), "avon", CRasteBaseArea::OpenExisting)) << area.LastError();
    std::vector<unsigned char> back(record.size());
    ASSERT_EQ(1, ReadGcpRecord(&area, 1, back.data(), back.size())) << area.LastError();
    EXPECT_EQ(record, back);
    EXPECT_EQ("2", Count("lodestor_area"));
    EXPECT_EQ(versionBefore, admin_.Query("SELECT last_value FROM " + schema_ + ".lodestor_version"));
}

TEST_F(Postgres, LoginRefusedOrNoServerIsRefusedAtOpenWithoutThePassword) {
    const std::string uri = PostgresTestUri();
    const std::size_t at = uri.rfind('@');
    const std::size_t colon = uri.find(':', uri.find("//") + 2);
    ASSERT_TRUE(at != std::string::npos && colon < at) << "the test server's URI carries a password";
    const std::string wrongPassword = uri.substr(0, colon + 1) + "Wr0ngPassw0rd" + uri.substr(at);
    const std::string noServer = "postgresql://morvane:Wr0ngPassw0rd@127.0.0.1:1/morvane_test";
    const std::string noDatabase = uri.substr(0, uri.rfind('/')) + "/no_such_db";
    struct Refused {
        std::string uri;
        const char* reason;
    };
    for (const Refused& r : {Refused{wrongPassword, "password authentication failed"},
                             Refused{noServer, "Connection refused"},
                             Refused{noDatabase, "database \"no_such_db\" does not exist"}}) {
        for (auto mode : {CRasteBaseArea::OpenExisting, CRasteBaseArea::CreateIfMissing}) {
            CRasteBaseArea area;
            EXPECT_FALSE(area.Open(r.uri.c_str(), "a", mode));
            const std::string reason = area.LastError();
            EXPECT_EQ(0u, reason.find("connecting to '" + lodestor::MaskPassword(r.uri) + "' failed: ")) << reason;
            EXPECT_TRUE(Contains(reason, r.reason)) << reason;
            EXPECT_FALSE(Contains(reason, "Wr0ngPassw0rd")) << reason;
            EXPECT_FALSE(Contains(reason, uri.substr(colon + 1, at - colon - 1))) << reason;
            EXPECT_EQ(std::string::npos, reason.find('\n')) << reason;
        }
    }
}

TEST_F(Postgres, RecordsBeyondTheLimitAreRefusedBeforeAnythingIsSent) {
    CRasteBaseArea area;
    ASSERT_TRUE(area.Open(db_.c_str(), "a")) << area.LastError();
    const unsigned char byte = 1;
    // The length alone refuses: the call never reads the (missing) bytes.
    EXPECT_EQ(0, WriteGcpRecord(&area, 1, &byte, PostgresRecordStore::kMaxRecordBytes + 1));
    EXPECT_TRUE(Contains(area.LastError(), "more than the database's limit of 1000000000")) << area.LastError();
    std::uint32_t size = 9;
    ASSERT_EQ(1, GetGcpRecordSize(&area, 1, &size));
    EXPECT_EQ(0u, size);
}

// Statement timeouts, from our parameter or from libpq's options: a write
// that waits for a row another client holds gives up with a reason.
class StatementTimeout : public Postgres, public ::testing::WithParamInterface<const char*> {};

TEST_P(StatementTimeout, WriteWaitingForALockedRecordGivesUpAndKeepsTheRecord) {
    const std::string db = WithParameter(db_, GetParam());
    CRasteBaseArea area;
    ASSERT_TRUE(area.Open(db.c_str(), "a")) << area.LastError();
    const auto old = MakeRecord(1, 5000), next = MakeRecord(2, 6000);
    ASSERT_EQ(1, WriteGcpRecord(&area, 1, old.data(), old.size())) << area.LastError();

    ASSERT_EQ("", admin_.Execute("BEGIN"));
    ASSERT_EQ("", admin_.Execute("SELECT * FROM " + schema_ + ".lodestor_record FOR UPDATE"));
    EXPECT_EQ(0, WriteGcpRecord(&area, 1, next.data(), next.size()));
    EXPECT_TRUE(Contains(area.LastError(), "ran longer than the statement timeout")) << area.LastError();
    ASSERT_EQ("", admin_.Execute("ROLLBACK"));

    std::vector<unsigned char> back(old.size());
    ASSERT_EQ(1, ReadGcpRecord(&area, 1, back.data(), back.size())) << area.LastError();
    EXPECT_EQ(old, back);
    ASSERT_EQ(1, WriteGcpRecord(&area, 1, next.data(), next.size())) << area.LastError();
}

INSTANTIATE_TEST_SUITE_P(Settings, StatementTimeout,
                         ::testing::Values("lodestor_statement_timeout=300", "options=-cstatement_timeout%3D300"),
                         [](const auto& info) { return info.index == 0 ? "OurParameter" : "LibpqOptions"; });

// A server of the test's own, stopped and started under an open area.
TEST(PostgresServer, CallsFailWhileTheServerIsDownAndReconnectOnceItIsBack) {
    if (PostgresTestUri().empty()) GTEST_SKIP() << lodestor_test::kNoPostgresServer;
    lodestor_test::PrivateTestServer server;
    ASSERT_FALSE(server.Uri().empty()) << "cannot make a server with MORVANE_TEST_PG_CTL";
    CRasteBaseArea area;
    ASSERT_TRUE(area.Open(server.Uri().c_str(), "a")) << area.LastError();
    const auto first = MakeRecord(1, 200000), second = MakeRecord(2, 3000);
    ASSERT_EQ(1, WriteGcpRecord(&area, 1, first.data(), first.size())) << area.LastError();
    std::vector<unsigned char> back(first.size());

    // A restart between two calls: the next call reconnects by itself.
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(1, ReadGcpRecord(&area, 1, back.data(), back.size())) << area.LastError();
    EXPECT_EQ(first, back);

    // Down: every call fails with a reason, and nothing is lost.
    ASSERT_TRUE(server.Stop());
    EXPECT_EQ(0, WriteGcpRecord(&area, 1, second.data(), second.size()));
    const std::string reason = area.LastError();
    EXPECT_EQ(0u, reason.find("writing record 1 in 'postgresql://morvane:***@127.0.0.1:")) << reason;
    EXPECT_TRUE(Contains(reason, "connection")) << reason;
    std::uint32_t size = 0;
    EXPECT_EQ(0, GetGcpRecordSize(&area, 1, &size));
    EXPECT_TRUE(Contains(area.LastError(), "reconnecting")) << area.LastError();

    ASSERT_TRUE(server.Start());
    ASSERT_EQ(1, WriteGcpRecord(&area, 1, second.data(), second.size())) << area.LastError();
    ASSERT_EQ(1, GetGcpRecordSize(&area, 1, &size)) << area.LastError();
    ASSERT_EQ(second.size(), size);
    back.assign(size, 0);
    ASSERT_EQ(1, ReadGcpRecord(&area, 1, back.data(), size)) << area.LastError();
    EXPECT_EQ(second, back);
}

}  // namespace
