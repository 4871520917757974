#include "app/app.h"

#include "platform/paths.h"

#include <chrono>
#include <cstdio>

namespace veltaris {

Endpoints Endpoints::from_build() {
    return Endpoints{VELTARIS_AUTH_URL,       VELTARIS_AUTH_KEY,       VELTARIS_SITE_URL,
                     VELTARIS_UPDATE_URL,     VELTARIS_UPDATER_PUBKEY, VELTARIS_DOWNLOAD_SITE_NAME};
}

void App::note(const std::string& line) const {
    try {
        // One line, whatever a server put into the words it is made of.
        std::string clean = line;
        for (char& c : clean)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        if (diagnostic) diagnostic(clean);
    } catch (...) {
        // A line that cannot be written changes nothing.
    }
}

App::App(Endpoints e, Runtime& rt)
    : endpoints(std::move(e)),
      runtime(rt),
      config_dir([] { return platform::config_dir(kIdentifier); }),
      data_dir([] { return platform::data_dir(kIdentifier); }),
      clock([] {
          auto since = std::chrono::system_clock::now().time_since_epoch();
          auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
          return secs < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(secs);
      }),
      volume_space([](const std::filesystem::path& p) { return platform::volume_space(p); }),
      diagnostic([](const std::string& line) {
          std::fprintf(stderr, "veltaris: %s\n", line.c_str());
          std::fflush(stderr);
      }),
      lifeline_(std::make_shared<Lifeline>()) {
    lifeline_->app = this;
}

App::~App() {
    // Waits for a lasting sender that is sending right now; later ones send nothing.
    std::lock_guard lock(lifeline_->mutex);
    lifeline_->app = nullptr;
}

EventSink App::lasting_emitter() const {
    // Captures the shared lifeline, not `this`, so the mutex still exists when the sender runs
    // after the App is gone.
    return [line = lifeline_](const std::string& name, const Json& payload) {
        std::lock_guard lock(line->mutex);
        if (line->app) line->app->emit(name, payload);
    };
}

void App::emit(const std::string& name, const Json& payload) const {
    if (!event_sink) return;
    try {
        event_sink(name, payload);
    } catch (...) {
        // A listener that cannot take the event does not concern the sender.
    }
}

}  // namespace veltaris
