#pragma once
// Header checks that tell whether a file is a program of a given platform: an ELF executable
// on Linux, a Mach-O executable (thin, or a fat file holding a slice of the CPU) on macOS.
// They read only the headers; the signature is what vouches for the rest of the file.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tembra {

struct ExecutableFormat {
    enum class Container { Elf, MachO };
    Container container = Container::Elf;
    // ELF: 64-bit class with this data encoding and e_machine. Mach-O: 64-bit, little-endian,
    // with this cputype.
    bool little_endian = true;
    std::uint32_t machine = 0;
    std::string platform_key;  // "linux-x86_64", ... for the error texts
};

// The format of the programs of a manifest platform key: "linux-x86_64", "linux-aarch64",
// "darwin-x86_64", "darwin-aarch64"; other keys have no known format.
Result<ExecutableFormat> executable_format_for(const std::string& platform_key);

// Succeeds when `bytes` starts like an executable of `format`; otherwise the error says what
// the file is instead ("The package is not a program for linux-x86_64: ...").
Result<void> check_executable(std::string_view bytes, const ExecutableFormat& format);

}  // namespace tembra
