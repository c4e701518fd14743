// The folder that keeps each interface's pending reverts, and the lock by which a live
// process claims an interface in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace varux {

// The name an interface's files go by in the folder. On Linux every network namespace
// has its own interface names, so the namespace is part of it.
std::string stateKey(std::string_view ifName);

// Held while its owner lives; a process that died holds none, whatever way it died.
class interfaceLock {
public:
    // Creates the lock file if needed and takes it without waiting; nothing when another
    // live process holds it.
    static Result<std::optional<interfaceLock>> take(const std::filesystem::path& lockFile);
    interfaceLock(interfaceLock&& other) noexcept;
    interfaceLock& operator=(interfaceLock&&) = delete;
    interfaceLock(const interfaceLock&) = delete;
    ~interfaceLock();  // removes the lock file and releases the lock

private:
    interfaceLock(std::intptr_t handle, std::filesystem::path file) : handle_(handle), file_(std::move(file)) {}
    std::intptr_t handle_;  // a descriptor, or a Windows handle
    std::filesystem::path file_;
};

}  // namespace varux
