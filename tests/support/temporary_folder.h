// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace varux::testing {

// The type cannot be copied because the destructor deletes the folder, and a copy would remove it
// from under the original.
struct TemporaryFolder {
    TemporaryFolder() {
        static std::atomic<unsigned> made{0};
        // The per-process counter tells apart folders made within the same clock tick, and it is
        // atomic so that threads never get the same number.
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = std::filesystem::temp_directory_path() /
               ("varux-test-" + std::to_string(stamp) + "-" + std::to_string(made++));
        std::filesystem::create_directory(path);
    }
    ~TemporaryFolder() {
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind without notice.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::filesystem::path path;
};

}  // namespace varux::testing
