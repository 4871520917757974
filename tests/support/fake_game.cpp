/*
 * Puts a shell script in place as the game's executable, then polls for the record it leaves and
 * parses that into arguments and named values. The script writes under a temporary name and
 * renames at the end, so the mere existence of the record tells the waiting side that it is
 * complete. A separate scan of /proc finds children that ended without being reaped.
 */
#include "support/fake_game.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace veltaris {

namespace fs = std::filesystem;

std::string fake_game_script() {
    return R"SH(#!/bin/sh
# Fake Veltaris Next: records how it was started, then exits.
out="$VELTARIS_FAKE_GAME_RECORD"
[ -n "$out" ] || exit 3
handoff_file=
for a in "$@"; do
  case "$a" in -VeltarisLaunchFile=*) handoff_file="${a#-VeltarisLaunchFile=}" ;; esac
done
{
  echo "pid=$$"
  echo "sid=$(cut -d' ' -f6 /proc/$$/stat)"
  echo "cwd=$(pwd -P)"
  echo "sigblk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)"
  echo "sigign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)"
  echo "fds=$(ls /proc/$$/fd | tr '\n' ' ')"
  echo "marker=$VELTARIS_FAKE_GAME_MARKER"
  if [ -n "$handoff_file" ] && [ -f "$handoff_file" ]; then
    printf 'handoff=%s\n' "$(cat "$handoff_file")"
  fi
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
} > "$out.tmp"
mv "$out.tmp" "$out"
)SH";
}

fs::path install_fake_game(const fs::path& game_folder, const std::string& script, unsigned mode,
                           const std::string& bundle, const std::string& name) {
    fs::path dir = game_folder / bundle / "Contents" / "MacOS";
    fs::create_directories(dir);
    fs::path exe = dir / name;
    {
        // The inner block closes the stream before the path is handed out, because Linux refuses
        // to execute a file that is still open for writing.
        std::ofstream out(exe, std::ios::binary | std::ios::trunc);
        out << script;
        if (!out) throw std::runtime_error("cannot write the fake game");
    }
    // chmod ignores the umask, so the file gets exactly `mode`; passing 0644 gives a game that
    // cannot be executed.
    if (::chmod(exe.c_str(), mode) != 0) throw std::runtime_error("cannot chmod the fake game");
    return exe;
}

std::optional<FakeGameRun> wait_for_fake_game(const fs::path& record, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    // The record is looked for before the deadline is checked, so even a zero limit gets one look.
    // An error from exists() counts as not there yet.
    while (!fs::exists(record, ec)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record);
    FakeGameRun run;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits the line: "arg=-x=5" gives the key "arg" and the value "-x=5".
        // Arguments keep their order and duplicates, while a repeated other key keeps its last
        // value.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "arg") run.args.push_back(value);
        else run.values[key] = value;
    }
    return run;
}

std::vector<int> zombie_children() {
    std::vector<int> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    // Reading /proc leaves the children waitable, whereas a waitpid probe would reap the very
    // zombies being looked for.
    while (dirent* e = ::readdir(proc)) {
        std::string name = e->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
        auto close = text.rfind(')');
        // A process that vanished since the listing gives empty text and is skipped here.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        int ppid = 0;
        // For "42 (a b) Z 7" the rest is " Z 7", so state is 'Z' and ppid is 7.
        rest >> state >> ppid;
        if (ppid == self && state == 'Z') out.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return out;
}

}  // namespace veltaris
