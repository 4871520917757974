// The sample game that the local demo services package as "VeltarisNext.app". When the
// launcher starts it, it records what it was given (its arguments and the handoff file's
// content) in "<UserDir>/last-launch.txt", prints the same to standard output, and, when
// a display is available, shows it in a small window until the pilot closes it.
// Headless, it ends at once, or when the file named by VELTARIS_SAMPLE_GAME_HOLD appears.
#include <wx/wx.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string value_of(const std::vector<std::string>& args, const std::string& prefix) {
    for (const auto& a : args)
        if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    return {};
}

std::string report(const std::vector<std::string>& args) {
    std::ostringstream out;
    out << "Veltaris Next (sample build) started\n";
    out << "arguments:\n";
    for (const auto& a : args) out << "  " << a << "\n";
    std::string handoff = value_of(args, "-VeltarisLaunchFile=");
    std::ifstream in(handoff, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "handoff file: " << (in ? "read" : "missing") << "\n";
    if (!content.empty()) out << "handoff content: " << content << "\n";
    return out.str();
}

std::string g_text;

class SampleGame : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Veltaris Next", wxDefaultPosition, wxSize(560, 300));
        auto* panel = new wxPanel(frame);
        panel->SetBackgroundColour(wxColour(0x0a, 0x0a, 0x0b));
        auto* label = new wxStaticText(panel, wxID_ANY, wxString::FromUTF8(g_text));
        label->SetForegroundColour(wxColour(0xe9, 0xee, 0xf2));
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(label, 1, wxALL | wxEXPAND, 24);
        panel->SetSizer(sizer);
        frame->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(SampleGame);

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    g_text = report(args);
    std::fputs(g_text.c_str(), stdout);
    std::fflush(stdout);
    if (auto dir = value_of(args, "-UserDir="); !dir.empty())
        std::ofstream(dir + "/last-launch.txt", std::ios::binary | std::ios::trunc) << g_text;
    // Without a display (or when asked) the game only records its start. Tests that need it
    // to keep running name a file in VELTARIS_SAMPLE_GAME_HOLD: it quits once that exists.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || std::getenv("VELTARIS_SAMPLE_GAME_HEADLESS")) {
        const char* hold = std::getenv("VELTARIS_SAMPLE_GAME_HOLD");
        while (hold && *hold && !std::filesystem::exists(hold))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return 0;
    }
    return wxEntry(argc, argv);
}
