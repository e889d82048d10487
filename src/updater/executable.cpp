/*
 * Checks that a package's bytes form a 64-bit executable for a given platform.
 * executable_format_for maps a platform key to a container (ELF or Mach-O), a byte order and a
 * machine code. check_executable sends the bytes to the ELF or the Mach-O checker. These read
 * header fields with read_uint, and on any mismatch they return a refusal naming the platform and
 * the reason. In a fat Mach-O file, the slice whose CPU matches is found first and then checked as
 * a thin file.
 */
#include "updater/executable.h"

#include <cstdio>

namespace tembra {
namespace {

// ELF (System V ABI).
constexpr unsigned char kElfClass64 = 2;
constexpr unsigned char kElfData2Lsb = 1, kElfData2Msb = 2;
constexpr std::uint16_t kElfTypeExec = 2, kElfTypeDyn = 3;
constexpr std::uint16_t kElfMachineX86_64 = 62, kElfMachineAarch64 = 183;
constexpr std::size_t kElf64HeaderSize = 64, kElf64PhdrSize = 56;

// Mach-O (<mach-o/loader.h>, <mach-o/fat.h>).
constexpr std::uint32_t kMachMagic64 = 0xfeedfacf, kMachCigam64 = 0xcffaedfe;
constexpr std::uint32_t kMachMagic32 = 0xfeedface, kMachCigam32 = 0xcefaedfe;
constexpr std::uint32_t kFatMagic = 0xcafebabe, kFatMagic64 = 0xcafebabf;
constexpr std::uint32_t kCpuArch64 = 0x01000000;
constexpr std::uint32_t kCpuX86_64 = kCpuArch64 | 7, kCpuArm64 = kCpuArch64 | 12;
constexpr std::uint32_t kMachExecute = 2;
constexpr std::size_t kMach64HeaderSize = 32, kFatArchSize = 20, kFatArch64Size = 32;

// Builds the value most significant byte first. For little-endian input it starts from the
// highest-address byte, so bytes 0x3e 0x00 with size 2 give 62. The caller must make sure that at
// + size is within `bytes`.
std::uint64_t read_uint(std::string_view bytes, std::size_t at, std::size_t size, bool little) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) {
        auto b = static_cast<unsigned char>(bytes[at + (little ? size - 1 - i : i)]);
        v = (v << 8) | b;
    }
    return v;
}

std::string elf_machine_name(std::uint32_t machine) {
    switch (machine) {
        case 3: return "x86";
        case 40: return "ARM";
        case kElfMachineX86_64: return "x86-64";
        case kElfMachineAarch64: return "AArch64";
        default: return "machine " + std::to_string(machine);
    }
}

std::string mach_cpu_name(std::uint32_t cpu) {
    switch (cpu) {
        case kCpuX86_64: return "x86_64";
        case kCpuArm64: return "arm64";
        case 7: return "i386";
        case 12: return "arm";
        default: {
            char text[16];
            // Sixteen bytes hold "0x", eight hex digits and the terminating NUL.
            std::snprintf(text, sizeof text, "0x%08x", cpu);
            return std::string("CPU type ") + text;
        }
    }
}

Result<void> refuse(const ExecutableFormat& format, const std::string& why) {
    return make_error("The package is not a program for " + format.platform_key + ": " + why);
}

Result<void> check_elf(std::string_view bytes, const ExecutableFormat& format) {
    if (bytes.size() < 16 || bytes.substr(0, 4) != std::string_view("\x7f"
                                                                    "ELF",
                                                                    4)) {
        return refuse(format, "it is not an ELF file");
    }
    if (static_cast<unsigned char>(bytes[4]) != kElfClass64) return refuse(format, "it is not a 64-bit ELF file");
    const unsigned char data = static_cast<unsigned char>(bytes[5]);
    if (data != kElfData2Lsb && data != kElfData2Msb) return refuse(format, "its ELF data encoding is unknown");
    const bool little = data == kElfData2Lsb;
    if (little != format.little_endian) {
        return refuse(format, little ? "it is a little-endian ELF file" : "it is a big-endian ELF file");
    }
    if (bytes[6] != 1) return refuse(format, "its ELF version is unknown");
    // The 16-byte identification was checked first. The fields read next lie at offsets 16 to 57,
    // so the full 64-byte header must be present.
    if (bytes.size() < kElf64HeaderSize) return refuse(format, "it is too short for an ELF header");
    const auto type = read_uint(bytes, 16, 2, little);
    const auto machine = read_uint(bytes, 18, 2, little);
    // Machine is tested before type, so a package for the wrong architecture is reported as such.
    if (machine != format.machine) {
        return refuse(format, "it is an ELF file for " + elf_machine_name(static_cast<std::uint32_t>(machine)) +
                                  ", not " + elf_machine_name(format.machine));
    }
    if (type != kElfTypeExec && type != kElfTypeDyn) {
        return refuse(format, "it is an ELF file of type " + std::to_string(type) + ", not an executable");
    }
    if (read_uint(bytes, 20, 4, little) != 1) return refuse(format, "its ELF version is unknown");
    // A program is loaded through its program headers: they must be there, whole.
    const auto phoff = read_uint(bytes, 32, 8, little);
    const auto phentsize = read_uint(bytes, 54, 2, little);
    const auto phnum = read_uint(bytes, 56, 2, little);
    if (phnum == 0 || phentsize != kElf64PhdrSize) return refuse(format, "it has no program headers");
    // phoff is compared with the size before the remaining bytes are computed, which avoids
    // overflow in phoff plus the table length. With 1000 bytes, phoff 960 and one header, 56 is
    // more than 40, so it is refused.
    if (phoff > bytes.size() || phnum * phentsize > bytes.size() - phoff) {
        return refuse(format, "its program headers lie outside the file");
    }
    return success();
}

