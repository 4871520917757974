// The update by changed entries against a real web server: Debian's nginx, started on a
// loopback port with a configuration of its own in a temporary folder, serves the
// packages; its access log shows one single-range request per planned range, each
// answered 206 with exactly its bytes.
#include "content/download.h"
#include "content/install.h"
#include "content/kept_package.h"
#include "content/location.h"
#include "content/zip_directory.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

// Runs the package install and download code against a locally started nginx and compares the
// requests in its access log with ranges worked out separately in the test. Nginx writes a
// configuration, spawns the server and waits until it accepts connections; its destructor stops
// it. The first test installs one release, then a second, and rebuilds the delta plan from the two
// packages to learn which ranges should have been asked for. The second test computes the pieces
// of a full download by plain arithmetic. Both skip when no nginx binary is found, and both read
// the log only after the transfer has returned.
extern char** environ;

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Returns an empty string when neither path is executable. The constructor then starts nothing,
// and the tests use the same result to skip instead of fail.
std::string nginx_binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Binds to port 0 so the kernel picks an unused port, then reads the choice back with getsockname.
// The socket is closed before returning, because nginx has to bind that port itself. A failed bind
// or lookup gives 0.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// nginx in the foreground, one process, everything below `dir`.
class Nginx {
public:
    // The port is chosen first because the configuration text contains it, and the folders are
    // made before the start because nginx needs the parent of its temporary paths to exist.
    // Without a binary the object stays inert, with pid_ at -1 and running() false.
    explicit Nginx(const fs::path& dir) : dir_(dir) {
        const std::string binary = nginx_binary();
        if (binary.empty()) return;
        port_ = free_port();
        fs::create_directories(dir / "www");
        fs::create_directories(dir / "temp");
        const std::string d = dir.string();
        // With the daemon and the master process off, the spawned pid is the server itself, so the
        // destructor's signal and wait reach it. The temporary paths are all set because the
        // built-in defaults may lie where an ordinary user can't write. $body_bytes_sent leaves
        // out the response headers, so for a single range it equals the range's length.
        write_text(dir / "nginx.conf",
                   "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n"
                   "error_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                   "http {\n"
                   "  log_format ranges '$uri \"$http_range\" $status $body_bytes_sent';\n"
                   "  access_log " + d + "/access.log ranges;\n"
                   "  client_body_temp_path " + d + "/temp/body;\n  proxy_temp_path " + d + "/temp/proxy;\n"
                   "  fastcgi_temp_path " + d + "/temp/fastcgi;\n  uwsgi_temp_path " + d + "/temp/uwsgi;\n"
                   "  scgi_temp_path " + d + "/temp/scgi;\n"
                   "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + d + "/www; }\n"
                   "}\n");
        // -e sends messages from before the configuration is read to the same error log, which the
        // tests print when the server doesn't run. argv holds pointers into these strings, so args
        // must stay alive and unchanged until the spawn.
        std::vector<std::string> args{binary, "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // A loaded machine may take a while to start nginx: wait for it to accept, not for a span.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Ends at the first accepted connection or after 60 seconds. A server that never answers
        // isn't reported here; the tests find out through running().
        while (pid_ > 0 && !accepts(port_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The guard matters: kill with pid -1 would signal every process the user may signal. Waiting
    // after SIGTERM reaps the child and makes sure it has ended before the object is gone.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && accepts(port_); }
    std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
    fs::path www() const { return dir_ / "www"; }
    // The access log's lines: path, Range header ("-" without one), status, body bytes.
    struct Line {
        std::string path, range;
        int status = 0;
        std::uint64_t bytes = 0;
    };
    // Splits each line at its first and last quote. From /next-2.zip "bytes=0-99" 206 100, the
    // first quote is at index 12, so the path is the 11 characters before the space, the range is
    // bytes=0-99, and the rest parses as status 206 and 100 bytes. Lines without two quotes are
    // skipped.
    std::vector<Line> log() const {
        std::vector<Line> lines;
        std::istringstream in(read_text(dir_ / "access.log"));
        std::string text;
        while (std::getline(in, text)) {
            Line l;
            auto q1 = text.find('"'), q2 = text.rfind('"');
            if (q1 == std::string::npos || q2 == q1) continue;
            l.path = text.substr(0, q1 - 1);
            l.range = text.substr(q1 + 1, q2 - q1 - 1);
            std::istringstream rest(text.substr(q2 + 1));
            rest >> l.status >> l.bytes;
            lines.push_back(l);
        }
        return lines;
    }

private:
    fs::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// Builds a package with 40 files of 50,000 bytes, each generated from its own seed. Unchanged
// files use seeds 1 to 40; the changed one uses its index plus 7000, so 11 gives 7011 and can't
// match another file's seed. Passing -1 changes none.
std::string release(const std::string& marker, int changed) {
    testing::ZipBuilder zip = testing::game_package("VeltarisNext", marker);
    for (int i = 0; i < 40; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/pak/" + std::to_string(i) + ".bin", 50'000,
                           static_cast<std::uint64_t>(i) + (i == changed ? 7000 : 1));
    auto bytes = zip.store().bytes();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

TEST(NginxDelta, TheUpdateAsksARealServerForEachPlannedRangeAlone) {
    testing::UpdateServer manifests;  // the manifests; nginx serves the packages
    ASSERT_TRUE(manifests.start());
    Endpoints endpoints;
    endpoints.update_url = manifests.base_url();
    TempHome home(endpoints);
    // Declared after home, so it is destroyed first and nginx has stopped before home goes away.
    Nginx nginx(home.root() / "nginx");
    // Has to come before the running() check, which would also fail when nginx isn't installed.
    if (nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    ASSERT_TRUE(nginx.running()) << read_text(home.root() / "nginx/error.log");
    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
    std::vector<std::string> notes;
    home.app().diagnostic = [&](const std::string& line) { notes.push_back(line); };

    // Writes the package before the manifest that points to it, and takes size and hash from the
    // same bytes, so an install never sees a manifest ahead of its file.
    auto publish = [&](const std::string& version, const std::string& package) {
        write_text(nginx.www() / ("next-" + version + ".zip"), package);
        Json m{{"simulator", "next"}, {"version", version}, {"downloadUrl", nginx.url("next-" + version + ".zip")},
               {"sizeBytes", package.size()}, {"sha256", platform::sha256_hex(package)},
               {"shellVersion", "shell-" + version}, {"content", Json::array()}};
        manifests.set_manifest("next", m.dump());
    };
    const std::string v1 = release("build-1", -1);
    const std::string v2 = release("build-2", 11);
    publish("1", v1);
    auto r = block_on(home.runtime(), install_update(home.app(), SimulatorId::next));
    ASSERT_TRUE(r) << r.error();
    publish("2", v2);
    r = block_on(home.runtime(), install_update(home.app(), SimulatorId::next));
    ASSERT_TRUE(r) << r.error();
    home.app().removals.wait();
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(notes.empty()) << notes.front();
    auto root = payload_root_path(home.app(), SimulatorId::next);
    ASSERT_TRUE(root);
    EXPECT_EQ(read_text(*root / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
    EXPECT_EQ(read_text(*root / "game/VeltarisNext.app/Contents/Resources/pak/11.bin"),
              testing::generated_bytes(50'000, 7011));
    EXPECT_EQ(read_text(*root / kKeptPackage), v2);

    // What the plan asks for: the tail, then every range to fetch, each alone.
    write_text(home.root() / "v1.zip", v1);
    write_text(home.root() / "v2.zip", v2);
    auto dir = [&](const char* name) {
        int fd = ::open((home.root() / name).c_str(), O_RDONLY | O_CLOEXEC);
        auto d = read_zip_directory_fd(fd);
        ::close(fd);
        return d.value_or(ZipDirectory{});
    };
    const std::uint64_t tail = zip_tail_offset(v2.size());
    const DeltaPlan plan = plan_delta(dir("v1.zip"), dir("v2.zip"), tail);
    // HTTP ranges include their last byte, hence the size minus one here and offset plus length
    // minus one below. Steps with a source other than fetch add no expected request.
    std::multiset<std::string> expected{"bytes=" + std::to_string(tail) + "-" + std::to_string(v2.size() - 1)};
    for (const PlanStep& s : plan.steps)
        if (s.source == PlanStep::Source::fetch)
            expected.insert("bytes=" + std::to_string(s.offset) + "-" + std::to_string(s.offset + s.length - 1));

    // A multiset ignores the order of requests but still counts repeats, so a range asked for
    // twice fails the comparison.
    std::multiset<std::string> asked;
    std::uint64_t total = 0;
    for (const auto& line : nginx.log()) {
        if (line.path != "/next-2.zip") continue;
        SCOPED_TRACE(line.range);
        asked.insert(line.range);
        EXPECT_EQ(line.status, 206);
        const auto dash = line.range.find('-');
        ASSERT_NE(dash, std::string::npos);
        // The prefix "bytes=" is 6 characters long. For bytes=100-299 the dash is at index 9,
        // giving first 100, last 299 and 200 expected bytes.
        const std::uint64_t first = std::stoull(line.range.substr(6, dash - 6));
        const std::uint64_t last = std::stoull(line.range.substr(dash + 1));
        EXPECT_EQ(line.bytes, last - first + 1);
        total += line.bytes;
    }
    EXPECT_EQ(asked, expected);
    // The pak files alone make up 2,000,000 bytes and only one of them changed, so fetching most
    // of the package again would break this bound.
    EXPECT_LT(total, v2.size() / 5);
}

// The full download in ranges against the same real server: one single-range request per
// piece, each answered 206 with exactly its bytes, and the file whole at the end.
TEST(NginxDelta, AFullDownloadInRangesAsksARealServerForEachPieceAlone) {
    TempHome home;
    Nginx nginx(home.root() / "nginx");
    if (nginx_binary().empty()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    ASSERT_TRUE(nginx.running()) << read_text(home.root() / "nginx/error.log");
    const std::string body = testing::generated_bytes(5'500'000, 31);
    write_text(nginx.www() / "pkg.zip", body);
    DownloadRequest request{nginx.url("pkg.zip"), home.root() / "payload" / "download.zip", body.size(),
                            platform::sha256_hex(body), "download", SimulatorId::next};
    request.ranges_from = 1;
    request.piece_bytes = 1'000'000;
    http::Client client;
    auto r = block_on(home.runtime(), download_verified(client, home.app(), request));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(home.root() / "payload" / "download.zip"), body);

    std::multiset<std::string> expected;
    // The 5,500,000 byte body gives six ranges, from bytes=0-999999 to bytes=5000000-5499999; the
    // minimum cuts the last one to 500,000 bytes.
    for (std::uint64_t at = 0; at < body.size(); at += 1'000'000)
        expected.insert("bytes=" + std::to_string(at) + "-" + std::to_string(std::min<std::uint64_t>(at + 1'000'000, body.size()) - 1));
    std::multiset<std::string> asked;
    for (const auto& line : nginx.log()) {
        if (line.path != "/pkg.zip") continue;
        SCOPED_TRACE(line.range);
        EXPECT_EQ(line.status, 206);
        asked.insert(line.range);
    }
    EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace veltaris
