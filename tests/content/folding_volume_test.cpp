// Installing onto a volume that folds names as APFS does (a real FUSE volume here) and onto
// a plain folder: packages whose names the volume would take for one are refused on both,
// and the content pass compares names the way the volume does, so that a content file
// renamed only in letter case is found in place and never pruned.
#include "content/install.h"

#include "content/location.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/folding_volume.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using platform::sha256_hex;
using testing::FoldingVolume;
using testing::read_text;
using testing::UpdateServer;
using testing::ZipBuilder;

Endpoints endpoints_for(UpdateServer& server) {
    EXPECT_TRUE(server.start());
    Endpoints e;
    e.update_url = server.base_url();
    return e;
}

struct ContentSpec {
    std::string name;
    std::string bytes;
};

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// One home whose install location is either a plain folder or the folding volume.
class FoldingInstallTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
        fs::path parent = home.root() / "plain";
        if (GetParam()) {
            volume.emplace(home.root() / "fuse");
            if (!volume->mounted()) GTEST_SKIP() << volume->why_not();
            parent = volume->path();
        }
        fs::create_directories(parent);
        for (SimulatorId s : {SimulatorId::next, SimulatorId::classic}) {
            auto root = set_install_location(home.app(), parent.string(), s);
            ASSERT_TRUE(root) << root.error();
            roots[s] = *root;
        }
    }

    void TearDown() override {
        // The volume goes before the home that holds it.
        volume.reset();
    }

    void publish(SimulatorId s, const std::string& version, const std::string& package,
                 const std::vector<ContentSpec>& content = {}, const std::string& shell = "shell-1") {
        std::string path = "/pkg/" + std::string(to_string(s)) + "-" + version + ".zip";
        server.serve_bytes(path, package);
        Json m = Json::object();
        m["simulator"] = std::string(to_string(s));
        m["version"] = version;
        m["downloadUrl"] = server.url(path);
        m["sizeBytes"] = package.size();
        m["sha256"] = sha256_hex(package);
        m["shellVersion"] = shell;
        Json list = Json::array();
        for (const auto& c : content) {
            server.serve_bytes("/content/" + version + "/" + c.name, c.bytes);
            list.push_back({{"name", c.name},
                            {"url", server.url("/content/" + version + "/" + c.name)},
                            {"sha256", sha256_hex(c.bytes)},
                            {"sizeBytes", c.bytes.size()}});
        }
        m["content"] = list;
        server.set_manifest(std::string(to_string(s)), m.dump());
    }

    std::expected<std::string, std::string> install(SimulatorId s) {
        auto r = block_on(home.runtime(), install_update(home.app(), s));
        home.app().removals.wait();
        return r;
    }

    UpdateServer server;
    TempHome home{endpoints_for(server)};
    std::optional<FoldingVolume> volume;
    std::map<SimulatorId, fs::path> roots;
};

std::string bytes_of(const ZipBuilder& zip) {
    auto bytes = zip.bytes();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

std::string classic_package() {
    return bytes_of(ZipBuilder().file("VeltarisClassic.app/Contents/MacOS/Classic", "#!/bin/sh\n", 0755));
}

// Old_P.pak of release 1 is old_p.pak in release 2, with the same bytes. Where the volume
// folds names it is the same file, found in place and kept; on a plain folder the new name
// is downloaded and the old one pruned. Either way the release's file is there.
TEST_P(FoldingInstallTest, AContentFileRenamedOnlyInCaseIsNeverPruned) {
    const std::string bytes(3000, 'p');
    publish(SimulatorId::classic, "1", classic_package(), {{"Old_P.pak", bytes}});
    auto first = install(SimulatorId::classic);
    ASSERT_TRUE(first) << first.error();
    publish(SimulatorId::classic, "2", classic_package(), {{"old_p.pak", bytes}});
    auto second = install(SimulatorId::classic);
    ASSERT_TRUE(second) << second.error();

    const fs::path content = roots[SimulatorId::classic] / "content";
    EXPECT_EQ(read_text(content / "old_p.pak"), bytes);
    if (GetParam()) {
        EXPECT_EQ(names_in(content), std::vector<std::string>{"Old_P.pak"});
        EXPECT_EQ(server.count("/content/2/old_p.pak"), 0u);  // found in place
    } else {
        EXPECT_EQ(names_in(content), std::vector<std::string>{"old_p.pak"});
    }
    EXPECT_EQ(read_config(home.app()).installation(SimulatorId::classic).installed_version, "2");
}

// Two content names that a folding volume takes for one would be one file there.
TEST_P(FoldingInstallTest, ContentNamesEqualUnderFoldingAreDuplicates) {
    publish(SimulatorId::classic, "1", classic_package(), {{"Maps_P.pak", "one"}, {"maps_p.pak", "two"}});
    EXPECT_EQ(install(SimulatorId::classic),
              std::unexpected(std::string("The update server returned duplicate content: maps_p.pak")));
}

// Refused before anything is written, with a sentence that names both entries; the game
// is not installed and nothing is left in the payload root but what was there.
TEST_P(FoldingInstallTest, APackageWithNamesTheVolumeTakesForOneIsRefused) {
    const std::string cafe_nfc = "Caf\xC3\xA9.pak", cafe_nfd = "Cafe\xCC\x81.pak";
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string refusal;
    };
    const std::string res = "VeltarisNext.app/Contents/Resources/";
    const Case cases[] = {
        {"letter case", {res + "Map.pak", res + "map.pak"},
         res + "Map.pak and " + res + "map.pak: two entries whose names the volume may treat as one"},
        {"NFC and NFD", {res + cafe_nfc, res + cafe_nfd},
         res + cafe_nfc + " and " + res + cafe_nfd + ": two entries whose names the volume may treat as one"},
    };
    int version = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<testing::RawZipEntry> entries{{"VeltarisNext.app/Contents/MacOS/VeltarisNext", "#!/bin/sh\n", 0x0800}};
        for (const auto& n : c.extra) entries.push_back({n, "data of " + n, 0x0800});
        publish(SimulatorId::next, std::to_string(++version), testing::raw_zip(entries).bytes);
        EXPECT_EQ(install(SimulatorId::next), std::unexpected(c.refusal));
        EXPECT_FALSE(game_installed(home.app(), SimulatorId::next));
        EXPECT_FALSE(fs::exists(roots[SimulatorId::next] / "game.next"));
        EXPECT_FALSE(fs::exists(roots[SimulatorId::next] / "game"));
    }
}

// A name outside ASCII in either normalization installs as the package spells it.
TEST_P(FoldingInstallTest, NamesOutsideAsciiInstall) {
    const std::string res = "VeltarisNext.app/Contents/Resources/";
    int version = 0;
    for (const std::string& name : {std::string("Caf\xC3\xA9.pak"), std::string("Cafe\xCC\x81.pak")}) {
        SCOPED_TRACE(name);
        const std::vector<testing::RawZipEntry> entries{
            {"VeltarisNext.app/Contents/MacOS/VeltarisNext", "#!/bin/sh\n", 0x0800},
            {res + name, "data of " + name, 0x0800}};
        publish(SimulatorId::next, std::to_string(++version), testing::raw_zip(entries).bytes, {},
                "shell-" + std::to_string(version));
        auto r = install(SimulatorId::next);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(roots[SimulatorId::next] / "game" / res / name), "data of " + name);
        EXPECT_EQ(names_in(roots[SimulatorId::next] / "game" / res), std::vector<std::string>{name});
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FoldingInstallTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "folding" : "plain"); });

}  // namespace
}  // namespace veltaris