// A thin 64-bit Mach-O executable of the format's CPU; `what` names it in errors.
Result<void> check_thin_macho(std::string_view bytes, const ExecutableFormat& format, const std::string& what) {
    if (bytes.size() < 4) return refuse(format, what + " is not a Mach-O file");
    // The magic is read as little-endian, so a little-endian 64-bit file matches kMachMagic64 and
    // one of the other byte order matches kMachCigam64.
    const auto magic = static_cast<std::uint32_t>(read_uint(bytes, 0, 4, true));
    if (magic == kMachMagic32 || magic == kMachCigam32) return refuse(format, what + " is a 32-bit Mach-O file");
    if (magic == kMachCigam64) return refuse(format, what + " is a big-endian Mach-O file");
    if (magic != kMachMagic64) return refuse(format, what + " is not a Mach-O file");
    if (bytes.size() < kMach64HeaderSize) return refuse(format, what + " is too short for a Mach-O header");
    const auto cpu = static_cast<std::uint32_t>(read_uint(bytes, 4, 4, true));
    if (cpu != format.machine) {
        return refuse(format,
                      what + " is a Mach-O file for " + mach_cpu_name(cpu) + ", not " + mach_cpu_name(format.machine));
    }
    const auto type = read_uint(bytes, 12, 4, true);
    if (type != kMachExecute) {
        return refuse(format, what + " is a Mach-O file of type " + std::to_string(type) + ", not an executable");
    }
    const auto ncmds = read_uint(bytes, 16, 4, true);
    const auto sizeofcmds = read_uint(bytes, 20, 4, true);
    // The subtraction cannot wrap because at least 32 bytes were checked above. The load commands
    // must fit after the header.
    if (ncmds == 0 || sizeofcmds > bytes.size() - kMach64HeaderSize) {
        return refuse(format, what + " has no load commands within the file");
    }
    return success();
}

Result<void> check_macho(std::string_view bytes, const ExecutableFormat& format) {
    // Fat headers are big-endian. With fewer than 8 bytes the magic is 0, and the thin check
    // reports its own error.
    const auto magic = bytes.size() >= 8 ? static_cast<std::uint32_t>(read_uint(bytes, 0, 4, false)) : 0;
    if (magic != kFatMagic && magic != kFatMagic64) return check_thin_macho(bytes, format, "it");
    // A fat file: big-endian headers, one entry per slice.
    const bool wide = magic == kFatMagic64;
    const std::size_t entry = wide ? kFatArch64Size : kFatArchSize;
    const auto count = read_uint(bytes, 4, 4, false);
    // This caps count at the number of entries that fit after the 8-byte fat header, which keeps
    // every entry read in bounds. With 20-byte entries and 108 bytes, at most 5 entries fit.
    if (count == 0 || count > (bytes.size() - 8) / entry) return refuse(format, "its fat Mach-O header is cut short");
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = 8 + static_cast<std::size_t>(i) * entry;
        // Only the first entry whose CPU matches is examined; any later matching slice is not.
        if (static_cast<std::uint32_t>(read_uint(bytes, at, 4, false)) != format.machine) continue;
        const auto offset = wide ? read_uint(bytes, at + 8, 8, false) : read_uint(bytes, at + 8, 4, false);
        const auto size = wide ? read_uint(bytes, at + 16, 8, false) : read_uint(bytes, at + 12, 4, false);
        const std::string what = "its " + mach_cpu_name(format.machine) + " slice";
        // This uses the same overflow-free bound as the ELF program-header check.
        if (offset > bytes.size() || size > bytes.size() - offset)
            return refuse(format, what + " lies outside the file");
        // The slice is checked as its own view, so its header offsets count from the slice's
        // start.
        return check_thin_macho(bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)), format,
                                what);
    }
    return refuse(format, "it is a fat Mach-O file without an " + mach_cpu_name(format.machine) + " slice");
}

}  // namespace

Result<ExecutableFormat> executable_format_for(const std::string& platform_key) {
    using C = ExecutableFormat::Container;
    // All four supported platforms are little-endian. Any other key fails, and the error names it.
    if (platform_key == "linux-x86_64") return ExecutableFormat{C::Elf, true, kElfMachineX86_64, platform_key};
    if (platform_key == "linux-aarch64") return ExecutableFormat{C::Elf, true, kElfMachineAarch64, platform_key};
    if (platform_key == "darwin-x86_64") return ExecutableFormat{C::MachO, true, kCpuX86_64, platform_key};
    if (platform_key == "darwin-aarch64") return ExecutableFormat{C::MachO, true, kCpuArm64, platform_key};
    return make_error("Updates are not available for platform " + platform_key);
}

Result<void> check_executable(std::string_view bytes, const ExecutableFormat& format) {
    // Any container other than Elf goes to the Mach-O checker.
    return format.container == ExecutableFormat::Container::Elf ? check_elf(bytes, format) : check_macho(bytes, format);
}

}  // namespace tembra
