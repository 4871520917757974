// Builds gzip-compressed tar archives (with libarchive) entry by entry, written exactly as
// given, hostile ones included: hard links (also pax hard links that carry data), pipes,
// device files, absolute names and "..".
#pragma once

#include <string>
#include <vector>

namespace veltaris::testing {

class TarBuilder {
public:
    TarBuilder& file(std::string name, std::string contents, unsigned mode = 0644);
    TarBuilder& directory(std::string name, unsigned mode = 0755);
    TarBuilder& symlink(std::string name, std::string target);
    TarBuilder& hardlink(std::string name, std::string target);
    // A hard link entry that carries data of its own (the archive is then written as pax).
    TarBuilder& hardlink_with_data(std::string name, std::string target, std::string contents, unsigned mode = 0777);
    TarBuilder& fifo(std::string name);
    TarBuilder& char_device(std::string name);
    std::string bytes() const;

private:
    enum class Kind { file, directory, symlink, hardlink, hardlink_data, fifo, char_device };
    struct Entry {
        Kind kind;
        std::string name;
        std::string target;
        std::string data;
        unsigned mode;
    };
    std::vector<Entry> entries_;
};

}  // namespace veltaris::testing
