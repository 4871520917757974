// The state report the page asks for at every start and after every account change:
// `auth_state` with 50 remembered accounts through the dispatcher, against one read and
// parse of the same settings file. The report should cost at most twice the read.
#include "auth/accounts.h"
#include "bridge/dispatcher.h"
#include "settings/config.h"
#include "support/temp_home.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

namespace veltaris {
namespace {

struct Setup {
    TempHome home;
    Dispatcher dispatcher{home.app()};

    Setup() {
        register_commands(dispatcher);
        Config c;
        for (int i = 0; i < 50; ++i) {
            Account a{"pilot" + std::to_string(i) + "@example.com", i % 3 != 0, std::nullopt};
            if (a.remember) a.refresh_token = "refresh-token-" + std::string(40, static_cast<char>('a' + i % 26));
            c.accounts.push_back(std::move(a));
        }
        c.active_email = c.accounts[7].email;
        c.classic.installed_version = "1.4.2";
        c.next.installed_version = "2.0.1";
        c.next.installed_shell_version = "2.0.0";
        if (!write_config(home.app(), c)) std::abort();
        std::lock_guard lock(home.app().sessions.mutex);
        home.app().sessions.slot = LiveSession{c.accounts[7].email, "access", "refresh", home.now + 3600};
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_auth_state_dispatch(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        Json reply;
        s.dispatcher.dispatch("auth_state", Json::object(), [&](CommandResult r) { reply = std::move(*r); });
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_auth_state_dispatch);

void BM_settings_read_parse(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) {
        Config c = read_config(s.home.app());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_settings_read_parse);

// Keeps each benchmark's time per iteration so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace
}  // namespace veltaris

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    veltaris::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto report = reporter.times.find("BM_auth_state_dispatch");
    auto read = reporter.times.find("BM_settings_read_parse");
    if (report != reporter.times.end() && read != reporter.times.end() && read->second > 0) {
        double ratio = report->second / read->second;
        std::printf("auth_state / settings read: %.2fx (target at most 2x)%s\n", ratio, ratio <= 2.0 ? "" : "  MISSED");
    }
    benchmark::Shutdown();
    return 0;
}
