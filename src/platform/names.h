// Names as a volume that folds them sees them: APFS and HFS+ (the default volumes of the
// launcher's platform) find a name whatever its letter case and whatever its Unicode
// normalization (NFC or NFD), while ext4 compares bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltaris::platform {

// The key under which a folding volume finds `name` (a name or a "/"-separated path):
// Unicode case folding of the canonical decomposition (NFD). Two names with equal keys may
// be one entry on such a volume. Bytes that are not UTF-8 are kept as they are, with ASCII
// letters folded.
std::string folded_name(std::string_view name);

// `name` in Unicode normalization form C, or nothing when it is not UTF-8.
std::optional<std::string> composed_name(std::string_view name);

}  // namespace veltaris::platform
